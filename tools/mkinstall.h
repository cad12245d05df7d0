// mkinstall: makes installers from directories on Linux, and lists, verifies
// and unpacks them. The commands share the reporting below and the rules of
// mkinstall_rules.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum {
    EXIT_DONE = 0,
    EXIT_FAILED = 1,  // refused, damaged, or an I/O error
    EXIT_USAGE = 2,
};

struct pack_request {
    std::string output;
    std::string product_name;  // the command line's UTF-8, converted when packed
    std::string target_directory;
    bool has_recreate = false;
    std::string recreate_directory;
    std::string stub;                  // empty: the install.exe built beside mkinstall
    std::vector<std::string> sources;  // SRC or SRC=\DEST
    uint32_t code_page = 1252;         // the names' code page, already set as name_code_page()
    std::string icon;                  // a .ico file; empty: the stub's resources as they are
    std::string product_version;       // X.Y.Z.W; empty: no version information
    bool has_company = false;
    std::string company;            // UTF-8, with product_version
    bool register_product = false;  // registered after a complete installation (seal version 4)
    bool compress = false;          // the records' data as one zstd frame
    unsigned workers = 0;           // zstd's worker threads; 0: one per processor
    int level = 0;                  // zstd's level; 0: the highest
};

int pack_installer(const pack_request& request);
// code_page 0: the names' code page is the one recorded in the installer, or
// Windows-1252 when none is.
int list_installer(const std::string& installer, uint32_t code_page);
int verify_installer(const std::string& installer, uint32_t code_page);
int extract_installer(const std::string& installer, const std::string& directory, uint32_t code_page);

// Messages on standard error, "mkinstall: SUBJECT: TEXT". Each kind is shown
// twenty times at most, so that a wrong argument does not bury the screen;
// the rest are counted and summed up by report_hidden().
struct diagnostics {
    int errors = 0;
    int warnings = 0;
};
void report_error(diagnostics& seen, const std::string& subject, const std::string& text);
void report_warning(diagnostics& seen, const std::string& subject, const std::string& text);
void report_hidden(const diagnostics& seen);

// "1 file", "2 files".
std::string file_count(size_t count);

// A name from an installer as text for a UTF-8 terminal: converted from the
// names' code page, control and bidi characters and bytes without a
// character as \xHH (escaped_utf8).
std::string shown_name(const std::string& ansi);

// The record rules that a name list must keep, checked the way mkinstall
// checks what it packs and --verify checks what it reads: each name's form
// (drive_relative_path_problem), lying below the target or the recreate
// directory, no two names landing on one file, no file where another name
// needs a directory. report() gets the index of the name at fault.
struct name_problem_sink {
    void (*report)(size_t index, const std::string& problem, void* context) = nullptr;
    void* context = nullptr;
};
void check_record_names(const std::vector<std::string>& names, const std::string& target_directory,
                        const std::string* recreate_directory, const name_problem_sink& sink);

// mode with the process's umask applied, as open() would: for files made
// through mkstemp and mkdtemp, which leave others out.
unsigned mode_for_new_files(unsigned mode);

// The checks every directory given to mkinstall must pass, in the order a
// user should hear them: its form, and what the installer itself demands of
// a directory it empties (not a drive root, no drive letter, no "..").
std::string install_directory_problem(const std::string& ansi_directory, size_t buffer_size);

// What keeps the installer's registration of the product (mkinstall
// --register) from working as the installer makes it, or "" when nothing
// does. The entry's key is "NAME (X:)": a registry key's name holds no
// backslash and at most 255 UTF-16 characters, so the product name at most
// 250.
std::string registration_name_problem(const std::string& ansi_product_name);
// The installer keeps its uninstaller in TARGET.uninstall, beside the target;
// a recreate directory that is, holds or lies within it would be emptied
// over it.
std::string uninstaller_folder_problem(const std::string& ansi_target, const std::string& ansi_recreate);
