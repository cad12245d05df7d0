// Reading installers back: --list, --verify and --extract. All three first
// run the installer's own checks (read_archive_header) and read the records
// with the installer's own reader, so they see a file as the installer would.
#include "archive.h"
#include "archive_stdio.h"
#include "mkinstall.h"
#include "texts.h"
#include "windows_names.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct record_entry {
    std::string name;  // ANSI, as stored
    uint32_t data_length = 0;
    int64_t data_offset = 0;
};

struct opened_installer {
    FILE* stream = nullptr;
    archive_source source;
    archive_header header;
    std::vector<record_entry> records;
};

// Opens the installer, applies the installer's checks and reads the record
// table. On failure prints why and returns false.
bool open_installer(const std::string& path, opened_installer* installer)
{
    installer->stream = fopen(path.c_str(), "rb");
    if (!installer->stream) {
        fprintf(stderr, "mkinstall: %s: cannot open: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    installer->source = stdio_archive_source(installer->stream);
    const archive_source& source = installer->source;
    if (const char* reason = read_archive_header(source, &installer->header)) {
        fprintf(stderr, "mkinstall: %s: the installer refuses this file (\"" CORRUPTED_TEXT "\"): %s\n", path.c_str(),
                reason);
        return false;
    }
    while (!archive_finished(source, installer->header)) {
        char name[NAME_BUFFER_SIZE];
        record_entry record;
        if (!read_archive_string(source, name, sizeof name) || !read_archive_integer(source, &record.data_length)) {
            fprintf(stderr, "mkinstall: %s: cannot read record %zu\n", path.c_str(), installer->records.size() + 1);
            return false;
        }
        record.name = name;
        record.data_offset = archive_position(source);
        if (!seek_archive(source, record.data_offset + record.data_length, FROM_START)) {
            fprintf(stderr, "mkinstall: %s: cannot read record %zu\n", path.c_str(), installer->records.size() + 1);
            return false;
        }
        installer->records.push_back(record);
    }
    return true;
}

void close_installer(opened_installer& installer)
{
    if (installer.stream)
        fclose(installer.stream);
    installer.stream = nullptr;
}

// Passes a record's data to sink in chunks; false when a read comes up short
// or the sink refuses.
bool copy_record_data(const archive_source& source, const record_entry& record, int sink)
{
    if (!seek_archive(source, record.data_offset, FROM_START))
        return false;
    static char buffer[1 << 20];
    uint32_t remaining = record.data_length;
    while (remaining > 0) {
        const size_t wanted = remaining < sizeof buffer ? remaining : sizeof buffer;
        if (!read_archive_bytes(source, buffer, wanted))
            return false;
        for (size_t done = 0; sink >= 0 && done < wanted;) {
            const ssize_t put = write(sink, buffer + done, wanted - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += static_cast<size_t>(put);
        }
        remaining -= static_cast<uint32_t>(wanted);
    }
    return true;
}

uint64_t total_data(const opened_installer& installer)
{
    uint64_t total = 0;
    for (const record_entry& record : installer.records)
        total += record.data_length;
    return total;
}

void warn_about_name(size_t index, const std::string& problem, void* context)
{
    report_warning(*static_cast<diagnostics*>(context), "record " + std::to_string(index + 1), problem);
}

// The record's path below the extraction directory, in UTF-8: the
// drive-relative name's components, none of which may climb out or name a
// drive; "." and empty components fall away as Windows lets them.
bool extraction_path(const std::string& name, std::string* relative, std::string* why)
{
    relative->clear();
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = name.size();
        const std::string component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            *why = "climbs out with \"..\"";
            return false;
        }
        if (component.find(':') != std::string::npos) {
            *why = "names a drive or a stream (':')";
            return false;
        }
        std::string utf8;
        if (!ansi_to_utf8(component, &utf8)) {
            *why = "holds a byte that is no character in Windows-1252";
            return false;
        }
        *relative += (relative->empty() ? "" : "/") + utf8;
    }
    if (relative->empty()) {
        *why = "names no file";
        return false;
    }
    return true;
}

bool make_parent_directories(const std::string& root, const std::string& relative)
{
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string directory = root + "/" + relative.substr(0, slash);
        if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void remove_tree(const std::string& path)
{
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool is_empty_directory(const std::string& path)
{
    DIR* directory = opendir(path.c_str());
    if (!directory)
        return false;
    int entries = 0;
    while (const dirent* entry = readdir(directory))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            ++entries;
    closedir(directory);
    return entries == 0;
}

// What --list and --verify say of the seal and the signature.
std::string seal_line(const installer_file_layout& layout)
{
    return layout.sealed ? "XXH3-64 checksum of the whole file, matches" : "none: only the structure is checked";
}

std::string signature_line(const installer_file_layout& layout)
{
    if (!layout.signed_file)
        return "none";
    return "certificate table of " + std::to_string(layout.pe.certificate_size) +
           " bytes (osslsigncode verify checks it)";
}

}  // namespace

int list_installer(const std::string& path)
{
    opened_installer installer;
    if (!open_installer(path, &installer)) {
        close_installer(installer);
        return EXIT_FAILED;
    }
    printf("product   %s\n", shown_name(installer.header.product_name).c_str());
    printf("target    %s\n", shown_name(installer.header.target_directory).c_str());
    if (installer.header.recreate_flag == 1)
        printf("recreate  %s\n", shown_name(installer.header.recreate_directory).c_str());
    printf("seal      %s\n", seal_line(installer.header.layout).c_str());
    printf("signature %s\n", signature_line(installer.header.layout).c_str());
    for (const record_entry& record : installer.records)
        printf("%10u  %s\n", record.data_length, shown_name(record.name).c_str());
    printf("%s, %llu bytes\n", file_count(installer.records.size()).c_str(),
           static_cast<unsigned long long>(total_data(installer)));
    close_installer(installer);
    return EXIT_DONE;
}

int verify_installer(const std::string& path)
{
    opened_installer installer;
    if (!open_installer(path, &installer)) {
        close_installer(installer);
        return EXIT_FAILED;
    }
    for (size_t index = 0; index < installer.records.size(); ++index) {
        if (!copy_record_data(installer.source, installer.records[index], -1)) {
            fprintf(stderr, "mkinstall: %s: cannot read the data of record %zu\n", path.c_str(), index + 1);
            close_installer(installer);
            return EXIT_FAILED;
        }
    }
    // What the installer accepts but mkinstall would not have made.
    diagnostics seen;
    const std::string target = installer.header.target_directory;
    const std::string recreate = installer.header.recreate_directory;
    const std::string target_problem = install_directory_problem(target, NAME_BUFFER_SIZE);
    if (!target_problem.empty())
        report_warning(seen, "target " + shown_name(target), target_problem);
    if (installer.header.recreate_flag == 1) {
        const std::string recreate_problem = install_directory_problem(recreate, RECREATE_BUFFER_SIZE);
        if (!recreate_problem.empty())
            report_warning(seen, "recreate " + shown_name(recreate), recreate_problem);
    }
    std::vector<std::string> names;
    for (const record_entry& record : installer.records)
        names.push_back(record.name);
    check_record_names(names, target, installer.header.recreate_flag == 1 ? &recreate : nullptr,
                       name_problem_sink{warn_about_name, &seen});
    report_hidden(seen);
    printf("%s: the installer accepts it: %s, %llu bytes\n", path.c_str(), file_count(installer.records.size()).c_str(),
           static_cast<unsigned long long>(total_data(installer)));
    printf("seal: %s\n", seal_line(installer.header.layout).c_str());
    printf("signature: %s\n", signature_line(installer.header.layout).c_str());
    close_installer(installer);
    return EXIT_DONE;
}

int extract_installer(const std::string& path, const std::string& directory)
{
    struct stat status;
    const bool directory_exists = lstat(directory.c_str(), &status) == 0;
    if (directory_exists && !(S_ISDIR(status.st_mode) && is_empty_directory(directory))) {
        fprintf(stderr, "mkinstall: %s: exists and is not an empty directory; give a new or empty one\n",
                directory.c_str());
        return EXIT_FAILED;
    }
    opened_installer installer;
    if (!open_installer(path, &installer)) {
        close_installer(installer);
        return EXIT_FAILED;
    }
    std::vector<std::string> relatives;
    for (const record_entry& record : installer.records) {
        std::string relative, why;
        if (!extraction_path(record.name, &relative, &why)) {
            fprintf(stderr, "mkinstall: %s: record %s %s; nothing extracted\n", path.c_str(),
                    shown_name(record.name).c_str(), why.c_str());
            close_installer(installer);
            return EXIT_FAILED;
        }
        relatives.push_back(relative);
    }

    // Everything goes into a fresh directory beside DIR, renamed to DIR when
    // complete, so that a failure leaves nothing half-written.
    const size_t slash = directory.find_last_of('/', directory.find_last_not_of('/'));
    const std::string parent = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
    std::string staging = parent + "/.mkinstall-extract-XXXXXX";
    if (!mkdtemp(&staging[0])) {
        fprintf(stderr, "mkinstall: %s: cannot create a directory in %s: %s\n", directory.c_str(), parent.c_str(),
                strerror(errno));
        close_installer(installer);
        return EXIT_FAILED;
    }
    chmod(staging.c_str(), mode_for_new_files(0777));
    for (size_t index = 0; index < installer.records.size(); ++index) {
        const std::string host_path = staging + "/" + relatives[index];
        int file = -1;
        if (make_parent_directories(staging, relatives[index]))
            file = open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const bool copied = file >= 0 && copy_record_data(installer.source, installer.records[index], file);
        const bool closed = file >= 0 && close(file) == 0;
        if (!copied || !closed) {
            fprintf(stderr, "mkinstall: %s: cannot write %s: %s; nothing extracted\n", directory.c_str(),
                    relatives[index].c_str(), strerror(errno));
            remove_tree(staging);
            close_installer(installer);
            return EXIT_FAILED;
        }
    }
    close_installer(installer);
    if ((directory_exists && rmdir(directory.c_str()) != 0) || rename(staging.c_str(), directory.c_str()) != 0) {
        fprintf(stderr, "mkinstall: %s: cannot put the files in place: %s\n", directory.c_str(), strerror(errno));
        remove_tree(staging);
        return EXIT_FAILED;
    }
    printf("%s: %s\n", directory.c_str(), file_count(installer.records.size()).c_str());
    return EXIT_DONE;
}
