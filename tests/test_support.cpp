/*
 * Gives the tests scratch trees on disk, snapshots to compare them, child processes with captured
 * output, and fixtures for whole installer runs. Each fixture makes its own tree in SetUp and
 * removes it in TearDown. The in-process runs share one global installer_state and one platform
 * configuration, so confirm sets both afresh before a run and TearDown clears them after it. A run
 * goes from confirm through prepare_installation to install_tick, while the platform's callbacks
 * append what they are told to lines, which a test then compares.
 */
#include "test_support.h"

#include "install_worker.h"
#include "archive.h"
#include "platform_posix.h"
#include "installation_checks.h"
#include "payload_stream.h"
#include "removal_list.h"
#include "startup.h"
#include "state.h"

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
    // An unset and an empty TMPDIR both fall back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/installer-test-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so it needs the string's own writable
    // buffer. ADD_FAILURE marks the test as failed but does not end it, so the caller still gets a
    // path.
    if (!mkdtemp(&pattern[0]))
        ADD_FAILURE() << "mkdtemp failed";
    return temp_tree{pattern};
}

// Removes depth first, because rmdir takes only an empty directory. A path that does not exist is
// no error.
void remove_tree(const std::string& path)
{
    // lstat looks at a link itself, so a link to a directory is unlinked below and what it points
    // to stays untouched.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        // A test may have taken the directory's permissions away; without them an ordinary user
        // could neither list it nor remove its entries.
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

// Makes every prefix that ends before a slash, then the whole path: "/a/b/c" makes /a, /a/b and
// /a/b/c. The search starts at 1 so that a leading slash does not yield an empty name. The results
// of mkdir are ignored, which lets directories that already exist pass.
void make_directories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0777);
    mkdir(path.c_str(), 0777);
}

// The path must contain a slash, since what stands before the last one is made as the parent
// directory.
void write_file(const std::string& path, const std::string& data)
{
    make_directories(path.substr(0, path.rfind('/')));
    FILE* file = fopen(path.c_str(), "wb");
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
    fclose(file);
}

// A file that cannot be opened reads as an empty string, just as an empty file does; a test that
// must tell the two apart needs another check.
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

// Adds what lies below root/relative to the snapshot, calling itself for each directory. Keys are
// relative to root, so snapshots of two different roots can be compared. A directory that cannot
// be opened adds nothing for its contents, though its own entry is there.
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
        // An entry that vanished between readdir and lstat is left out.
        if (lstat(child_path.c_str(), &status) != 0)
            continue;
        // The mask keeps the permission, setuid, setgid and sticky bits; the number is written in
        // decimal, so mode 0644 appears as 420.
        const std::string mode = std::to_string(status.st_mode & 07777);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            // readlink does not end the target with a zero byte, so its length bounds the string;
            // a failure, -1, is recorded as an empty target.
            const ssize_t length = readlink(child_path.c_str(), target, sizeof target);
            (*snapshot)[child] = "link " + std::string(target, length > 0 ? length : 0);
        } else if (S_ISDIR(status.st_mode)) {
            (*snapshot)[child] = "dir " + mode;
            snapshot_into(root, child, snapshot);
        } else if (S_ISREG(status.st_mode)) {
            (*snapshot)[child] = "file " + mode + " " + read_file(child_path);
        } else {
            (*snapshot)[child] = "special " + std::to_string(status.st_mode) + " " + std::to_string(status.st_rdev);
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

// Rewrites a snapshot so that the kind shows in the key's last character and the mode is gone.
std::map<std::string, std::string> files_of_tree(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : snapshot_tree(root)) {
        const std::string& path = entry.first;
        const std::string& what = entry.second;
        // In "file 420 hello" the search from 5 finds the space at 8, so the contents start at 9.
        // Spaces inside the contents do no harm, as only the first one after the mode counts.
        if (what.compare(0, 5, "file ") == 0)
            files[path] = what.substr(what.find(' ', 5) + 1);
        else if (what.compare(0, 4, "dir ") == 0)
            files[path + "/"] = "";
        else
            files[path + "@"] = what.substr(5);
    }
    return files;
}

// Four bytes must exist at offset: they are replaced by four others, so the length and all later
// offsets stay as they were.
void store_archive_integer(std::string& bytes, size_t offset, uint32_t value)
{
    std::string encoded;
    append_archive_integer(encoded, value);
    bytes.replace(offset, 4, encoded);
}

const uint32_t CODE_LIKE_FUNCTIONS[4] = {0x1000, 0x2345, 0x10000, 0x3FFF0};

std::string code_like_bytes(size_t size, std::vector<size_t>* call_sites)
{
    std::string data;
    // The seed is fixed, so the same size gives the same bytes in every run and a failure can be
    // repeated.
    uint32_t state = 12345;
    const auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the upper half is used.
        return state >> 16;
    };
    // One round adds at most 11 bytes of gap and 5 of call, 16 in all, so data never outgrows size
    // and the resize at the end can only add bytes.
    while (data.size() + 16 <= size) {
        // Between the calls, bytes that are neither E8 nor E9.
        for (uint32_t gap = next() % 12; gap > 0; --gap)
            data += static_cast<char>(0x40 + next() % 0x40);
        const uint32_t position = static_cast<uint32_t>(data.size());
        if (call_sites)
            call_sites->push_back(position);
        // The field is relative to the end of the five-byte instruction: a call at 100 to 0x1000
        // (4096) stores 4096 - 105 = 3991. For a function that lies before the call, the unsigned
        // subtraction wraps to the two's complement of the negative distance, as x86 expects.
        const uint32_t relative = CODE_LIKE_FUNCTIONS[next() % 4] - (position + 5);
        data += static_cast<char>(next() % 2 ? 0xE8 : 0xE9);
        for (int shift = 0; shift < 32; shift += 8)
            data += static_cast<char>(relative >> shift);
    }
    // Fills the rest with 0x90, the x86 no-operation.
    data.resize(size, '\x90');
    return data;
}

void restamp_installer_sizes(std::string& bytes, size_t archive_start)
{
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    store_archive_integer(bytes, bytes.size() - 4, size);
    // The trailer's first integer counts the archive without the 8 bytes of the trailer itself:
    // 300 bytes with the archive at 52 give 240.
    store_archive_integer(bytes, bytes.size() - 8, size - 8 - static_cast<uint32_t>(archive_start));
    store_archive_integer(bytes, archive_start, size);
}

// A failed write is recorded as a test failure, and the path is returned all the same.
std::string write_test_installer(const std::string& directory, const archive_contents& contents,
                                 const std::string& name)
{
    const std::string path = directory + "/" + name;
    EXPECT_TRUE(write_installer_file(path, TEST_STUB, contents)) << path;
    return path;
}

bool make_signing_identity(const std::string& directory, signing_identity* identity)
{
    identity->certificate = directory + "/certificate.pem";
    identity->key = directory + "/key.pem";
    // The key is left without a passphrase (-nodes), so that signing never stops to ask for one.
    // The certificate is signed with its own key, which is why verify_signature can name it as the
    // CA file too.
    const cli_result made =
        run_program("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", identity->key,
                                         "-out", identity->certificate, "-days", "2", "-subj",
                                         "/CN=Throw-away test vendor", "-addext", "extendedKeyUsage=codeSigning"});
    EXPECT_EQ(made.exit_status, 0) << "openssl (scripts/deps installs it): " << made.err;
    return made.exit_status == 0;
}

cli_result sign_file(const signing_identity& identity, const std::string& in, const std::string& out)
{
    const cli_result signed_file = run_program("/usr/bin/osslsigncode", {"sign", "-certs", identity.certificate, "-key",
                                                                         identity.key, "-in", in, "-out", out});
    EXPECT_EQ(signed_file.exit_status, 0)
        << "osslsigncode (scripts/deps installs it): " << signed_file.out << signed_file.err;
    return signed_file;
}

// The exit status is handed on unchecked, so a test can also expect a file that does not verify.
cli_result verify_signature(const signing_identity& identity, const std::string& file)
{
    return run_program("/usr/bin/osslsigncode", {"verify", "-CAfile", identity.certificate, "-in", file});
}

cli_result run_install_cli(const std::vector<std::string>& arguments, const std::string& stdin_text)
{
    return run_program(INSTALL_CLI_PATH, arguments, stdin_text);
}

// The child's standard streams are files rather than pipes: it can write any amount without
// blocking while this process only waits for it.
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
    // argv holds pointers into these copies, because posix_spawn takes char* rather than const
    // char*. The copies must not be changed or resized before the spawn.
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
    // posix_spawn does not search PATH, so the program must be given by its path.
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The result then still has its initial exit status of -1, which no program that ran can give.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        remove_tree(io.path);
        return result;
    }
    int status = 0;
    // A signal to this process may interrupt the wait; only another error or the child's end
    // leaves the loop.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as a shell does it: signal 11 gives 139.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    remove_tree(io.path);
    return result;
}

// A newline ends a line rather than separating two: "a\n\nb\n" gives "a", "" and "b", with no
// empty line at the end.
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

std::vector<std::string> prompts_among(const std::vector<std::string>& lines)
{
    std::vector<std::string> prompts;
    for (const std::string& line : lines)
        if (line.compare(0, 7, "prompt ") == 0)
            prompts.push_back(line);
    return prompts;
}

std::vector<std::string> prompt_lines(const std::string& text)
{
    return prompts_among(lines_of(text));
}

std::string prompt_line(unsigned style, const std::string& caption, const std::string& text, const char* answer)
{
    // Room for "0x", up to five digits and the closing zero; the style is padded to four digits,
    // so 0x15 appears as 0x0015.
    char hex[8];
    snprintf(hex, sizeof hex, "0x%04x", style);
    return std::string("prompt ") + hex + " \"" + caption + "\" \"" + text + "\" -> " + answer;
}

static const char* answer_name(int answer)
{
    switch (answer) {
    case ANSWER_OK:
        return "ok";
    case ANSWER_CANCEL:
        return "cancel";
    case ANSWER_RETRY:
        return "retry";
    case ANSWER_YES:
        return "yes";
    case ANSWER_NO:
        return "no";
    }
    return "?";
}

// Static, because the platform takes a plain function pointer; the fixture comes back through
// context.
int installer_run_test::answer(const char* text, const char* caption, unsigned style, void* context)
{
    installer_run_test& test = *static_cast<installer_run_test*>(context);
    // The dialogue's prompts are neither counted nor recorded, so answers[0] belongs to the first
    // prompt after it.
    if (test.in_dialogue)
        return ANSWER_YES;
    const size_t prompt = test.prompt_count++;
    // The hook runs before the answer is looked up, so it may still add or change the answer to
    // this very prompt.
    if (test.during_prompt)
        test.during_prompt(prompt);
    const int given = prompt < test.answers.size() ? test.answers[prompt] : ANSWER_CANCEL;
    test.lines.push_back(prompt_line(style, caption, text, answer_name(given)));
    return given;
}

void installer_run_test::SetUp()
{
    work = make_temp_tree();
    drives = work.path + "/drives";
    drive = drives + "/C";
    installer = work.path + "/install.exe";
    make_directories(drive);
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
}

void installer_run_test::finish_run()
{
    stop_payload_stream();  // a check begun with the dialogue
    close_archive_stream();
    release_removal_list();
}

void installer_run_test::TearDown()
{
    // The run is ended first, while the installer file, the state and the platform's configuration
    // are still there; only then are they cleared and the tree removed.
    finish_run();
    installer_state = installer_state_record{};
    posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
    remove_tree(work.path);
}

// Can be called again after finish_run. The recorded lines and the prompt count start anew, but
// answers is kept, so a second run is given the same answers from the first one on.
void installer_run_test::confirm()
{
    EXPECT_TRUE(write_installer_file(installer, TEST_STUB, contents));
    installer_state = installer_state_record{};
    lines.clear();
    prompt_count = 0;
    posix_platform_callbacks callbacks;
    callbacks.prompt = answer;
    // The lambdas capture nothing, as they must to become plain function pointers; they reach the
    // fixture through context.
    callbacks.bar = [](progress_bar bar, uint32_t colour, int position, void* context) {
        static_cast<installer_run_test*>(context)->lines.push_back(std::string("bar ") +
                                                                   (bar == REMOVAL_BAR ? "removal " : "copy ") +
                                                                   (colour == BAR_NAVY  ? "navy "
                                                                    : colour == BAR_RED ? "red "
                                                                                        : "? ") +
                                                                   std::to_string(position));
    };
    callbacks.status = [](const char* text, void* context) {
        static_cast<installer_run_test*>(context)->lines.push_back(std::string("status \"") + text + "\"");
    };
    callbacks.context = this;
    posix_platform_configure(drives.c_str(), 'C', installer.c_str(), callbacks);
    // Set exactly as long as run_startup runs, so that answer can tell the dialogue's prompts from
    // later ones.
    in_dialogue = true;
    const startup_outcome outcome = run_startup();
    in_dialogue = false;
    ASSERT_EQ(outcome, STARTUP_CONFIRMED);
}

bool installer_run_test::confirm_and_list()
{
    // The ASSERT in confirm ends only confirm, so the fatal failure is looked for here before the
    // installation is prepared on a startup that was not confirmed.
    confirm();
    return !::testing::Test::HasFatalFailure() && prepare_installation();
}

int installer_run_test::tick_until_done()
{
    int ticks = 0;
    // Two ticks do a whole installation; a few more show that nothing loops.
    while (!installer_state.finished_flag && !installer_state.abort_flag && ticks < 10) {
        install_tick();
        ++ticks;
    }
    // A result of 10 can mean that the limit stopped the loop, so a test should look at the
    // state's flags as well as the count.
    return ticks;
}

void mkinstall_work_test::SetUp()
{
    work = make_temp_tree();
    source = work.path + "/src";
    stub = work.path + "/stub.exe";
    output = work.path + "/out/setup.exe";
    write_file(stub, TEST_STUB);
    make_directories(work.path + "/out");
}

void mkinstall_work_test::TearDown()
{
    remove_tree(work.path);
}
