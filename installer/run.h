// The run's entry, the same for WinMain and install-cli: the command line
// and its mode, the log opened and closed, the installer run (startup.h),
// and the exit status that ends the process. Nothing below calls it.
#pragma once

// The whole run from a command line (the program's name first): the
// switches read, the log opened, run_installer, the outcome logged.
// exact_line: platform.h's form without best fit, or nullptr. Returns the
// process's exit status: the exit code when unattended; an interactive run
// keeps 0, except for an invalid command line and a log that cannot be used.
int run_installer_from_command_line(const char* line, const char* exact_line, void (*run_installation)(void* context),
                                    void* context);
