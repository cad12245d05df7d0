// Making an installer: every source scanned and every rule checked before
// anything is written; then stub, archive and trailer streamed into a
// temporary file beside the output, renamed into place when whole.
#include "archive_format.h"
#include "archive_writer.h"
#include "installer_resources.h"
#include "interruption.h"
#include "mkinstall.h"
#include "name_rules.h"
#include "pe_signing.h"
#include "windows_names.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

namespace {

// The temporary output, removed when a signal ends the run half-way.
// One SRC[=\DEST] argument: a host directory and where its files go.
struct source_argument {
    // Held without trailing slashes, which parse_source strips, except when the directory is "/"
    // itself.
    std::string directory;    // host directory
    // The target directory, unless the argument gives its own after "=\". It is the prefix that
    // scan_directory extends with a backslash and the entry name at every level.
    std::string destination;  // ANSI, drive-relative
};

// What one run's directory walks share. The two references point at pack_installer's own objects,
// so records and errors added here are seen there at once. output_status holds something only when
// output_exists is true, so that flag has to be tested first.
struct scan {
    diagnostics& seen;
    archive_contents& contents;
    bool output_exists;
    struct stat output_status;
    bool output_is_installer;  // an earlier build, which a new one may replace
};

// A path without a slash lies in the current directory, and one whose only slash comes first lies
// in the root: "b" gives ".", "/b" gives "/", "a/b" gives "a". The result is never empty for such
// paths, so it can be passed to joined as it is.
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The counterpart of directory_of: what follows the last slash, or the whole path when there is
// none. A path that ends in a slash gives an empty name.
std::string base_name_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The root already ends in its slash, so it gets no second one: "/" and "x" make "/x", not "//x".
std::string joined(const std::string& directory, const std::string& name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Adds one record for a regular file, or reports why it is left out. Only path, name and size are
// noted here; the contents are not opened. For a symbolic link the caller passes the status of the
// link's target, so the size is that of the file to be copied.
void add_file(scan& found, const std::string& host_path, const std::string& name, const struct stat& status)
{
    // Device and inode are compared instead of paths, so the output is recognised through a link
    // or a differently spelled path too. Without this, building into a directory that is itself
    // packed would put the previous installer into the new one.
    if (found.output_exists && status.st_dev == found.output_status.st_dev &&
        status.st_ino == found.output_status.st_ino) {
        // An earlier installer may be left out with a warning, so the same command can be run
        // again. Any other file under the output's name is taken for a source the user wants
        // packed, and replacing it would lose it: that is an error.
        if (found.output_is_installer)
            report_warning(found.seen, host_path, "is the output itself (an earlier build of it), not packed");
        else
            report_error(found.seen, host_path,
                         "is one of the files to pack, and -o names it: the installer would replace it");
        return;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // This stops only a single file that is too large. Many files that are too large together are
    // caught later, by the installer_file_size check in pack_installer.
    if (size > LARGEST_INSTALLER_SIZE) {
        report_error(found.seen, host_path,
                     std::to_string(size) + " bytes: more than an installer of at most 2 GiB can hold");
        return;
    }
    archive_record record;
    record.name = name;
    record.source_path = host_path;
    record.source_size = size;
    found.contents.records.push_back(std::move(record));
}

// One entry as it was when the directory was read. For a link, link_leads_somewhere must be
// checked before status: if the link is dangling, status does not describe a target.
struct directory_entry {
    std::string name;
    bool is_link;
    bool link_leads_somewhere;
    struct stat status;  // of what a link leads to
};

// Regular files become records; symbolic links to regular files are packed
// as copies of what they point to; everything else is reported, never
// dropped without a word.
void scan_directory(scan& found, const std::string& host_directory, const std::string& ansi_directory)
{
    // The directory is read to its end and closed before any entry is handled. The recursion below
    // therefore holds no open descriptor for the levels above it, and a deep tree cannot use them
    // up.
    DIR* directory = opendir(host_directory.c_str());
    if (!directory) {
        report_error(found.seen, host_directory, std::string("cannot be read: ") + strerror(errno));
        return;
    }
    // Each entry is examined by its name within the open directory, which
    // spares the kernel a walk of the whole path.
    const int directory_descriptor = dirfd(directory);
    std::vector<directory_entry> entries;
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        directory_entry found_entry{name, false, false, {}};
        // The first look does not follow links, so that a link is recognised as one. The second,
        // for links only, overwrites status with that of the target, and its failure marks a link
        // that leads nowhere.
        if (fstatat(directory_descriptor, entry->d_name, &found_entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            report_error(found.seen, joined(host_directory, name),
                         std::string("cannot be examined: ") + strerror(errno));
            continue;
        }
        if (S_ISLNK(found_entry.status.st_mode)) {
            found_entry.is_link = true;
            found_entry.link_leads_somewhere =
                fstatat(directory_descriptor, entry->d_name, &found_entry.status, 0) == 0;
        }
        entries.push_back(found_entry);
        errno = 0;
    }
    // Saved at once, because closedir may change errno.
    const int read_error = errno;
    closedir(directory);
    // After a failed read the entries gathered so far are dropped, since a partial listing must
    // not pass for the whole directory. The error also keeps the installer from being written.
    if (read_error) {
        report_error(found.seen, host_directory, std::string("cannot be read: ") + strerror(read_error));
        return;
    }
    if (entries.empty())
        report_warning(found.seen, host_directory,
                       "empty directory, not packed: installers have no directory entries, only files");

    for (const directory_entry& found_entry : entries) {
        const std::string& entry = found_entry.name;
        const struct stat& status = found_entry.status;
        const std::string host_path = joined(host_directory, entry);
        std::string ansi_entry, why;
        // Tested on the UTF-8 name, where a 0x5C byte can only be a backslash. After conversion
        // the same byte may be the second half of a double-byte character, and a plain search
        // would refuse valid names.
        if (entry.find('\\') != std::string::npos) {
            report_error(found.seen, host_path, "its name holds a backslash, which Windows takes for a separator");
            continue;
        }
        if (!utf8_to_ansi(entry, &ansi_entry, &why)) {
            report_error(found.seen, host_path, "its name " + why);
            continue;
        }
        // The archive name grows by one component per level: "\Prog" and "readme.txt" make
        // "\Prog\readme.txt". For a subdirectory this same string becomes the prefix of everything
        // in it.
        const std::string name = ansi_directory + "\\" + ansi_entry;
        if (found_entry.is_link) {
            if (!found_entry.link_leads_somewhere)
                report_warning(found.seen, host_path, "symbolic link to nothing, not packed");
            else if (S_ISDIR(status.st_mode))
                report_warning(found.seen, host_path, "symbolic link to a directory, not packed");
            else if (S_ISREG(status.st_mode))
                add_file(found, host_path, name, status);
            else
                report_warning(found.seen, host_path, "symbolic link to something other than a file, not packed");
        } else if (S_ISDIR(status.st_mode)) {
            // Only real directories are entered. Links to directories were turned away above, so a
            // link to a parent cannot send this recursion round in circles.
            scan_directory(found, host_path, name);
        } else if (S_ISREG(status.st_mode)) {
            add_file(found, host_path, name, status);
        } else {
            report_warning(found.seen, host_path, "neither a regular file nor a directory, not packed");
        }
    }
}

// The order of names in the archive: component by component, each compared
// byte by byte, so that a directory's files come together. A separator is a
// character of its own: a trail byte 0x5C is none.
uint32_t sort_key(const std::string& name, size_t at, size_t* length)
{
    // The reader is given the rest of the name, not one byte, so that it can tell a double-byte
    // character from a single one. A length of zero is counted as one, so comes_before always
    // moves forward.
    const name_character c = read_name_character(name.data() + at, name.size() - at);
    *length = c.length ? c.length : 1;
    // The cast to unsigned char matters: a plain char may be signed, and bytes from 0x80 up would
    // then turn into huge keys.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(name[at + i])); };
    // A separator gets 0, below every other character, since adding one keeps even a zero byte
    // above it. So "\a\x" comes before "\a-b\x", although "-" (0x2D) is a smaller byte than the
    // backslash (0x5C), and the files of "\a" are not split by those of "\a-b".
    if (*length == 1)
        return name[at] == '\\' ? 0 : (byte(0) + 1) << 9;
    // The second byte plus one is at most 256 and fits the nine bits left free by the shift. The
    // bytes 0x83 0x5C give 0x84 << 9 | 0x5D = 0x1085D, while a single 0x41 gives 0x42 << 9 =
    // 0x8400. The first byte thus decides, and the second counts only between equal first bytes.
    return (byte(0) + 1) << 9 | (byte(1) + 1);
}

// Walks both names character by character until the keys differ. It is a strict order, as
// std::stable_sort requires: equal names come before each other in neither direction.
bool comes_before(const archive_record& left, const archive_record& right)
{
    size_t i = 0, j = 0;
    while (i < left.name.size() && j < right.name.size()) {
        size_t left_length = 0, right_length = 0;
        const uint32_t left_key = sort_key(left.name, i, &left_length);
        const uint32_t right_key = sort_key(right.name, j, &right_length);
        if (left_key != right_key)
            return left_key < right_key;
        i += left_length;
        j += right_length;
    }
    // Reached when one name is the beginning of the other, or both are equal. The shorter one
    // comes first; for equal names the answer is false.
    return i == left.name.size() && j < right.name.size();
}

// The code page is recorded only when a name or text needs it, so that an
// all-ASCII installer stays what it always was and runs everywhere.
bool needs_code_page(const archive_contents& contents)
{
    const auto above_ascii = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    };
    if (above_ascii(contents.product_name) || above_ascii(contents.target_directory) ||
        (has_recreate_directory(contents.recreate_flag) && above_ascii(contents.recreate_directory)) ||
        (contents.registration.requested && above_ascii(contents.registration.publisher)))
        return true;
    return std::any_of(contents.records.begin(), contents.records.end(),
                       [&](const archive_record& record) { return above_ascii(record.name); });
}

// Converts an option's text to the installer's code page. On failure the error is reported here
// under the option's name, so callers only have to stop using the result; they need not report
// again.
bool converted_option(diagnostics& seen, const char* option, const std::string& utf8, std::string* ansi)
{
    std::string why;
    if (utf8_to_ansi(utf8, ansi, &why))
        return true;
    report_error(seen, std::string(option) + " " + utf8, why);
    return false;
}

// The length and form are checked on the converted text, because its byte count can differ from
// that of the UTF-8 given. buffer_size differs between callers: the target and the recreate
// directory have limits of their own.
void check_directory_option(diagnostics& seen, const char* option, const std::string& utf8, std::string* ansi,
                            size_t buffer_size)
{
    if (!converted_option(seen, option, utf8, ansi))
        return;
    const std::string problem = install_directory_problem(*ansi, buffer_size);
    if (!problem.empty())
        report_error(seen, std::string(option) + " " + utf8, problem);
}

// Parses SRC or SRC=\DEST and checks the destination.
bool parse_source(diagnostics& seen, const std::string& argument, const archive_contents& contents,
                  source_argument* source)
{
    // Looks for "=" followed by a backslash, so a directory name may hold a plain "=".
    // "out=\Prog\bin" splits into "out" and "\Prog\bin"; "a=b" has no destination and is taken
    // whole, since substr with npos runs to the end.
    const size_t equals = argument.find("=\\");
    source->directory = argument.substr(0, equals);
    // The size test keeps "/" from being stripped down to an empty path; "out//" becomes "out".
    while (source->directory.size() > 1 && source->directory.back() == '/')
        source->directory.pop_back();
    // The target directory is already converted and checked by the time sources are parsed,
    // because pack_installer stops before this point if it had a problem.
    std::string destination = contents.target_directory;
    if (equals != std::string::npos) {
        std::string why;
        if (!utf8_to_ansi(argument.substr(equals + 1), &destination, &why)) {
            report_error(seen, argument, "the destination " + why);
            return false;
        }
        const std::string form = drive_relative_path_problem(destination, NAME_BUFFER_SIZE);
        if (!form.empty()) {
            report_error(seen, argument, "the destination " + form);
            return false;
        }
        // The recreate directory counts as a permitted place only when its flag is set.
        const bool in_recreate = has_recreate_directory(contents.recreate_flag) &&
                                 lies_within(destination.c_str(), contents.recreate_directory.c_str());
        if (!lies_within(destination.c_str(), contents.target_directory.c_str()) && !in_recreate) {
            report_error(
                seen, argument,
                "the destination lies outside the target directory" +
                    std::string(has_recreate_directory(contents.recreate_flag) ? " and the recreate directory" : ""));
            return false;
        }
    }
    source->destination = destination;
    // stat follows links, so SRC itself may be a symbolic link to a directory, although links to
    // directories inside the tree are not followed.
    struct stat status;
    if (stat(source->directory.c_str(), &status) != 0) {
        report_error(seen, source->directory, std::string("cannot be read: ") + strerror(errno));
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        report_error(seen, source->directory, "is not a directory (each SRC is a directory whose files are packed)");
        return false;
    }
    return true;
}

// Where the default stub may be: beside mkinstall, where the installed tree
// keeps it (relative, so that the tree works wherever it was installed or
// unpacked), and where the win32 preset builds it when mkinstall runs from
// build/native/tools.
std::vector<std::string> default_stub_candidates()
{
    char own_path[4096];
    // readlink does not end its result with a null byte. One byte of the buffer is kept back for
    // the terminator that is written below.
    const ssize_t length = readlink("/proc/self/exe", own_path, sizeof own_path - 1);
    if (length <= 0)
        return {};
    own_path[length] = '\0';
    const std::string own_directory = directory_of(own_path);
    return {own_directory + "/install.exe", own_directory + "/" MKINSTALL_INSTALLED_STUB,
            own_directory + "/../../win32/install.exe"};
}

// Fills status as a side effect, from which find_stub takes the size. Directories are refused by
// the regular-file test, as access alone would let them through.
bool is_readable_file(const std::string& path, struct stat* status)
{
    return stat(path.c_str(), status) == 0 && S_ISREG(status->st_mode) && access(path.c_str(), R_OK) == 0;
}

bool find_stub(diagnostics& seen, const std::string& requested, installer_stub* stub)
{
    struct stat status;
    // A stub the user names is used or refused; there is no falling back to the default places,
    // which could silently pack a different stub.
    if (!requested.empty()) {
        if (!is_readable_file(requested, &status)) {
            report_error(seen, "--stub " + requested, "is not a readable file");
            return false;
        }
        stub->path = requested;
        stub->path_size = static_cast<uint64_t>(status.st_size);
        return true;
    }
    const std::vector<std::string> candidates = default_stub_candidates();
    // The first readable candidate wins, so the order in default_stub_candidates is the order of
    // preference.
    for (const std::string& candidate : candidates) {
        if (is_readable_file(candidate, &status)) {
            stub->path = candidate;
            stub->path_size = static_cast<uint64_t>(status.st_size);
            return true;
        }
    }
    std::string tried;
    for (const std::string& candidate : candidates)
        tried += "\n  " + candidate;
    report_error(seen, "",
                 "no stub: give --stub STUB, or build install.exe (cmake --preset win32 && cmake --build --preset "
                 "win32); looked for it at" +
                     tried);
    return false;
}

// Whether the file ends in an installer's trailer: its last four bytes
// hold its size.
bool ends_in_installer_trailer(const std::string& path, uint64_t size)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as one without a trailer. For the output this means
    // add_file would treat it as a file of the user's, with an error and not a warning.
    if (file < 0)
        return false;
    unsigned char trailer[ARCHIVE_TRAILER_SIZE];
    const bool read = size >= 12 && pread(file, trailer, sizeof trailer, static_cast<off_t>(size - sizeof trailer)) ==
                                        static_cast<ssize_t>(sizeof trailer);
    close(file);
    return read && decode_archive_integer(trailer + ARCHIVE_INTEGER_SIZE) == size;
}

// A stub that is not a Windows program, or that already carries an archive,
// still makes a file; but not what the user meant. A signed one would not.
void check_stub_contents(diagnostics& seen, const installer_stub& stub)
{
    const int file = open(stub.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    unsigned char start[2] = {0, 0};
    // A file shorter than two bytes fails the read and gets the same warning as one with other
    // bytes at its start.
    if (pread(file, start, 2, 0) != 2 || start[0] != 'M' || start[1] != 'Z')
        report_warning(seen, stub.path, "does not begin with \"MZ\": it is not a Windows program");
    pe_signing_fields pe;
    std::string error;
    if (stub_pe_signing_fields(stub, &pe, &error) && pe.found &&
        (pe.certificate_offset != 0 || pe.certificate_size != 0))
        report_error(seen, stub.path,
                     "is signed: its certificate table would end up inside the installer; sign the finished "
                     "installer instead");
    close(file);
    if (ends_in_installer_trailer(stub.path, stub.path_size))
        report_warning(seen, stub.path,
                       "already ends in an installer archive; the new archive follows it and only the new "
                       "one counts");
}

// An empty path matches nothing. check_output relies on this when no icon was given or no stub was
// found.
bool same_file(const std::string& path, const struct stat& status)
{
    struct stat other;
    return !path.empty() && stat(path.c_str(), &other) == 0 && other.st_dev == status.st_dev &&
           other.st_ino == status.st_ino;
}

// -o must name a new file or a regular file that is no input: replacing
// the stub, the icon, a device or a FIFO would lose what it is.
void check_output(diagnostics& seen, const std::string& output, const installer_stub& stub, const std::string& icon,
                  bool* exists, struct stat* status, bool* is_installer)
{
    *exists = stat(output.c_str(), status) == 0;
    *is_installer = false;
    // Any failure of stat counts as "no such file" here. A missing or unwritable directory comes
    // to light when write_output tries to create its temporary file there.
    if (!*exists)
        return;
    if (S_ISDIR(status->st_mode))
        report_error(seen, output, "is a directory; -o names the installer file to write");
    else if (!S_ISREG(status->st_mode))
        report_error(seen, output,
                     "is not a regular file (a device, FIFO or socket); -o names the installer file to write");
    else if (same_file(stub.path, *status))
        report_error(seen, output, "is the stub, and -o names it: the installer would replace it");
    else if (same_file(icon, *status))
        report_error(seen, output, "is the icon, and -o names it: the installer would replace it");
    else
        *is_installer = ends_in_installer_trailer(output, static_cast<uint64_t>(status->st_size));
}

// A small input read whole: the icon, or the stub whose resources are
// rewritten. Only a regular file: a FIFO or a device could never end.
bool read_whole_file(const std::string& path, std::string* bytes, std::string* why)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0) {
        *why = std::string("cannot be read: ") + strerror(errno);
        if (file >= 0)
            close(file);
        return false;
    }
    // The size is checked before memory is set aside for it, so an enormous file is refused
    // without an allocation.
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > LARGEST_INSTALLER_SIZE) {
        *why = S_ISREG(status.st_mode) ? "is larger than an installer can be" : "is not a regular file";
        close(file);
        return false;
    }
    // The size found by fstat fixes how much is read; bytes appended to the file afterwards are
    // ignored.
    bytes->assign(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t got = read(file, &(*bytes)[done], bytes->size() - done);
        // A read broken off by a signal before any byte arrived is tried again. A short read is no
        // failure either: the loop goes on from where it stopped.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    const int read_error = errno;
    close(file);
    if (done != bytes->size()) {
        *why = std::string("cannot be read: ") + (read_error ? strerror(read_error) : "it shrank");
        return false;
    }
    return true;
}

// The icon's resources are added only if the whole file was read and parsed. A non-empty list is
// what later makes pack_installer rewrite the stub, so a failure here must leave it as it was.
void check_icon(diagnostics& seen, const std::string& path, std::vector<resource>* added)
{
    std::string bytes, why;
    std::vector<icon_image> images;
    if (!read_whole_file(path, &bytes, &why))
        report_error(seen, "--icon " + path, why);
    else if (!read_icon_file(bytes, &images, &why))
        report_error(seen, path, "is not a well-formed icon file: " + why);
    else
        for (resource& each : icon_resources(images))
            added->push_back(std::move(each));
}

// The version information's strings are the command line's UTF-8 (stored
// as UTF-16), but each must also have a form in the installer's code page,
// whose string table it is.
bool version_text(diagnostics& seen, const std::string& subject, const std::string& utf8)
{
    std::string ansi, why;
    if (!utf8_to_ansi(utf8, &ansi, &why)) {
        report_error(seen, subject, why);
        return false;
    }
    // The order of the tests matches the choice of message below. The length is that of the
    // converted text: NAME_BUFFER_SIZE - 1 bytes pass, NAME_BUFFER_SIZE do not.
    if (ansi.empty() || ansi.size() >= NAME_BUFFER_SIZE ||
        std::any_of(ansi.begin(), ansi.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        report_error(seen, subject,
                     ansi.empty() ? "is empty"
                     : ansi.size() >= NAME_BUFFER_SIZE
                         ? "is " + std::to_string(ansi.size()) + " bytes; at most " +
                               std::to_string(NAME_BUFFER_SIZE - 1) + " go into the version information"
                         : "holds a control character");
        return false;
    }
    return true;
}

// Adds one version resource, but only if every text that goes into it is acceptable. It runs
// before the output is checked, and uses no more than the output's name.
void check_version(diagnostics& seen, const pack_request& request, std::vector<resource>* added)
{
    version_fields fields;
    bool sound = parse_version_number(request.product_version, fields.version);
    if (!sound)
        report_error(seen, "--product-version " + request.product_version,
                     "is not four numbers of at most 65535 (X.Y.Z.W)");
    if (request.has_company)
        sound = version_text(seen, "--company " + request.company, request.company) && sound;
    // The product name has been checked as the installer's own.
    const std::string file_name = base_name_of(request.output);
    // The output's base name becomes the original file name in the version information, so it must
    // pass the same test as the other texts.
    sound = version_text(seen, "-o " + request.output, file_name) && sound;
    if (!sound)
        return;
    fields.code_page = request.code_page;
    fields.product_name = request.product_name;
    fields.description = request.product_name + " installation";
    fields.company = request.company;
    fields.original_filename = file_name;
    added->push_back(version_resource(fields));
}

// What the installer registers: the product name must make a registry key,
// the publisher fit the seal, and the recreate directory keep clear of the
// uninstaller's folder. The version and the company's form are
// check_version's.
void check_registration(diagnostics& seen, const pack_request& request, bool name_converted, archive_contents* contents)
{
    product_registration& registration = contents->registration;
    registration.requested = true;
    registration.icon = !request.icon.empty();
    parse_version_number(request.product_version, registration.version);
    if (name_converted) {
        const std::string problem = registration_name_problem(contents->product_name);
        if (!problem.empty())
            report_error(seen, "--name " + request.product_name, problem + " (--register)");
    }
    std::string publisher, why;
    if (request.has_company && utf8_to_ansi(request.company, &publisher, &why)) {
        if (publisher.size() < PUBLISHER_SIZE)
            memcpy(registration.publisher, publisher.c_str(), publisher.size() + 1);
        else
            report_error(seen, "--company " + request.company,
                         "is " + std::to_string(publisher.size()) + " bytes; at most " +
                             std::to_string(PUBLISHER_SIZE - 1) + " go into the registration (--register)");
    }
    // The installer keeps TARGET.uninstall\uninstall.exe in a path buffer
    // of its own.
    const size_t kept_length = contents->target_directory.size() + sizeof ".uninstall\\uninstall.exe" - 1;
    if (kept_length >= NAME_BUFFER_SIZE)
        report_error(seen, "--target " + request.target_directory,
                     "leaves no room for the uninstaller's path beside it (" + std::to_string(kept_length) +
                         " bytes; at most " + std::to_string(NAME_BUFFER_SIZE - 1) + ") (--register)");
    if (has_recreate_directory(contents->recreate_flag)) {
        const std::string problem =
            uninstaller_folder_problem(contents->target_directory, contents->recreate_directory);
        if (!problem.empty())
            report_error(seen, "--recreate " + request.recreate_directory, problem + " (--register)");
    }
}

// The installer's copy of the stub, its resources rewritten in memory; the
// stub file itself stays as it is.
bool add_stub_resources(diagnostics& seen, installer_stub* stub, const std::vector<resource>& added)
{
    std::string image, rebuilt, why;
    std::vector<resource> resources;
    if (!read_whole_file(stub->path, &image, &why)) {
        report_error(seen, stub->path, why);
        return false;
    }
    // The steps are chained: the rebuild needs the resources just read, and either failure leaves
    // its reason in why. The new resources are merged with the stub's own by
    // with_installer_resources.
    if (!read_pe_resources(image, &resources, &why) ||
        !rebuild_pe_resources(image, with_installer_resources(resources, added), &rebuilt, &why)) {
        report_error(seen, stub->path, why + ": its resources cannot take the icon and version information");
        return false;
    }
    // From here on the stub is its bytes in memory, and path and size are cleared to say so. The
    // checks that open the stub by its path, check_stub_contents and check_output, must therefore
    // have run before.
    stub->bytes = std::move(rebuilt);
    stub->path.clear();
    stub->path_size = 0;
    return true;
}

// Called back by check_record_names with the index of a name. The index is used directly on the
// records, so names and records must be in the same order while the check runs. The message names
// the host file, which the user can find, not the name in the archive.
void report_name_problem(size_t index, const std::string& problem, void* context)
{
    scan& found = *static_cast<scan*>(context);
    report_error(found.seen, found.contents.records[index].source_path, problem);
}

// Shared by the two progress callbacks through their context pointer. A shown_percent of -1 means
// that no line is on the screen, which write_output also uses to decide whether there is one to
// wipe.
struct progress_line {
    std::string output;
    int shown_percent = -1;
};

// The percentage to show, or -1 when the line already shows it.
int new_percent(progress_line& line, uint64_t done, uint64_t total)
{
    // Multiplied before dividing, as the integer quotient done / total would stay 0 until the end:
    // 1 of 3 gives 33. An empty total counts as finished and avoids a division by zero.
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (percent == line.shown_percent)
        return -1;
    return line.shown_percent = percent;
}

// Redraws one terminal line, and only when the whole percentage has changed. As the division
// rounds down, 100 first appears when written reaches total, so the last call is not suppressed
// and the line is wiped.
void show_progress(uint64_t written, uint64_t total, void* context)
{
    progress_line& line = *static_cast<progress_line*>(context);
    const int percent = new_percent(line, written, total);
    if (percent < 0)
        return;
    fprintf(stderr, "\rmkinstall: writing %s: %3d%% of %.1f MiB", line.output.c_str(), percent,
            static_cast<double>(total) / (1 << 20));
    if (written == total)
        fputs("\r\033[K", stderr);
}

void show_compression(uint64_t compressed, uint64_t total, void* context)
{
    progress_line& line = *static_cast<progress_line*>(context);
    const int percent = new_percent(line, compressed, total);
    if (percent < 0)
        return;
    fprintf(stderr, "\rmkinstall: compressing %.1f MiB: %3d%%", static_cast<double>(total) / (1 << 20), percent);
    if (compressed == total)
        line.shown_percent = -1;  // the writing starts its own line
}

// Writes into a temporary file beside the output, then renames it over the
// output; on any failure the temporary file goes and the output is untouched.
bool write_output(diagnostics& seen, const std::string& output, const installer_stub& stub,
                  const archive_contents& contents, uint64_t* file_size)
{
    // The temporary file lies in the output's own directory because rename cannot cross file
    // systems. Its name starts with a dot: "out/setup.exe" gives
    // "out/.setup.exe.mkinstall-XXXXXX".
    const std::string pattern = joined(directory_of(output), "." + base_name_of(output) + ".mkinstall-XXXXXX");
    // mkstemp writes the final name over the X characters, so it needs an array it may change. The
    // length check comes before strcpy, which has no limit of its own.
    char temporary_output[4096];
    if (pattern.size() >= sizeof temporary_output) {
        report_error(seen, output, "the path is too long");
        return false;
    }
    strcpy(temporary_output, pattern.c_str());
    // The file is created and registered for removal in one stretch with signals held back. A
    // signal falling between the two would otherwise end the run and leave the temporary file
    // behind.
    hold_back_interruptions();
    const int descriptor = mkstemp(temporary_output);
    if (descriptor >= 0)
        remove_if_interrupted(temporary_output, false, nullptr);
    let_interruptions_through();
    if (descriptor < 0) {
        report_error(seen, output, "cannot create a file in " + directory_of(output) + ": " + strerror(errno));
        return false;
    }
    // An installer replaced keeps its mode; a new one is a program.
    struct stat earlier;
    // mkstemp creates the file readable and writable by its owner alone, so the mode has to be set
    // in either case.
    fchmod(descriptor, stat(output.c_str(), &earlier) == 0 ? earlier.st_mode & 07777 : mode_for_new_files(0777));

    FILE* stream = fdopen(descriptor, "wb");
    // The stream writes through this buffer until it is closed, so the buffer must outlive the
    // fclose below.
    std::vector<char> buffer(1 << 20);
    setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    progress_line line{output};
    write_progress progress;
    // Progress is wired up only when stderr is a terminal; in a log the carriage returns and
    // escape sequences would be clutter.
    if (isatty(STDERR_FILENO)) {
        progress.report = show_progress;
        progress.report_compression = show_compression;
        progress.context = &line;
    }
    std::string error;
    bool written = write_installer(stream_sink(stream), stub, contents, progress, &error, file_size);
    // Buffered bytes reach the file only now, and a full disk may show up as late as this. The
    // flush and the close must both succeed before the rename, or a truncated installer could
    // replace a whole one.
    if (written && fflush(stream) != 0) {
        error = output + ": cannot write: " + strerror(errno);
        written = false;
    }
    // The stream is closed in every case, but a failing close sets the error only if there is none
    // yet, so the first cause is the one reported.
    if (fclose(stream) != 0 && written) {
        error = output + ": cannot write: " + strerror(errno);
        written = false;
    }
    // Renaming or removing the file and withdrawing its registration form one step as far as
    // signals are concerned. An interruption comes either before it, with the output untouched, or
    // after it, with the result settled.
    hold_back_interruptions();
    if (written && rename(temporary_output, output.c_str()) != 0) {
        error = output + ": cannot put the installer in place: " + strerror(errno);
        written = false;
    }
    if (!written)
        unlink(temporary_output);
    keep_if_interrupted();
    let_interruptions_through();
    if (!written) {
        if (line.shown_percent >= 0)
            fputs("\r\033[K", stderr);
        report_error(seen, "", error);
    }
    return written;
}

}  // namespace

int pack_installer(const pack_request& request)
{
    diagnostics seen;
    archive_contents contents;

    const bool name_converted = converted_option(seen, "--name", request.product_name, &contents.product_name);
    if (name_converted) {
        if (contents.product_name.empty())
            report_error(seen, "--name", "the product name is empty");
        else if (contents.product_name.size() >= NAME_BUFFER_SIZE)
            report_error(seen, "--name",
                         "the product name is " + std::to_string(contents.product_name.size()) +
                             " bytes; the installer holds at most " + std::to_string(NAME_BUFFER_SIZE - 1));
        else if (std::any_of(contents.product_name.begin(), contents.product_name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            report_error(seen, "--name", "the product name holds a control character");
    }
    check_directory_option(seen, "--target", request.target_directory, &contents.target_directory, NAME_BUFFER_SIZE);
    if (request.has_recreate) {
        contents.recreate_flag = RECREATE_FLAG_PRESENT;
        check_directory_option(seen, "--recreate", request.recreate_directory, &contents.recreate_directory,
                               RECREATE_BUFFER_SIZE);
    }
    std::vector<resource> added;
    if (!request.icon.empty())
        check_icon(seen, request.icon, &added);
    if (!request.product_version.empty())
        check_version(seen, request, &added);
    if (request.register_product)
        check_registration(seen, request, name_converted, &contents);
    installer_stub stub;
    stub.sealed = true;
    if (find_stub(seen, request.stub, &stub))
        check_stub_contents(seen, stub);

    bool output_exists = false, output_is_installer = false;
    struct stat output_status;
    check_output(seen, request.output, stub, request.icon, &output_exists, &output_status, &output_is_installer);
    // Without the options the stub is copied as it is, byte for byte.
    if (!seen.errors && !added.empty())
        add_stub_resources(seen, &stub, added);
    if (seen.errors) {
        report_hidden(seen);
        fprintf(stderr, "mkinstall: nothing written\n");
        return EXIT_FAILED;
    }

    scan found{seen, contents, output_exists, output_status, output_is_installer};
    if (request.sources.empty())
        report_warning(seen, "",
                       "no SRC given: the installer will only empty " + shown_name(contents.target_directory));
    for (const std::string& argument : request.sources) {
        source_argument source;
        if (!parse_source(seen, argument, contents, &source))
            continue;
        const size_t before = contents.records.size();
        scan_directory(found, source.directory, source.destination);
        if (contents.records.size() == before)
            report_warning(seen, source.directory, "holds no file to pack");
    }

    // Sorted before they are checked, so that the messages too come in a
    // stable order; stable, so that names packed twice keep theirs.
    std::stable_sort(contents.records.begin(), contents.records.end(), comes_before);
    std::vector<std::string> names;
    for (const archive_record& record : contents.records)
        names.push_back(record.name);
    check_record_names(names, contents.target_directory,
                       has_recreate_directory(contents.recreate_flag) ? &contents.recreate_directory : nullptr,
                       name_problem_sink{report_name_problem, &found});

    if (needs_code_page(contents))
        stub.code_page = request.code_page;
    if (request.compress) {
        // The branch filter pays for itself on programs and libraries, and
        // costs a few bytes in ten thousand on anything else.
        contents.payload = PAYLOAD_ZSTD_X86;
        contents.compression.level = request.level ? request.level : ZSTD_maxCLevel();
        contents.compression.long_window = true;
        // Always one worker at least: zstd's output with workers is the
        // same for any number of them, and differs from its output without.
        const long processors = sysconf(_SC_NPROCESSORS_ONLN);
        contents.compression.workers = request.workers  ? request.workers
                                       : processors > 1 ? static_cast<unsigned>(processors)
                                                        : 1;
    }
    // A compressed installer's size is known once it is compressed: the
    // rest of it must fit already.
    uint64_t file_size = installer_file_size(stub, contents);
    if (file_size > LARGEST_INSTALLER_SIZE)
        report_error(seen, request.output,
                     "the installer would be " + std::to_string(file_size) + " bytes; the format holds at most " +
                         std::to_string(LARGEST_INSTALLER_SIZE) + " (2 GiB - 1)");
    report_hidden(seen);
    if (seen.errors) {
        fprintf(stderr, "mkinstall: nothing written\n");
        return EXIT_FAILED;
    }

    if (!write_output(seen, request.output, stub, contents, &file_size))
        return EXIT_FAILED;
    printf("%s: %s, %llu bytes\n", request.output.c_str(), file_count(contents.records.size()).c_str(),
           static_cast<unsigned long long>(file_size));
    return EXIT_DONE;
}
