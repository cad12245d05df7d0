#include "archive.h"
#include "mkinstall.h"
#include "windows_names.h"

#include <cstdio>
#include <sys/stat.h>
#include <unordered_map>

namespace {

const int SHOWN_PER_KIND = 20;

void report(int* count, const char* kind, const std::string& subject, const std::string& text)
{
    if (++*count <= SHOWN_PER_KIND)
        fprintf(stderr, "mkinstall: %s%s%s%s\n", kind, subject.c_str(), subject.empty() ? "" : ": ", text.c_str());
}

}  // namespace

void report_error(diagnostics& seen, const std::string& subject, const std::string& text)
{
    report(&seen.errors, "", subject, text);
}

void report_warning(diagnostics& seen, const std::string& subject, const std::string& text)
{
    report(&seen.warnings, "warning: ", subject, text);
}

void report_hidden(const diagnostics& seen)
{
    if (seen.errors > SHOWN_PER_KIND)
        fprintf(stderr, "mkinstall: %d more errors not shown\n", seen.errors - SHOWN_PER_KIND);
    if (seen.warnings > SHOWN_PER_KIND)
        fprintf(stderr, "mkinstall: %d more warnings not shown\n", seen.warnings - SHOWN_PER_KIND);
}

std::string file_count(size_t count)
{
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

std::string shown_name(const std::string& ansi)
{
    std::string utf8;
    ansi_to_utf8(ansi, &utf8);
    std::string shown;
    for (const char c : utf8) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

void check_record_names(const std::vector<std::string>& names, const std::string& target_directory,
                        const std::string* recreate_directory, const name_problem_sink& sink)
{
    const auto problem = [&](size_t index, const std::string& text, bool only_a_warning) {
        sink.report(index, text, only_a_warning, sink.context);
    };
    // Folded names of the files, and of every directory they need, with the
    // first name that claimed each.
    std::unordered_map<std::string, size_t> files;
    std::unordered_map<std::string, size_t> directories;
    for (size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        const std::string form = drive_relative_path_problem(name, NAME_BUFFER_SIZE);
        if (!form.empty()) {
            problem(index, shown_name(name) + " " + form, false);
            continue;
        }
        if (!lies_below(name, target_directory) && !(recreate_directory && lies_below(name, *recreate_directory)))
            problem(index,
                    shown_name(name) + " lies outside the target directory " + shown_name(target_directory) +
                        (recreate_directory ? " and the recreate directory " + shown_name(*recreate_directory) : ""),
                    false);
        if (2 + name.size() > LONGEST_WINDOWS_PATH)
            problem(index,
                    shown_name(name) + " is " + std::to_string(name.size()) +
                        " bytes long: with its drive letter it exceeds the " + std::to_string(LONGEST_WINDOWS_PATH) +
                        " characters of a Windows path, and Windows may refuse to create it",
                    true);

        const std::string folded = folded_name(name);
        const auto file = files.emplace(folded, index);
        if (!file.second)
            problem(index,
                    shown_name(name) + " lands on the same file as " + shown_name(names[file.first->second]) +
                        " (Windows ignores case in names)",
                    false);
        for (size_t separator = folded.find('\\', 1); separator != std::string::npos;
             separator = folded.find('\\', separator + 1))
            directories.emplace(folded.substr(0, separator), index);
    }
    for (size_t index = 0; index < names.size(); ++index) {
        const auto directory = directories.find(folded_name(names[index]));
        if (directory != directories.end())
            problem(index,
                    shown_name(names[index]) + " is a file, but " + shown_name(names[directory->second]) +
                        " needs a directory there",
                    false);
    }
}

unsigned mode_for_new_files(unsigned mode)
{
    const mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

std::string install_directory_problem(const std::string& ansi_directory, size_t buffer_size)
{
    const std::string form = drive_relative_path_problem(ansi_directory, buffer_size);
    if (!form.empty())
        return form;
    if (!is_safe_install_directory(ansi_directory.c_str()))
        return "is a place the installer refuses to empty";
    return "";
}
