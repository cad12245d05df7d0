#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char TEST_STUB[] = "MZ test stub: the program image the archive follows\n";

temp_tree make_temp_tree()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/installer-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        ADD_FAILURE() << "mkdtemp failed";
    return temp_tree{pattern};
}

void remove_tree(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* directory = opendir(path.c_str())) {
            while (const dirent* entry = readdir(directory)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    remove_tree(path + "/" + name);
            }
            closedir(directory);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void make_directories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0777);
    mkdir(path.c_str(), 0777);
}

void write_file(const std::string& path, const std::string& data)
{
    make_directories(path.substr(0, path.rfind('/')));
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
    fclose(file);
}

std::string read_file(const std::string& path)
{
    std::string data;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return data;
    char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.append(chunk, count);
    fclose(file);
    return data;
}

static void snapshot_into(const std::string& root, const std::string& relative,
                          std::map<std::string, std::string>* snapshot)
{
    const std::string path = relative.empty() ? root : root + "/" + relative;
    DIR* directory = opendir(path.c_str());
    if (!directory)
        return;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = relative.empty() ? name : relative + "/" + name;
        const std::string child_path = root + "/" + child;
        struct stat status;
        if (lstat(child_path.c_str(), &status) != 0)
            continue;
        const std::string mode = std::to_string(status.st_mode & 07777);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(child_path.c_str(), target, sizeof target);
            (*snapshot)[child] = "link " + std::string(target, length > 0 ? length : 0);
        } else if (S_ISDIR(status.st_mode)) {
            (*snapshot)[child] = "dir " + mode;
            snapshot_into(root, child, snapshot);
        } else {
            (*snapshot)[child] = "file " + mode + " " + read_file(child_path);
        }
    }
    closedir(directory);
}

std::map<std::string, std::string> snapshot_tree(const std::string& root)
{
    std::map<std::string, std::string> snapshot;
    snapshot_into(root, "", &snapshot);
    return snapshot;
}

std::string write_test_installer(const std::string& directory, const archive_contents& contents,
                                 const std::string& name)
{
    const std::string path = directory + "/" + name;
    EXPECT_TRUE(write_installer_file(path, TEST_STUB, contents)) << path;
    return path;
}

cli_result run_install_cli(const std::vector<std::string>& arguments, const std::string& stdin_text)
{
    return run_program(INSTALL_CLI_PATH, arguments, stdin_text);
}

cli_result run_program(const std::string& program_path, const std::vector<std::string>& arguments,
                       const std::string& stdin_text)
{
    cli_result result;
    const temp_tree io = make_temp_tree();
    const std::string in_path = io.path + "/in", out_path = io.path + "/out", err_path = io.path + "/err";
    write_file(in_path, stdin_text);

    std::vector<char*> argv;
    std::string program = program_path;
    argv.push_back(&program[0]);
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        remove_tree(io.path);
        return result;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    remove_tree(io.path);
    return result;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> prompt_lines(const std::string& text)
{
    std::vector<std::string> prompts;
    for (const std::string& line : lines_of(text))
        if (line.compare(0, 7, "prompt ") == 0)
            prompts.push_back(line);
    return prompts;
}
