// Writes installer files: a stub program image, the appended archive and the
// eight-byte trailer. The installer's tests, the end-to-end tests and the
// mkinstall tool all write the format through this one piece of code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct archive_record {
    std::string name;  // drive-relative, backslash-separated, ANSI bytes
    std::string data;
};

struct archive_contents {
    std::string product_name;
    std::string target_directory;
    uint32_t recreate_flag = 0;  // exactly 1 brings recreate_directory
    std::string recreate_directory;
    std::vector<archive_record> records;
};

// Big-endian 32-bit integer and counted string, as the installer reads them.
void append_archive_integer(std::string& out, uint32_t value);
void append_archive_string(std::string& out, const std::string& text);
bool write_archive_integer(FILE* out, uint32_t value);
bool write_archive_string(FILE* out, const std::string& text);

// The archive header up to the first record, without the leading file size
// copy (which depends on everything that follows).
std::string archive_header_body(const archive_contents& contents);

// The whole installer file: stub, archive and trailer, sizes consistent.
std::string build_installer_bytes(const std::string& stub, const archive_contents& contents);

// Writes build_installer_bytes() to path; false on any I/O error.
bool write_installer_file(const std::string& path, const std::string& stub,
                          const archive_contents& contents);
