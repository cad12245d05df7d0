// Drive-relative paths as mkinstall writes them: the installer's rules, and
// stricter ones of its own. The conversions from Linux's UTF-8 names are
// format/ansi_names.h.
#pragma once

#include "ansi_names.h"

#include <cstddef>
#include <string>

// What is wrong with a drive-relative path that mkinstall would write, or
// "" when nothing is: it must fit a buffer of buffer_size bytes with its
// terminating zero, begin with one backslash, keep the installer's rules for
// record names (record_name_problem: no device name, no longer than
// Windows' path limit, ...) and, stricter than the installer, use no '/'.
std::string drive_relative_path_problem(const std::string& path, size_t buffer_size);
