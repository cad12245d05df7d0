/*
 * Tests a path against one rule after another and returns the first failure as a predicate, worded
 * to follow the path's name.
 */
#include "windows_names.h"

#include "name_rules.h"

std::string drive_relative_path_problem(const std::string& path, size_t buffer_size)
{
    // Counts the terminating zero: with a buffer_size of 260, 259 bytes pass and 260 fail.
    if (path.size() + 1 > buffer_size)
        return "is too long: " + std::to_string(path.size()) + " bytes in " + code_page_name() +
               ", and the installer's buffer holds " + std::to_string(buffer_size - 1) + " with the terminating zero";
    if (path.empty() || path[0] != '\\')
        return "must begin with a backslash (a drive-relative path such as \\Product\\file.txt)";
    if (path == "\\")
        return "is the drive root";
    // Stricter than the installer: one separator.
    if (path.find('/') != std::string::npos)
        return "holds '/': Windows takes it for a separator (use backslashes)";
    // Null means the shared rules found nothing; otherwise their text is copied into the returned
    // string.
    if (const char* problem = record_name_problem(path.c_str()))
        return problem;
    return "";
}
