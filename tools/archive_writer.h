// Writes installer files: a stub program image, the appended archive and the
// eight-byte trailer. The installer's tests, the end-to-end tests and the
// mkinstall tool all write the format through this one piece of code.
//
// The writer checks sizes, not contents: tests use it to make damaged and
// hostile files on purpose, and mkinstall checks names before calling it.
#pragma once

#include "archive_format.h"
#include "payload.h"
#include "seal.h"

#include "pe_signing.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The whole file, and with it every length, is one of the format's integers.
const uint64_t LARGEST_INSTALLER_SIZE = ARCHIVE_LARGEST_INTEGER;

struct archive_record {
    std::string name;              // drive-relative, backslash-separated, ANSI bytes
    std::string data;              // the file's bytes, when source_path is empty
    std::string source_path = {};  // otherwise a host file, copied in chunks when written,
    uint64_t source_size = 0;      // which must still hold exactly this many bytes then
};

// How a compressed payload is made: zstd's level, its worker threads (0:
// none, compressed on the caller's), and its long-distance window of
// 2^PAYLOAD_WINDOW_LOG_MAX bytes, which the installer's decoder then holds.
struct payload_compression {
    int level = 3;
    unsigned workers = 0;
    bool long_window = false;
};

struct archive_contents {
    std::string product_name;
    std::string target_directory;
    uint32_t recreate_flag = 0;  // has_recreate_directory() tells whether it brings recreate_directory
    std::string recreate_directory;
    std::vector<archive_record> records;
    // PAYLOAD_STORED, or compressed (payload.h): then the names and lengths
    // come first, as an index, and the data follows in one zstd frame. Only
    // a sealed installer can say that its payload is compressed.
    uint32_t payload = PAYLOAD_STORED;
    payload_compression compression;
    // What the installer registers once it has installed everything: the
    // seal records it (version 4), so only a sealed installer carries it.
    product_registration registration;
};

// The program image in front of the archive: bytes in memory, or a host file
// of path_size bytes when path is set. When sealed, a seal block
// (seal.h) follows it, padded so that the whole file's length is a multiple of
// 8, and its checksum is filled in once everything else is written.
struct installer_stub {
    std::string bytes;
    std::string path;
    uint64_t path_size = 0;
    bool sealed = false;
    uint32_t code_page = 0;  // recorded with the seal (version 2) when not 0
};

// A big-endian 32-bit integer, as the installer reads it.
void append_archive_integer(std::string& out, uint32_t value);

// The archive header up to the first record, without the leading file size
// copy (which depends on everything that follows).
std::string archive_header_body(const archive_contents& contents);

uint64_t stub_size(const installer_stub& stub);

// Size of the whole installer file, trailer included, computed without
// reading any data; it may exceed LARGEST_INSTALLER_SIZE. For a compressed
// payload, the frame's size must be given: it is known once compressed.
uint64_t installer_file_size(const installer_stub& stub, const archive_contents& contents, uint64_t frame_size = 0);

// The stub's PE fields that signing rewrites (the seal leaves them out).
// False, with *error, when the stub file cannot be opened.
bool stub_pe_signing_fields(const installer_stub& stub, pe_signing_fields* fields, std::string* error);

// Where the bytes go, and who hears how far the writing has come. A sealed
// installer needs patch: it overwrites bytes already written (the seal's
// checksum) and leaves the sink where it was.
struct byte_sink {
    bool (*write)(const void* data, size_t size, void* context) = nullptr;
    void* context = nullptr;
    bool (*patch)(uint64_t offset, const void* data, size_t size, void* context) = nullptr;
};
// A sink over a C stream opened for writing, which it patches in place.
byte_sink stream_sink(FILE* stream);

struct write_progress {
    void (*report)(uint64_t written, uint64_t total, void* context) = nullptr;
    void* context = nullptr;
    // A compressed payload is compressed before anything is written: how
    // much of the records' data the compressor has taken.
    void (*report_compression)(uint64_t compressed, uint64_t total, void* context) = nullptr;
};

// Streams the installer into sink: stub, seal when asked, archive, trailer. No file is held
// in memory whole; a compressed payload is compressed into a temporary file
// first, as the archive's sizes come before it. On success, *file_size (when
// given) is the installer's size. False, with *error naming the file at fault, when the
// installer would exceed LARGEST_INSTALLER_SIZE, a host file cannot be read
// or no longer has its measured size, or the sink refuses bytes.
bool write_installer(const byte_sink& sink, const installer_stub& stub, const archive_contents& contents,
                     const write_progress& progress, std::string* error, uint64_t* file_size = nullptr);

// The whole installer file in memory, sizes consistent whatever the contents
// (the tests' way of making installers, sound or not); sealed on request
// (and always when compressed or registering), with the code page recorded
// when it is not 0.
std::string build_installer_bytes(const std::string& stub, const archive_contents& contents, bool sealed = false,
                                  uint32_t code_page = 0);

// Writes build_installer_bytes() to path; false on any I/O error.
bool write_installer_file(const std::string& path, const std::string& stub, const archive_contents& contents);
