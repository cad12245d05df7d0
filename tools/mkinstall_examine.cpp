// Reading installers back: --list, --verify and --extract. All three first
// run the installer's own checks (read_archive_header) and read the records
// with the installer's own reader, so they see a file as the installer would.
#include "archive_reader.h"
#include "archive_stdio.h"
#include "code_page.h"
#include "escaped_text.h"
#include "installer_resources.h"
#include "interruption.h"
#include "mkinstall.h"
#include "name_rules.h"
#include "payload.h"
#include "refusal_text.h"
#include "windows_names.h"

#include <algorithm>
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
    int64_t first_record = 0;
    std::vector<record_entry> records;  // kept only when asked: --list streams them
    size_t record_count = 0;
    uint64_t total_data = 0;
    payload_decoder* payload = nullptr;  // a compressed payload's, once its data is read
    std::vector<char> decoded;           // decoded, from decoded_start on not yet read
    size_t decoded_start = 0;
    size_t decoded_end = 0;
    const char* damage = nullptr;  // why the compressed data could not be read
};

// The next record of a walk from the first; false at the records' end or
// when it cannot be read.
bool next_record(opened_installer& installer, record_entry* entry)
{
    record_header record;
    if (!read_record_header(installer.source, installer.header, &record) || !skip_record_data(installer.source, record))
        return false;
    entry->name = record.name;
    entry->data_length = record.data_length;
    entry->data_offset = record.data_start;
    return true;
}

// Opens the installer, applies the installer's checks and reads the record
// table, the names in code_page, or when it is 0 in the one recorded in the
// file (Windows-1252 when none is), keeping the records when asked. On
// failure prints why and returns false.
bool open_installer(const std::string& path, uint32_t code_page, opened_installer* installer, bool keep_records)
{
    installer->stream = fopen(path.c_str(), "rb");
    if (!installer->stream) {
        fprintf(stderr, "mkinstall: %s: cannot open: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    installer->source = stdio_archive_source(installer->stream);
    const archive_source& source = installer->source;
    set_name_code_page(find_code_page(code_page ? code_page : 1252));
    const char* reason = read_archive_header(source, &installer->header);
    const uint32_t recorded = installer->header.layout.seal.code_page;
    if (reason == OTHER_CODE_PAGE_REASON && !code_page) {
        const struct code_page* page = find_code_page(recorded);
        if (!page) {
            fprintf(stderr, "mkinstall: %s: its names are in code page %u, which mkinstall has no tables for\n",
                    path.c_str(), recorded);
            return false;
        }
        set_name_code_page(page);
        reason = read_archive_header(source, &installer->header);
    }
    if (reason == OTHER_CODE_PAGE_REASON) {
        char notice[sizeof OTHER_CODE_PAGE_FORMAT + 20];
        snprintf(notice, sizeof notice, OTHER_CODE_PAGE_FORMAT, static_cast<unsigned>(recorded),
                 static_cast<unsigned>(code_page));
        fprintf(stderr, "mkinstall: %s: the installer refuses this file on a Windows of code page %u (\"%s\")\n",
                path.c_str(), code_page, notice);
        return false;
    }
    if (reason) {
        fprintf(stderr, "mkinstall: %s: the installer refuses this file (\"" CORRUPTED_TEXT "\"): %s\n", path.c_str(),
                reason);
        return false;
    }
    installer->first_record = archive_position(source);
    record_entry record;
    while (next_record(*installer, &record)) {
        ++installer->record_count;
        installer->total_data += record.data_length;
        if (keep_records)
            installer->records.push_back(std::move(record));
    }
    if (!archive_finished(source, installer->header)) {
        fprintf(stderr, "mkinstall: %s: cannot read record %zu\n", path.c_str(), installer->record_count + 1);
        return false;
    }
    return true;
}

void close_installer(opened_installer& installer)
{
    close_payload_decoder(installer.payload);
    installer.payload = nullptr;
    if (installer.stream)
        fclose(installer.stream);
    installer.stream = nullptr;
}

bool open_payload(opened_installer& installer)
{
    const archive_header& header = installer.header;
    if (!installer.payload)
        installer.payload = open_payload_decoder(installer.source, header.payload, header.records_end,
                                                 static_cast<int64_t>(header.archive_start) + header.archive_length,
                                                 header.payload_size);
    if (!installer.payload)
        installer.damage = "there is not enough memory to decompress the files";
    return installer.payload != nullptr;
}

// The next wanted bytes of the records' data: a stored record's from its
// place in the file, a compressed payload's as they are decoded, the
// records one after the other.
bool read_record_bytes(opened_installer& installer, char* buffer, size_t wanted)
{
    if (!is_compressed_payload(installer.header.payload))
        return read_archive_bytes(installer.source, buffer, wanted);
    if (!open_payload(installer))
        return false;
    for (size_t done = 0; done < wanted;) {
        if (installer.decoded_start == installer.decoded_end) {
            installer.decoded.resize(1 << 20);
            installer.decoded_start = 0;
            installer.decoded_end =
                read_payload(installer.payload, &installer.decoded[0], installer.decoded.size(), &installer.damage);
            if (installer.decoded_end == 0) {
                if (!installer.damage)
                    installer.damage = "the compressed data ends before the records do";
                return false;
            }
        }
        const size_t available = installer.decoded_end - installer.decoded_start;
        const size_t taken = wanted - done < available ? wanted - done : available;
        memcpy(buffer + done, &installer.decoded[installer.decoded_start], taken);
        installer.decoded_start += taken;
        done += taken;
    }
    return true;
}

// Passes a record's data to sink in chunks; false when a read comes up short
// or the sink refuses. Records are read in their order.
bool copy_record_data(opened_installer& installer, const record_entry& record, int sink)
{
    if (!is_compressed_payload(installer.header.payload) &&
        !seek_archive(installer.source, record.data_offset, FROM_START))
        return false;
    static char buffer[1 << 20];
    uint32_t remaining = record.data_length;
    while (remaining > 0) {
        const size_t wanted = remaining < sizeof buffer ? remaining : sizeof buffer;
        if (!read_record_bytes(installer, buffer, wanted))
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

// Whether a compressed payload's frame ends with the last record's data,
// as its header says, and nothing follows it.
bool payload_ends_with_records(opened_installer& installer)
{
    if (!is_compressed_payload(installer.header.payload))
        return true;
    if (!open_payload(installer))
        return false;
    char more[PAYLOAD_READ_LEAST];
    if (installer.decoded_start != installer.decoded_end ||
        read_payload(installer.payload, more, sizeof more, &installer.damage) != 0)
        installer.damage = "the compressed data holds more than the records";
    return installer.damage == nullptr;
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
    // By character: a trail byte that looks like a separator is none.
    path_walk walk = walk_path(name.c_str());
    path_component part;
    while (next_named_component(&walk, &part)) {
        const std::string component(part.start, part.length);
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
            *why = "holds a byte that is no character in " + code_page_name();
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

// Where an extraction is written: DIR, and the directory inside it that
// holds the files until all are written.
struct extraction_place {
    std::string directory;
    std::string staging;
    bool directory_made;  // DIR did not exist before
};

// Leaves DIR as it was found: the first moved of top_names go back into the
// staging directory, which goes with all it holds.
void discard_extraction(const extraction_place& place, size_t moved, const std::vector<std::string>& top_names)
{
    keep_if_interrupted();
    for (size_t index = 0; index < moved; ++index)
        rename((place.directory + "/" + top_names[index]).c_str(), (place.staging + "/" + top_names[index]).c_str());
    remove_tree(place.staging);
    if (place.directory_made)
        rmdir(place.directory.c_str());
}

// What --list and --verify say of the seal and the signature.
std::string seal_line(const installer_file_layout& layout)
{
    return layout.sealed ? "XXH3-64 checksum of the whole file, matches" : "none: only the structure is checked";
}

// The code page recorded with the seal, which the names are read in.
std::string code_page_line(const installer_file_layout& layout)
{
    return std::to_string(layout.seal.code_page) + ": the installer runs only on a Windows of this code page";
}

// How the records' data is stored, for --list and --verify.
std::string payload_line(const opened_installer& installer)
{
    const archive_header& header = installer.header;
    if (!is_compressed_payload(header.payload))
        return "stored";
    const int64_t frame = static_cast<int64_t>(header.archive_start) + header.archive_length - header.records_end;
    return std::string("compressed (zstd") + (header.payload == PAYLOAD_ZSTD_X86 ? ", x86 branch filter" : "") + "), " +
           std::to_string(frame) + " bytes";
}

// What the installer registers once it has installed everything, for
// --list and --verify; "" when it registers nothing.
std::string registration_line(const installer_file_layout& layout)
{
    const product_registration& registration = layout.seal.registration;
    if (!registration.requested)
        return "";
    std::string version;
    for (const uint16_t number : registration.version)
        version += (version.empty() ? "" : ".") + std::to_string(number);
    return version + ", " +
           (registration.publisher[0] ? "publisher " + shown_name(registration.publisher) : "no publisher") +
           (registration.icon ? ", the installer's icon" : ", no icon");
}

std::string signature_line(const installer_file_layout& layout)
{
    if (!layout.signed_file)
        return "none";
    return "certificate table of " + std::to_string(layout.pe.certificate_size) +
           " bytes (osslsigncode verify checks it)";
}

// The program image's version information and icon, as mkinstall adds them;
// nothing for a stub without them, or one that is no PE program.
void list_resources(const opened_installer& installer)
{
    const installer_file_layout& layout = installer.header.layout;
    const int64_t image_end = installer.header.archive_start - (layout.sealed ? layout.seal.length : 0);
    std::string image(image_end > 0 ? static_cast<size_t>(image_end) : 0, '\0');
    std::vector<resource> resources;
    std::string why;
    if (image.empty() || !read_archive_at(installer.source, 0, &image[0], image.size()) ||
        !read_pe_resources(image, &resources, &why))
        return;
    const shown_resources shown = describe_resources(resources);
    for (const auto& field : {std::make_pair("ProductVersion", "version"), std::make_pair("CompanyName", "company")})
        for (const auto& text : shown.version_strings)
            if (text.first == field.first)
                printf("%-9s %s\n", field.second, escaped_utf8(text.second).c_str());
    if (shown.icon_sizes.empty())
        return;
    std::string sizes;
    for (const std::string& size : shown.icon_sizes)
        sizes += (sizes.empty() ? "" : ", ") + size;
    printf("icon      %zu image%s: %s\n", shown.icon_sizes.size(), shown.icon_sizes.size() == 1 ? "" : "s",
           sizes.c_str());
}

}  // namespace

int list_installer(const std::string& path, uint32_t code_page)
{
    opened_installer installer;
    if (!open_installer(path, code_page, &installer, false)) {
        close_installer(installer);
        return EXIT_FAILED;
    }
    printf("product   %s\n", shown_name(installer.header.product_name).c_str());
    printf("target    %s\n", shown_name(installer.header.target_directory).c_str());
    if (has_recreate_directory(installer.header.recreate_flag))
        printf("recreate  %s\n", shown_name(installer.header.recreate_directory).c_str());
    list_resources(installer);
    printf("seal      %s\n", seal_line(installer.header.layout).c_str());
    printf("payload   %s\n", payload_line(installer).c_str());
    if (installer.header.layout.seal.code_page)
        printf("code page %s\n", code_page_line(installer.header.layout).c_str());
    const std::string registration = registration_line(installer.header.layout);
    if (!registration.empty())
        printf("register  %s\n", registration.c_str());
    printf("signature %s\n", signature_line(installer.header.layout).c_str());
    // Walked once more, printed as read: the memory does not grow with the
    // records.
    record_entry record;
    size_t listed = 0;
    if (seek_archive(installer.source, installer.first_record, FROM_START))
        for (; listed < installer.record_count && next_record(installer, &record); ++listed)
            printf("%10u  %s\n", record.data_length, shown_name(record.name).c_str());
    if (listed != installer.record_count) {
        fprintf(stderr, "mkinstall: %s: cannot read record %zu\n", path.c_str(), listed + 1);
        close_installer(installer);
        return EXIT_FAILED;
    }
    printf("%s, %llu bytes\n", file_count(installer.record_count).c_str(),
           static_cast<unsigned long long>(installer.total_data));
    close_installer(installer);
    return EXIT_DONE;
}

int verify_installer(const std::string& path, uint32_t code_page)
{
    opened_installer installer;
    if (!open_installer(path, code_page, &installer, true)) {
        close_installer(installer);
        return EXIT_FAILED;
    }
    for (size_t index = 0; index < installer.records.size(); ++index) {
        if (!copy_record_data(installer, installer.records[index], -1)) {
            fprintf(stderr, "mkinstall: %s: cannot read the data of record %zu%s%s\n", path.c_str(), index + 1,
                    installer.damage ? ": " : "", installer.damage ? installer.damage : "");
            close_installer(installer);
            return EXIT_FAILED;
        }
    }
    if (!payload_ends_with_records(installer)) {
        fprintf(stderr, "mkinstall: %s: %s\n", path.c_str(), installer.damage);
        close_installer(installer);
        return EXIT_FAILED;
    }
    // What the installer accepts but mkinstall would not have made.
    diagnostics seen;
    const std::string target = installer.header.target_directory;
    const std::string recreate = installer.header.recreate_directory;
    const std::string target_problem = install_directory_problem(target, NAME_BUFFER_SIZE);
    if (!target_problem.empty())
        report_warning(seen, "target " + shown_name(target), target_problem);
    if (has_recreate_directory(installer.header.recreate_flag)) {
        const std::string recreate_problem = install_directory_problem(recreate, RECREATE_BUFFER_SIZE);
        if (!recreate_problem.empty())
            report_warning(seen, "recreate " + shown_name(recreate), recreate_problem);
    }
    // The names move out of the records: the rules need them all at once,
    // and only once.
    std::vector<std::string> names;
    names.reserve(installer.records.size());
    for (record_entry& record : installer.records)
        names.push_back(std::move(record.name));
    installer.records = std::vector<record_entry>();
    check_record_names(names, target, has_recreate_directory(installer.header.recreate_flag) ? &recreate : nullptr,
                       name_problem_sink{warn_about_name, &seen});
    if (installer.header.layout.seal.registration.requested) {
        const std::string name = installer.header.product_name;
        const std::string name_problem = registration_name_problem(name);
        if (!name_problem.empty())
            report_warning(seen, "product " + shown_name(name), name_problem);
        const std::string folder_problem =
            has_recreate_directory(installer.header.recreate_flag) ? uninstaller_folder_problem(target, recreate) : "";
        if (!folder_problem.empty())
            report_warning(seen, "recreate " + shown_name(recreate), folder_problem);
    }
    report_hidden(seen);
    printf("%s: the installer accepts it: %s, %llu bytes\n", path.c_str(), file_count(installer.record_count).c_str(),
           static_cast<unsigned long long>(installer.total_data));
    printf("seal: %s\n", seal_line(installer.header.layout).c_str());
    printf("payload: %s\n", payload_line(installer).c_str());
    if (installer.header.layout.seal.code_page)
        printf("code page: %s\n", code_page_line(installer.header.layout).c_str());
    const std::string registration = registration_line(installer.header.layout);
    if (!registration.empty())
        printf("register: %s\n", registration.c_str());
    printf("signature: %s\n", signature_line(installer.header.layout).c_str());
    close_installer(installer);
    return EXIT_DONE;
}

int extract_installer(const std::string& path, const std::string& directory, uint32_t code_page)
{
    // DIR is used as named: "." is the current directory, a link to a
    // directory the directory it names.
    struct stat status;
    const bool directory_exists = stat(directory.c_str(), &status) == 0;
    const int stat_error = directory_exists ? 0 : errno;
    if (stat_error == ENOENT && lstat(directory.c_str(), &status) == 0) {
        fprintf(stderr, "mkinstall: %s: is a symbolic link to nothing; give a new or empty directory\n",
                directory.c_str());
        return EXIT_FAILED;
    }
    if (stat_error != 0 && stat_error != ENOENT) {
        fprintf(stderr, "mkinstall: %s: cannot be used: %s\n", directory.c_str(), strerror(stat_error));
        return EXIT_FAILED;
    }
    if (directory_exists && !(S_ISDIR(status.st_mode) && is_empty_directory(directory))) {
        fprintf(stderr, "mkinstall: %s: exists and is not an empty directory; give a new or empty one\n",
                directory.c_str());
        return EXIT_FAILED;
    }
    opened_installer installer;
    if (!open_installer(path, code_page, &installer, true)) {
        close_installer(installer);
        return EXIT_FAILED;
    }
    std::vector<std::string> relatives;
    std::vector<std::string> top_names;  // what lands in DIR itself, each once
    for (const record_entry& record : installer.records) {
        std::string relative, why;
        if (!extraction_path(record.name, &relative, &why)) {
            fprintf(stderr, "mkinstall: %s: record %s %s; nothing extracted\n", path.c_str(),
                    shown_name(record.name).c_str(), why.c_str());
            close_installer(installer);
            return EXIT_FAILED;
        }
        relatives.push_back(relative);
        top_names.push_back(relative.substr(0, relative.find('/')));
    }
    std::sort(top_names.begin(), top_names.end());
    top_names.erase(std::unique(top_names.begin(), top_names.end()), top_names.end());

    // Everything goes into a fresh directory inside DIR (so on its file
    // system, whatever DIR is reached by), and is moved up when complete:
    // a failure leaves DIR as it was.
    if (!directory_exists && mkdir(directory.c_str(), 0777) != 0) {
        fprintf(stderr, "mkinstall: %s: cannot create: %s\n", directory.c_str(), strerror(errno));
        close_installer(installer);
        return EXIT_FAILED;
    }
    extraction_place place{directory, directory + "/.mkinstall-extract-XXXXXX", !directory_exists};
    hold_back_interruptions();
    const bool staging_made = mkdtemp(&place.staging[0]) != nullptr;
    if (staging_made)
        remove_if_interrupted(place.staging.c_str(), true, place.directory_made ? directory.c_str() : nullptr);
    let_interruptions_through();
    if (!staging_made) {
        fprintf(stderr, "mkinstall: %s: cannot create a directory in it: %s\n", directory.c_str(), strerror(errno));
        discard_extraction(place, 0, top_names);
        close_installer(installer);
        return EXIT_FAILED;
    }
    for (size_t index = 0; index < installer.records.size(); ++index) {
        const std::string host_path = place.staging + "/" + relatives[index];
        int file = -1;
        if (make_parent_directories(place.staging, relatives[index]))
            file = open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const bool copied = file >= 0 && copy_record_data(installer, installer.records[index], file);
        const bool closed = file >= 0 && close(file) == 0;
        if (!copied || !closed) {
            fprintf(stderr, "mkinstall: %s: cannot write %s: %s; nothing extracted\n", directory.c_str(),
                    escaped_utf8(relatives[index]).c_str(), installer.damage ? installer.damage : strerror(errno));
            discard_extraction(place, 0, top_names);
            close_installer(installer);
            return EXIT_FAILED;
        }
    }
    if (!payload_ends_with_records(installer)) {
        fprintf(stderr, "mkinstall: %s: %s; nothing extracted\n", path.c_str(), installer.damage);
        discard_extraction(place, 0, top_names);
        close_installer(installer);
        return EXIT_FAILED;
    }
    close_installer(installer);
    // Moved whole or not at all: an interruption waits for the moves.
    hold_back_interruptions();
    for (size_t moved = 0; moved < top_names.size(); ++moved) {
        if (rename((place.staging + "/" + top_names[moved]).c_str(), (directory + "/" + top_names[moved]).c_str()) !=
            0) {
            fprintf(stderr, "mkinstall: %s: cannot put the files in place: %s; nothing extracted\n", directory.c_str(),
                    strerror(errno));
            discard_extraction(place, moved, top_names);
            let_interruptions_through();
            return EXIT_FAILED;
        }
    }
    rmdir(place.staging.c_str());  // empty now
    keep_if_interrupted();
    let_interruptions_through();
    printf("%s: %s\n", directory.c_str(), file_count(installer.records.size()).c_str());
    return EXIT_DONE;
}
