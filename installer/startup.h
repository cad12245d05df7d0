// The installer's start: open its own file, check the archive, ask for the
// drive and for confirmation. Nothing on disk changes here.
#pragma once

enum startup_outcome {
    STARTUP_CONFIRMED,  // the user said Yes to the confirmation
    STARTUP_CANCELLED,  // the user cancelled a prompt; end quietly
    STARTUP_REFUSED,    // the installer file is unreadable or damaged
    STARTUP_NO_DRIVE,   // the current directory is not on a lettered drive
};

extern const char CORRUPTED_TEXT[];

// WinMain's steps up to an accepted confirmation, every refusal or
// cancellation shown to the user as the installer shows it.
startup_outcome run_startup();
