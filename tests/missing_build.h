// The tests that need a cross build (the Windows programs) skip when it is
// missing, so that the native preset alone passes on a fresh clone. Their
// reason is one line beginning "not built: ": scripts/test, which builds
// every preset, takes such a line for a failure.
#pragma once

#include <string>

inline std::string missing_build_reason(const std::string& program, const std::string& preset)
{
    return "not built: " + program + ", which `cmake --preset " + preset + " && cmake --build --preset " + preset +
           "` makes (scripts/test builds every preset)";
}
