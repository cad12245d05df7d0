// Helpers shared by the installer's tests: temporary drive trees, snapshots
// of a directory tree for "nothing changed" checks, and running install-cli.
#pragma once

#include "archive_writer.h"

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

// The stub that tests put in front of an archive.
extern const char TEST_STUB[];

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

// Splits a transcript into its lines.
std::vector<std::string> lines_of(const std::string& text);
// Only the prompt lines of a transcript, without the progress lines.
std::vector<std::string> prompt_lines(const std::string& text);
