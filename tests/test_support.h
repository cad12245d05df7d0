// Helpers shared by the installer's tests: temporary drive trees, snapshots
// of a directory tree for "nothing changed" checks, and running install-cli.
#pragma once

#include "archive_stdio.h"
#include "archive_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory; the test that
// made it removes it with remove_tree.
struct temp_tree {
    std::string path;
};
temp_tree make_temp_tree();
void remove_tree(const std::string& path);

// Creates a file (and its parent directories) with the given bytes.
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
void make_directories(const std::string& path);

// Every entry below root, by relative path: its kind, mode and contents, so
// that two snapshots compare equal exactly when nothing changed.
std::map<std::string, std::string> snapshot_tree(const std::string& root);
// What lies below root, without modes: files by relative path with their
// contents, directories as "path/" with "", links as "path@" with the target.
std::map<std::string, std::string> files_of_tree(const std::string& root);

// The stub that tests put in front of an archive.
extern const char TEST_STUB[];

// A work directory for running mkinstall: source (src/, not made) to pack,
// stub (stub.exe, TEST_STUB) and output (out/setup.exe, its directory made).
class mkinstall_work_test : public ::testing::Test {
protected:
    temp_tree work;
    std::string source, stub, output;

    void SetUp() override;
    void TearDown() override;
};

// Overwrites the big-endian integer at offset, to damage installer bytes.
void store_archive_integer(std::string& bytes, size_t offset, uint32_t value);

// After bytes of an installer were added or removed behind its header: makes
// the trailer and the header's size copy agree with the new size again. The
// archive starts right after TEST_STUB unless a seal stands between them.
void restamp_installer_sizes(std::string& bytes, size_t archive_start = strlen(TEST_STUB));

// Bytes that look like x86 code to the branch filter (x86_filter.h): calls
// and jumps (E8, E9) to a few functions from everywhere, with other
// instructions between them. call_sites, when given, gets each call's
// position; its field holds the function's address less the position after
// the field, as a near call's does.
std::string code_like_bytes(size_t size, std::vector<size_t>* call_sites = nullptr);
// The addresses code_like_bytes calls.
extern const uint32_t CODE_LIKE_FUNCTIONS[4];

// The bytes as a reader's source, for as long as the value lives.
struct memory_source {
    std::string bytes;
    FILE* stream;
    explicit memory_source(const std::string& data) : bytes(data) { stream = fmemopen(&bytes[0], bytes.size(), "rb"); }
    ~memory_source() { fclose(stream); }
    memory_source(const memory_source&) = delete;
    memory_source& operator=(const memory_source&) = delete;
    archive_source source() const { return stdio_archive_source(stream); }
};

// Writes an installer file for contents into directory; returns its path.
std::string write_test_installer(const std::string& directory, const archive_contents& contents,
                                 const std::string& name = "install.exe");

struct cli_result {
    int exit_status = -1;
    std::string out;  // standard output: the transcript
    std::string err;
};
// Runs a program with the arguments; standard input from stdin_text.
cli_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& stdin_text = "");
// run_program() of install-cli.
cli_result run_install_cli(const std::vector<std::string>& arguments, const std::string& stdin_text = "");

// Authenticode signing as a vendor does it, with a throw-away code-signing
// certificate that openssl makes in a directory of the test's (no key lives
// in the repository) and osslsigncode.
struct signing_identity {
    std::string certificate;
    std::string key;
};
// Fails the test (and returns false) when the certificate cannot be made.
bool make_signing_identity(const std::string& directory, signing_identity* identity);
cli_result sign_file(const signing_identity& identity, const std::string& in, const std::string& out);
// osslsigncode verify, trusting the identity's certificate.
cli_result verify_signature(const signing_identity& identity, const std::string& file);

// Splits a transcript into its lines.
std::vector<std::string> lines_of(const std::string& text);
// Only the prompt lines of a transcript, without the progress lines.
std::vector<std::string> prompt_lines(const std::string& text);
std::vector<std::string> prompts_among(const std::vector<std::string>& lines);

// The installer's logic run in this process on the POSIX platform, so that
// tests can inject faults (platform_faults.h) and watch the state. Drive C of
// work/drives is current; the installer file is written from contents.
// Every prompt, bar and status update is recorded as one line, as install-cli
// prints it but without escapes:
//   prompt 0x1015 "CAPTION" "TEXT" -> retry | bar removal red 25 | status "TEXT"
class installer_run_test : public ::testing::Test {
protected:
    temp_tree work;
    std::string drives;         // the drives directory
    std::string drive;          // drives/C, the current drive
    std::string installer;      // the installer file, outside the drives
    archive_contents contents;  // "Plotter" into \Plotter; no records
    std::vector<std::string> lines;
    std::vector<int> answers;  // the worker's prompts, in order; Cancel once they run out
    // Runs while the worker's prompt number `prompt` (from 0) is up.
    std::function<void(size_t prompt)> during_prompt;

    void SetUp() override;
    void TearDown() override;

    // Starts a run: writes the installer, sets up the platform (clearing any
    // fault) and answers the dialogue Yes and Yes, recording nothing of it.
    void confirm();
    // confirm(), then the checks and the removal list, as WinMain does
    // before its window. Returns what prepare_installation returned.
    bool confirm_and_list();
    // Closes the installer file and releases the list, so that a test can
    // confirm again.
    void finish_run();
    // Ticks as the timer does until the installation has finished or
    // aborted; returns how many ticks that took.
    int tick_until_done();

private:
    bool in_dialogue = false;
    size_t prompt_count = 0;
    static int answer(const char* text, const char* caption, unsigned style, void* context);
};

// The line installer_run_test records for a prompt.
std::string prompt_line(unsigned style, const std::string& caption, const std::string& text, const char* answer);
