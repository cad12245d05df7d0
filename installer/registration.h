// The product among the installed programs, for an installer made with
// mkinstall --register: after a complete installation its entry (platform.h)
// and a copy of the installer, kept beside the target as its uninstaller;
// /uninstall takes both away with the product.
#pragma once

#include <cstddef>

// Whether this installer registers what it installs.
bool registers_product();

// The folder beside the target that keeps the uninstaller, TARGET.uninstall
// (drive-relative), or "" when the installer registers nothing; the kept
// file in it. Set once the archive is read (prepare_registration).
const char* uninstaller_directory();
const char* uninstaller_path();

// Whether the running program is the kept uninstaller itself, on the
// chosen drive: uninstalling, it takes its own file away last.
bool runs_as_kept_uninstaller();

// Sets up the names above; false when they do not fit a path or the
// folder overlaps the recreate directory (which mkinstall refuses).
bool prepare_registration();

// After every record is written: the uninstaller kept and the entry
// written, the versions logged. False after a notice.
bool register_installation();

// For /uninstall, before the confirmation: whether the entry names this
// product in its target on the chosen drive. False after a notice (1605).
bool registered_here();

// The entry removed, last of the uninstallation. False after a notice.
bool unregister_installation();
