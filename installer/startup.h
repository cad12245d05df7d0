// The installer's run: open its own file, check the archive, ask for the
// drive and for confirmation, list what to remove, then hand over to the
// installation. Nothing on disk changes before the installation starts.
#pragma once

enum startup_outcome {
    STARTUP_CONFIRMED,  // the user said Yes to the confirmation
    STARTUP_CANCELLED,  // the user cancelled a prompt, or the list could not be made; end quietly
    STARTUP_REFUSED,    // the installer file is unreadable or damaged
    STARTUP_NO_DRIVE,   // the current directory is not on a lettered drive
};

// The steps up to an accepted confirmation, every refusal or cancellation
// shown to the user as the installer shows it.
startup_outcome run_startup();

// The whole run, the same for WinMain and install-cli: run_startup, the
// removal list, then run_installation, which drives install_tick until the
// installation ends (the progress window's timer, or a loop).
// STARTUP_CONFIRMED once run_installation has returned.
startup_outcome run_installer(void (*run_installation)(void* context), void* context);
