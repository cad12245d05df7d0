#include "archive_reader.h"
#include "escaped_text.h"
#include "mkinstall.h"
#include "name_rules.h"
#include "windows_names.h"

#include <cstdio>
#include <sys/stat.h>
#include <algorithm>

namespace {

const int SHOWN_PER_KIND = 20;

void report(int* count, const char* kind, const std::string& subject, const std::string& text)
{
    if (++*count <= SHOWN_PER_KIND)
        fprintf(stderr, "mkinstall: %s%s%s%s\n", kind, escaped_utf8(subject, true).c_str(), subject.empty() ? "" : ": ",
                escaped_utf8(text, true).c_str());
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
    return escaped_utf8(utf8);
}

namespace {

struct name_problem {
    size_t index;
    std::string text;
};

struct clash_context {
    const std::vector<std::string>& names;
    const std::vector<size_t>& original_index;  // of each name given to find_record_clashes
    const std::string& target_directory;
    const std::string* recreate_directory;
    std::vector<name_problem>& problems;
};

bool report_clash(record_clash clash, uint32_t index, uint32_t other, void* context)
{
    clash_context& found = *static_cast<clash_context*>(context);
    const size_t at = found.original_index[index];
    const std::string name = shown_name(found.names[at]);
    const std::string other_name = shown_name(found.names[found.original_index[other]]);
    switch (clash) {
    case CLASH_SAME_FILE:
        found.problems.push_back(
            {at, name + " lands on the same file as " + other_name + " (Windows ignores case in names)"});
        break;
    case CLASH_DIRECTORY_OF_RECORD:
        found.problems.push_back({at, name + " is a file, but " + other_name + " needs a directory there"});
        break;
    case CLASH_TARGET_DIRECTORY:
        found.problems.push_back({at, name + " is a file, but the target directory " +
                                          shown_name(found.target_directory) + " needs a directory there"});
        break;
    case CLASH_RECREATE_DIRECTORY:
        found.problems.push_back({at, name + " is a file, but the recreate directory " +
                                          shown_name(*found.recreate_directory) + " needs a directory there"});
        break;
    }
    return true;
}

}  // namespace

void check_record_names(const std::vector<std::string>& names, const std::string& target_directory,
                        const std::string* recreate_directory, const name_problem_sink& sink)
{
    std::vector<name_problem> problems;
    // The names whose form is sound, for the clashes between them.
    std::vector<const char*> sound_names;
    std::vector<size_t> original_index;
    for (size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        const std::string form = drive_relative_path_problem(name, NAME_BUFFER_SIZE);
        if (!form.empty()) {
            problems.push_back({index, shown_name(name) + " " + form});
            continue;
        }
        sound_names.push_back(name.c_str());
        original_index.push_back(index);
        // A name that is one of the directories is told as a clash below.
        if (!lies_within(name.c_str(), target_directory.c_str()) &&
            !(recreate_directory && lies_within(name.c_str(), recreate_directory->c_str())))
            problems.push_back(
                {index,
                 shown_name(name) + " lies outside the target directory " + shown_name(target_directory) +
                     (recreate_directory ? " and the recreate directory " + shown_name(*recreate_directory) : "")});
    }
    std::vector<uint32_t> order(sound_names.size());
    clash_context context{names, original_index, target_directory, recreate_directory, problems};
    find_record_clashes(sound_names.data(), static_cast<uint32_t>(sound_names.size()), target_directory.c_str(),
                        recreate_directory ? recreate_directory->c_str() : nullptr, order.data(), report_clash,
                        &context);
    // Told record by record, in the order of the names.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const name_problem& a, const name_problem& b) { return a.index < b.index; });
    for (const name_problem& problem : problems)
        sink.report(problem.index, problem.text, sink.context);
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

namespace {

const size_t LONGEST_REGISTRY_KEY = 255;  // UTF-16 characters
const char KEY_DRIVE_SUFFIX[] = " (X:)";

// UTF-16 code units of valid UTF-8: a four-byte sequence takes two.
size_t utf16_length(const std::string& utf8)
{
    size_t units = 0;
    for (const char c : utf8) {
        const unsigned char byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) == 0x80 ? 0 : byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

std::string registration_name_problem(const std::string& ansi_product_name)
{
    std::string utf8;
    if (!ansi_to_utf8(ansi_product_name, &utf8))
        return "the product name holds a byte that is no character in " + code_page_name() +
               ", and the registry's key for it cannot hold it";
    if (utf8.find('\\') != std::string::npos)
        return "the product name holds a backslash, which the registry's key for it (\"NAME (X:)\") cannot hold";
    const size_t longest = LONGEST_REGISTRY_KEY - (sizeof KEY_DRIVE_SUFFIX - 1);
    const size_t length = utf16_length(utf8);
    if (length > longest)
        return "the product name is " + std::to_string(length) +
               " UTF-16 characters; the registry's key for it (\"NAME (X:)\") holds " +
               std::to_string(LONGEST_REGISTRY_KEY) + ", so the name at most " + std::to_string(longest);
    return "";
}

std::string uninstaller_folder_problem(const std::string& ansi_target, const std::string& ansi_recreate)
{
    const std::string folder = ansi_target + ".uninstall";
    const bool within = lies_within(ansi_recreate.c_str(), folder.c_str());
    const bool holds = lies_within(folder.c_str(), ansi_recreate.c_str());
    if (!within && !holds)
        return "";
    return std::string(within && holds ? "is"
                       : within        ? "lies within"
                                       : "holds") +
           " " + shown_name(folder) + ", the folder beside the target where the installer keeps its uninstaller";
}
