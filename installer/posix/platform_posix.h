// Configuration of the POSIX platform, which runs the installer's logic on
// Linux for install-cli and the tests. A drives directory holds one entry per
// drive, named by its upper-case letter: a directory is a ready drive, any
// other entry a drive that is present but not ready.
#pragma once

#include "platform.h"

#include <cstdint>

struct posix_platform_callbacks {
    int (*prompt)(const char* text, const char* caption, unsigned style, void* context) = nullptr;
    void (*bar)(progress_bar bar, uint32_t colour, int position, void* context) = nullptr;
    void (*status)(const char* text, void* context) = nullptr;
    void* context = nullptr;
};

// Sets up the platform for one run. current_drive 0 means no lettered drive.
// C linkage, as for platform.h: the tests' fault layer clears its faults here.
extern "C" void posix_platform_configure(const char* drives_directory, char current_drive, const char* own_path,
                                         const posix_platform_callbacks& callbacks);

// The ANSI code page of the Windows the platform stands for (1252 until set;
// configuring the platform sets it back).
void posix_platform_set_code_page(uint32_t number);

// The host path of a drive-relative path on the current drive. False when it
// does not fit, or would leave the drive's directory ("..").
bool posix_host_path(const char* path, char* buffer, size_t size);
