// Unattended runs: install-cli --command-line, every exit code of the table
// with what it leaves on the drives, the log, a locked entry retried for as
// long as /retry: says (through the fault layer), and the guard against a
// second run while one is held at its confirmation.
#include "install_worker.h"
#include "platform_faults.h"
#include "state.h"
#include "test_support.h"
#include "prompts.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tree = std::map<std::string, std::string>;

// A text shorter than the prefix is no match, since compare then sees unequal lengths; an empty
// prefix matches any text.
bool has_prefix(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The log's lines without their time, which must be ISO 8601 with an offset.
std::vector<std::string> log_entries(const std::string& log)
{
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
        // EXPECT_NE records the failure but does not stop, so the loop must be left here: npos + 2
        // wraps to 1, and the scan would start over from the second byte.
        if (end == std::string::npos)
            break;
        const std::string line = log.substr(start, end - start);
        start = end + 2;
        // A line that begins with a tab continues the entry above it and is joined to it with
        // "\n", which is how the tests spell boxes of several lines. The text passed in must
        // therefore begin with a timed line, or there is no entry to append to.
        if (!line.empty() && line[0] == '\t') {
            entries.back() += "\n" + line.substr(1);
            continue;
        }
        // 2026-12-17T23:30:05+01:00
        EXPECT_GT(line.size(), 26u) << line;
        // Date, 'T', time and offset take 25 characters, 0 to 24, and the space after them is at
        // 25, so the entry itself starts at 26. Index 19 holds the offset's sign, which may be '+'
        // or '-' depending on where the test runs.
        EXPECT_TRUE(line[4] == '-' && line[10] == 'T' && line[19] != ' ' && line[22] == ':' && line[25] == ' ') << line;
        entries.push_back(line.substr(26));
    }
    return entries;
}

// Matches by prefix and ignores position, so the order of entries is tested only where a caller
// looks at the first or last one itself.
bool has_entry(const std::vector<std::string>& entries, const std::string& prefix)
{
    for (const std::string& entry : entries)
        if (has_prefix(entry, prefix))
            return true;
    return false;
}

// The members are public because the table's prepare functions reach them through a reference to
// this class, which protected access would not allow from the derived class that TEST_F makes.
class install_cli_command_line_test : public ::testing::Test {
public:
    temp_tree work;
    std::string drives;
    archive_contents contents;
    std::string log;

    void SetUp() override
    {
        work = make_temp_tree();
        reset();
    }
    // Fresh drives, C: current and an earlier installation on D:.
    void reset()
    {
        // The tree is emptied and rebuilt under the same path. The table's command lines are put
        // together before its first reset and contain that path, so a new directory for each case
        // would leave them pointing at the old one.
        remove_tree(work.path);
        make_directories(work.path);
        drives = work.path + "/drives";
        make_directories(drives + "/C");
        make_directories(drives + "/D");
        // Gives an installation something to remove, so that a run that wrongly goes ahead shows
        // up as a missing file.
        write_file(drives + "/D/Plotter/old.txt", "old");
        contents = archive_contents{};
        contents.product_name = "Plotter";
        contents.target_directory = "\\Plotter";
        contents.records = {{"\\Plotter\\plot.exe", "MZ new"}};
        log = work.path + "/setup.log";
    }
    void TearDown() override { remove_tree(work.path); }

    cli_result run(const std::string& command_line, const std::string& answers = "")
    {
        // The installer is written anew for each run, so a test changes what is installed by
        // changing contents before it calls run.
        const std::string installer = write_test_installer(work.path, contents);
        // --command-line is passed even when its value is empty; the closing "exit code" line that
        // last_line reads belongs to runs given this option.
        std::vector<std::string> arguments = {"--drives", drives, "--current", "C", "--command-line", command_line};
        if (!answers.empty())
            arguments.insert(arguments.end(), {"--answers", answers});
        arguments.push_back(installer);
        return run_install_cli(arguments);
    }
};

tree without_entry(tree snapshot, const std::string& path)
{
    // Erasing a path that is not there does nothing, so the table can apply this to cases that
    // leave no log on the drive as well.
    snapshot.erase(path);
    return snapshot;
}

// The last line of a run with --command-line.
std::string last_line(const std::string& out)
{
    const std::vector<std::string> lines = lines_of(out);
    return lines.empty() ? "" : lines.back();
}

// One row of the table. The code is what the run reports in its last line, the status what the
// install-cli process exits with, and many codes share a status: 1619, 1620 and 1623 all go with
// 3, while 15, 1603 and 1622 go with 1.
struct outcome_case {
    const char* name;
    // Prepares the drives; returns the installer to run ("": the default).
    std::function<std::string(install_cli_command_line_test&)> prepare;
    std::string command_line;
    int code;
    int status;          // install-cli's own
    bool drive_changed;  // D: holds the archive's files then, as installed
};

TEST_F(install_cli_command_line_test, each_code_of_the_table_and_what_it_leaves_on_the_drives)
{
    // Ends in a space so that further switches can be appended. The log lies beside the drives,
    // not on them, so it never shows in their snapshots.
    const std::string q = "/quiet /log:" + log + " ";
    const outcome_case cases[] = {
        {"installed", nullptr, q + "/drive:D", 0, 0, true},
        {"passive", nullptr, "/passive /drive=d:", 0, 0, true},
        {"cannot read itself",
         [](install_cli_command_line_test& t) {
             // A directory at the installer's path cannot be read as a file even by root, whom
             // permission bits would not stop.
             make_directories(t.work.path + "/setup.exe");
             return t.work.path + "/setup.exe";
         },
         q + "/drive:D", 1619, 3, false},
        {"damaged",
         [](install_cli_command_line_test& t) {
             std::string bytes = build_installer_bytes(TEST_STUB, t.contents);
             // Flipping one bit changes the byte whatever its value was, so the damage does not
             // depend on the size of the archive.
             bytes[bytes.size() - 1] ^= 1;  // the trailer's size field
             write_file(t.work.path + "/damaged.exe", bytes);
             return t.work.path + "/damaged.exe";
         },
         q + "/drive:D", 1620, 3, false},
        {"another code page",
         [](install_cli_command_line_test& t) {
             // The run below passes no --codepage, so an installer built for 932 has to be turned
             // away.
             const std::string path = t.work.path + "/setup-932.exe";
             write_file(path, build_installer_bytes(TEST_STUB, t.contents, true, 932));
             return path;
         },
         q + "/drive:D", 1623, 3, false},
        {"absent drive", nullptr, q + "/drive:Q", 15, 1, false},
        {"drive not ready",
         [](install_cli_command_line_test& t) {
             // The entry E exists but is a file where a drive needs a directory; the run must end
             // with 15, just as for Q, which has no entry at all.
             write_file(t.drives + "/E", "not a directory");
             return std::string();
         },
         q + "/drive:E", 15, 1, false},
        {"invalid, quiet", nullptr, q + "/bogus", 1639, 2, false},
        {"log where the installation empties", nullptr, "/quiet /drive:D /log:D:\\Plotter\\setup.log", 1622, 1, false},
        // Reached through a link to the target directory, the log's path
        // lies elsewhere; the file is one the removal list holds.
        {"log by identity",
         [](install_cli_command_line_test& t) {
             EXPECT_EQ(symlink((t.drives + "/D/Plotter").c_str(), (t.work.path + "/via").c_str()), 0);
             return std::string();
         },
         "/quiet /drive:D /log:" + work.path + "/via/setup.log", 1622, 1, false},
        {"log that cannot be opened", nullptr, "/quiet /drive:D /log:/nonexistent-directory/setup.log", 1622, 1, false},
        {"running installer inside",
         [](install_cli_command_line_test& t) { return write_test_installer(t.drives + "/D/Plotter", t.contents); },
         q + "/drive:D", 1603, 1, false},
        {"usage", nullptr, "/quiet /?", 0, 0, false},
    };
    for (const outcome_case& test : cases) {
        SCOPED_TRACE(test.name);
        reset();
        // An empty prepare function tests false. Preparing comes before the snapshot, so whatever
        // it puts on the drives, such as the installer inside D:\Plotter, counts as already there.
        std::string installer = test.prepare ? test.prepare(*this) : "";
        if (installer.empty())
            installer = write_test_installer(work.path, contents);
        const tree before = snapshot_tree(drives);
        const cli_result result =
            run_install_cli({"--drives", drives, "--current", "C", "--command-line", test.command_line, installer});
        EXPECT_EQ(last_line(result.out), "exit code " + std::to_string(test.code)) << result.out << result.err;
        EXPECT_EQ(result.exit_status, test.status);
        EXPECT_TRUE(prompt_lines(result.out).empty()) << result.out;
        // The comparison is of the whole drive, so old.txt must be gone as well as plot.exe
        // written.
        if (test.drive_changed)
            EXPECT_EQ(files_of_tree(drives + "/D"), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ new"}}));
        else
            // The log is made as the command line is read, before the drive
            // is known: in the target, it is the one file that stays.
            EXPECT_EQ(without_entry(snapshot_tree(drives), "D/Plotter/setup.log"), before);
    }
}

TEST_F(install_cli_command_line_test, quiet_prints_no_progress_and_passive_does)
{
    const cli_result quiet = run("/quiet /drive:D");
    // The whole output is compared, so any status, bar or prompt line would fail the test.
    EXPECT_EQ(quiet.out, "exit code 0\n");
    // The quiet run removed this file; it is put back so that the passive run starts with an old
    // entry to remove too.
    write_file(drives + "/D/Plotter/old.txt", "old");
    const cli_result passive = run("/passive /drive:D");
    EXPECT_NE(passive.out.find("status \"Plotter has been successfully installed."), std::string::npos);
    EXPECT_TRUE(prompt_lines(passive.out).empty());
    EXPECT_EQ(last_line(passive.out), "exit code 0");
}

TEST_F(install_cli_command_line_test, an_interactive_run_keeps_status_0_except_after_a_command_line_or_log_notice)
{
    // Cancelled: 0, as always.
    cli_result result = run("", "cancel");
    EXPECT_EQ(last_line(result.out), "exit code 0");
    EXPECT_EQ(prompt_lines(result.out).size(), 1u);
    // An invalid command line: its notice, then 1639.
    result = run("/quiett", "ok");
    const std::vector<std::string> prompts = prompt_lines(result.out);
    // An assertion that ends the test, because the lines below index prompts[0].
    ASSERT_EQ(prompts.size(), 1u);
    // The transcript escapes line breaks, which keeps a box on one line: "\\n" here is a backslash
    // and an n.
    EXPECT_TRUE(has_prefix(prompts[0],
                           "prompt 0x1010 \"\" \"INVALID COMMAND LINE  /quiett\\nunknown switch. "
                           "Nothing has been changed.\\n\\nUsage: "))
        << prompts[0];
    EXPECT_EQ(last_line(result.out), "exit code 1639");
    EXPECT_EQ(result.exit_status, 2);
    // A log that cannot be opened: its notice, then 1622.
    result = run("/log:/nonexistent-directory/x.log", "ok");
    ASSERT_EQ(prompt_lines(result.out).size(), 1u);
    EXPECT_NE(prompt_lines(result.out)[0].find("CANNOT OPEN THE LOG  /nonexistent-directory/x.log"), std::string::npos);
    EXPECT_EQ(last_line(result.out), "exit code 1622");
}

TEST_F(install_cli_command_line_test, the_log_tells_every_decision_in_utf8_with_crlf_and_is_appended_to)
{
    // The archive holds é as the single byte E9; in the log the same letter must appear as the two
    // bytes C3 A9.
    contents.product_name = "Plott\xE9r";  // Windows-1252
    write_file(log, "earlier run\r\n");
    const cli_result result = run("/quiet /drive:D /log:" + log);
    EXPECT_EQ(last_line(result.out), "exit code 0");
    const std::string text = read_file(log);
    ASSERT_TRUE(has_prefix(text, "earlier run\r\n"));
    // "earlier run\r\n" is 11 + 2 = 13 bytes. It has to be cut off because log_entries expects a
    // time at the start of a line.
    const std::vector<std::string> entries = log_entries(text.substr(13));
    EXPECT_TRUE(has_entry(entries, "start: installer ")) << text;
    // The has_entry test comes first so that entries[0] is read only when there is an entry.
    EXPECT_TRUE(has_entry(entries, "start: installer ") &&
                entries[0].find(", quiet, command line: install-cli "
                                "/quiet /drive:D /log:") != std::string::npos)
        << entries[0];
    EXPECT_TRUE(has_entry(entries, "product: Plott\xC3\xA9r, into \\Plotter")) << text;
    // With /drive:D the run still passes the box for the current drive, answers it No, and then
    // comes to D:.
    EXPECT_TRUE(has_entry(entries, "box: Install Plott\xC3\xA9r in current drive C: ?")) << text;
    EXPECT_TRUE(has_entry(entries, "box: Install Plott\xC3\xA9r in drive D: ?")) << text;
    EXPECT_TRUE(has_entry(entries, "answer: No (unattended)")) << text;
    // A box of several lines: the further ones tab-indented.
    EXPECT_NE(text.find("box: Be sure that Plott\xC3\xA9r is not running. This procedure will :\r\n\t\r\n\t* Remove "
                        "contains of  \"D:\\Plotter\""),
              std::string::npos)
        << text;
    // One file removed, old.txt, and one written, plot.exe; the target directory itself is not
    // counted.
    EXPECT_TRUE(has_entry(entries, "removed 1, left 0, written 1")) << text;
    EXPECT_EQ(entries.back(), "end: installed, exit code 0");
}

TEST_F(install_cli_command_line_test, a_log_where_the_installation_empties_is_named_in_its_refusal)
{
    // The path is typed in another case than the directory has on the host, yet it must be
    // recognised as lying in the target. The notice shows it as typed except for the drive letter.
    const cli_result result = run("/quiet /drive:D /log:d:\\plotter\\setup.log");
    EXPECT_EQ(last_line(result.out), "exit code 1622");
    // The refusal is read from the very file it refuses, which was already open when the target
    // became known.
    const std::vector<std::string> entries = log_entries(read_file(drives + "/D/Plotter/setup.log"));
    EXPECT_TRUE(has_entry(entries,
                          "box: CANNOT WRITE THE LOG IN  D:\\plotter\\setup.log\nIt lies in a directory "
                          "this installation empties. Nothing has been changed."))
        << read_file(drives + "/D/Plotter/setup.log");
    EXPECT_EQ(files_of_tree(drives + "/D/Plotter").count("old.txt"), 1u);
}

// A link in a folder on the log's way would turn the log into an elevated
// append to whatever file it leads to, and a folder another user may
// change is theirs to turn so: the folders are opened as themselves and
// judged, and such a way ends the run 1622 before anything is written,
// through the link, in the folder or on the drives.
TEST_F(install_cli_command_line_test, a_log_whose_folder_on_the_way_is_a_link_ends_1622_with_nothing_written_through_it)
{
    const std::string elsewhere = work.path + "/elsewhere";
    make_directories(elsewhere + "/deeper");
    ASSERT_EQ(symlink(elsewhere.c_str(), (drives + "/C/Logs").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (work.path + "/logs").c_str()), 0);
    // Folders others may write in, without the sticky bit that keeps them
    // to their own entries: on a drive, above the log's folder, on the host.
    make_directories(drives + "/C/Open/Logs");
    chmod((drives + "/C/Open").c_str(), 0777);
    const std::string open = work.path + "/open";
    make_directories(open);
    chmod(open.c_str(), 0777);
    const std::string installer = write_test_installer(work.path, contents);
    const struct {
        std::string log;
        std::string watched;  // where nothing may be written
        tree left;
    } cases[] = {
        {"C:\\Logs\\setup.log", elsewhere, {{"deeper/", ""}}},
        {"C:\\Logs\\deeper\\setup.log", elsewhere, {{"deeper/", ""}}},
        {work.path + "/logs/setup.log", elsewhere, {{"deeper/", ""}}},
        {"C:\\Open\\setup.log", drives + "/C/Open", {{"Logs/", ""}}},
        {"C:\\Open\\Logs\\setup.log", drives + "/C/Open", {{"Logs/", ""}}},
        {open + "/setup.log", open, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.log);
        const tree before = snapshot_tree(drives);
        const cli_result result = run_install_cli(
            {"--drives", drives, "--current", "C", "--command-line", "/quiet /drive:D /log:" + test.log, installer});
        EXPECT_EQ(last_line(result.out), "exit code 1622");
        EXPECT_EQ(snapshot_tree(drives), before);
        EXPECT_EQ(files_of_tree(test.watched), test.left);
    }
    // A folder like /tmp, where each may change only their own entries, is
    // no way to turn the log.
    const std::string sticky = work.path + "/sticky";
    make_directories(sticky);
    chmod(sticky.c_str(), 01777);
    const cli_result accepted = run_install_cli({"--drives", drives, "--current", "C", "--command-line",
                                                 "/quiet /drive:D /log:" + sticky + "/setup.log", installer});
    EXPECT_EQ(last_line(accepted.out), "exit code 0") << accepted.out;
}

// A run held at its confirmation (its answers from a pipe) holds the lock
// of its target: a second run, quiet, ends 1618; an interactive one shows
// its notice and ends 0; neither changes anything.
TEST_F(install_cli_command_line_test, a_second_run_over_the_same_directory_is_refused_while_one_is_held)
{
    write_file(drives + "/C/Plotter/old.txt", "old");
    const std::string installer = write_test_installer(work.path, contents);
    // One pipe carries the answers to the held run, the other brings back its transcript, so the
    // test decides how long that run waits.
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t held = fork();
    ASSERT_GE(held, 0);
    if (held == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        // Without this the child would hold a write end of its own input and could not see end of
        // file when the test closes its end.
        close(input[1]);
        close(output[0]);
        // No --answers here, so the answers are read from standard input, the pipe.
        execl(INSTALL_CLI_PATH, INSTALL_CLI_PATH, "--drives", drives.c_str(), "--current", "C", installer.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. Returning instead would let the copy of the test process
        // run on, TearDown included, and delete the tree under the real one.
        _exit(127);
    }
    close(input[0]);
    // While the test held this write end, read would block for ever if the child died; closed,
    // read returns 0 and the assertion in the loop reports it.
    close(output[1]);
    // Yes to the drive: its line printed, it waits at the confirmation.
    ASSERT_EQ(write(input[1], "yes\n", 4), 4);
    std::string seen;
    char buffer[256];
    // A read may bring part of a line or several lines, so the pieces are gathered until the echo
    // of the answer is complete.
    while (seen.find("-> yes\n") == std::string::npos) {
        const ssize_t count = read(output[0], buffer, sizeof buffer);
        ASSERT_GT(count, 0) << seen;
        seen.append(buffer, static_cast<size_t>(count));
    }
    // Taken while the first run waits, so anything it may have made by then is part of the state
    // the refused runs must leave alone.
    const tree before = snapshot_tree(drives);

    // With no /drive the run goes for the current drive C:, the same target as the held run.
    cli_result quiet =
        run_install_cli({"--drives", drives, "--current", "C", "--command-line", "/quiet /log:" + log, installer});
    EXPECT_EQ(quiet.out, "exit code 1618\n");
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_TRUE(has_entry(log_entries(read_file(log)),
                          "box: ANOTHER INSTALLATION OF Plotter IS RUNNING\nWait for it to end, then start this one "
                          "again. Nothing has been changed."));
    cli_result interactive = run_install_cli({"--drives", drives, "--current", "C", "--answers", "ok", installer});
    EXPECT_EQ(interactive.out,
              "prompt 0x1010 \"Plotter installation\" \"ANOTHER INSTALLATION OF Plotter IS "
              "RUNNING\\nWait for it to end, then start this one again. Nothing has been "
              "changed.\\n\" -> ok\n");
    EXPECT_EQ(interactive.exit_status, 1);
    EXPECT_EQ(snapshot_tree(drives), before);

    // No to the held run's confirmation: it ends, and the lock with it.
    ASSERT_EQ(write(input[1], "no\n", 3), 3);
    close(input[1]);
    int status = 0;
    // Waiting for the process to end, not just for its output, ensures its lock is gone before the
    // next run starts.
    waitpid(held, &status, 0);
    // Closed only after the held run has ended: if it wrote its last line to a pipe without a
    // reader, SIGPIPE could kill it and there would be no exit status to check.
    close(output[0]);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The same installer and target as the refused quiet run; success now shows that the held run
    // was the reason for the refusal.
    quiet = run_install_cli({"--drives", drives, "--current", "C", "--command-line", "/quiet", installer});
    EXPECT_EQ(quiet.out, "exit code 0\n");
}

// A lock name someone else made first, as a link or a directory, exists and
// cannot be this run's: busy (1618), nothing deleted, never a run without
// the lock.
TEST_F(install_cli_command_line_test, a_lock_name_made_first_by_another_is_busy)
{
    write_file(drives + "/C/Plotter/old.txt", "old");
    const std::string installer = write_test_installer(work.path, contents);
    const char* temporary = getenv("TMPDIR");
    const std::string directory = temporary && temporary[0] == '/' ? temporary : "/tmp";
    struct stat drives_status;
    ASSERT_EQ(stat(drives.c_str(), &drives_status), 0);
    char prefix[128];
    snprintf(prefix, sizeof prefix, "install-cli-%u-%llx-%llx-", static_cast<unsigned>(geteuid()),
             static_cast<unsigned long long>(drives_status.st_dev),
             static_cast<unsigned long long>(drives_status.st_ino));
    // The first run leaves its lock file; its name is the one to take.
    // Files of earlier drives directories that had this inode go first.
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            std::filesystem::remove_all(entry.path());
    cli_result first = run_install_cli({"--drives", drives, "--current", "C", "--command-line", "/quiet", installer});
    ASSERT_EQ(first.out, "exit code 0\n");
    std::string lock;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            lock = entry.path().string();
    ASSERT_FALSE(lock.empty());
    write_file(drives + "/C/Plotter/old.txt", "old");
    for (const char* squatter : {"link", "directory"}) {
        SCOPED_TRACE(squatter);
        std::filesystem::remove_all(lock);
        if (std::string(squatter) == "link")
            ASSERT_EQ(symlink((work.path + "/elsewhere").c_str(), lock.c_str()), 0);
        else
            ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
        const tree before = snapshot_tree(drives);
        const cli_result busy =
            run_install_cli({"--drives", drives, "--current", "C", "--command-line", "/quiet", installer});
        EXPECT_EQ(busy.out, "exit code 1618\n");
        EXPECT_EQ(snapshot_tree(drives), before);
    }
    std::filesystem::remove_all(lock);
}

// The logic in this process over the fault layer, as install.exe runs it.
class unattended_run_test : public installer_run_test {
protected:
    // Call this after setting contents, which it writes into the installer, and before injecting
    // faults or setting free space for the run.
    void configure()
    {
        ASSERT_TRUE(write_installer_file(installer, TEST_STUB, contents));
        // The state is global and outlives a run. A finished or abort flag left from the one
        // before would end the loop in run before its first tick.
        installer_state = installer_state_record{};
        posix_platform_configure(drives.c_str(), 'C', installer.c_str(), posix_platform_callbacks{});
    }
    int run(const std::string& arguments)
    {
        // The first word stands for the program's name, as in a Windows command line; the switches
        // follow it.
        const std::string line = "setup.exe " + arguments;
        return run_installer_from_command_line(
            line.c_str(), nullptr,
            [](void*) {
                // Stands in for the window's timer: it ticks the installation until it finishes or
                // aborts. Nothing else ends this loop.
                while (!installer_state.finished_flag && !installer_state.abort_flag)
                    install_tick();
            },
            nullptr);
    }
};

TEST_F(unattended_run_test, a_locked_entry_is_retried_while_retry_lasts_then_the_run_ends_1603)
{
    write_file(drive + "/Plotter/a.txt", "old");
    write_file(drive + "/Plotter/locked.dll", "old");
    contents.records = {{"\\Plotter\\a.txt", "new"}};
    const std::string log = work.path + "/setup.log";

    // Released in time: the third attempt succeeds.
    configure();
    // Two deletions fail and the third goes through. The two waits between them take 2 x 500 ms =
    // 1 s, within the 2 s that /retry:2 allows.
    posix_platform_inject_fault(OPERATION_DELETE_FILE, "\\Plotter\\locked.dll", 2);
    EXPECT_EQ(run("/quiet /retry:2 /log:" + log), 0);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/a.txt", "new"}}));

    // Held: retried every 500 ms for 1 s, then Cancel; what was deleted
    // stays deleted, the rest stays, and the log says so.
    finish_run();
    write_file(drive + "/Plotter/locked.dll", "old");
    write_file(drive + "/Plotter/z.txt", "old");
    // Runs append to the log, so without emptying it the two retries of the first run would be
    // counted below as well, giving 4.
    write_file(log, "");
    configure();
    posix_platform_inject_fault(OPERATION_DELETE_FILE, "\\Plotter\\locked.dll", FAIL_ALWAYS);
    EXPECT_EQ(run("/passive /retry:1 /log:" + log), EXIT_INSTALL_FAILURE);
    EXPECT_TRUE(files_of_tree(drive).count("Plotter/locked.dll"));
    const std::vector<std::string> entries = log_entries(read_file(log));
    int retries = 0, waits = 0;
    for (const std::string& entry : entries) {
        // A comparison adds 1 when true and 0 when false.
        retries += entry == "answer: Retry (unattended)";
        waits += has_prefix(entry, "waited 500 ms");
    }
    // /retry:1 allows 1000 ms, which is two waits of 500 ms, with one retry after each; the next
    // failure is answered Cancel.
    EXPECT_EQ(retries, 2);
    EXPECT_EQ(waits, 2);
    EXPECT_TRUE(has_entry(entries, "box: CANNOT REMOVE FILE  C:\\Plotter\\locked.dll"));
    EXPECT_TRUE(has_entry(entries, "answer: Cancel (unattended)"));
    // The summary of removals is written for a run that was cancelled too; its numbers are left
    // open here.
    EXPECT_TRUE(has_entry(entries, "removed ")) << read_file(log);
    EXPECT_TRUE(has_prefix(entries.back(), "end: ") && entries.back().find("exit code 1603") != std::string::npos)
        << entries.back();
}

// A product in use is found before the first deletion: /retry: covers the
// check, and a run that gives up ends 1618, which deployment tools retry
// later, with the drive as it was and the log naming each held entry.
TEST_F(unattended_run_test, an_entry_in_use_past_retry_ends_1618_with_nothing_deleted)
{
    write_file(drive + "/Plotter/a.txt", "old");
    write_file(drive + "/Plotter/bin/plot.exe", "old");
    write_file(drive + "/Plotter/z.txt", "old");
    contents.records = {{"\\Plotter\\a.txt", "new"}};
    const std::string log = work.path + "/setup.log";
    const tree before = snapshot_tree(drives);

    configure();
    posix_platform_inject_fault(OPERATION_HOLD_ENTRY, "\\Plotter\\bin\\plot.exe", FAIL_ALWAYS);
    posix_platform_inject_fault(OPERATION_HOLD_ENTRY, "\\Plotter\\z.txt", FAIL_ALWAYS);
    posix_platform_set_holder("plot.exe (process 4242)");
    EXPECT_EQ(run("/quiet /retry:1 /log:" + log), EXIT_PRODUCT_IN_USE);
    EXPECT_EQ(snapshot_tree(drives), before);
    std::vector<std::string> entries = log_entries(read_file(log));
    EXPECT_TRUE(has_entry(entries, "in use: C:\\Plotter\\bin\\plot.exe, by plot.exe (process 4242)"));
    EXPECT_TRUE(has_entry(entries, "in use: C:\\Plotter\\z.txt, by plot.exe (process 4242)"));
    EXPECT_TRUE(has_entry(entries, "answer: Retry (unattended)"));
    EXPECT_FALSE(has_entry(entries, "removed "));
    EXPECT_TRUE(has_prefix(entries.back(), "end: ") && entries.back().find("exit code 1618") != std::string::npos)
        << entries.back();

    // Let go in time: the third look finds nothing held.
    finish_run();
    write_file(log, "");
    configure();
    posix_platform_inject_fault(OPERATION_HOLD_ENTRY, "\\Plotter\\bin\\plot.exe", 2);
    EXPECT_EQ(run("/quiet /retry:2 /log:" + log), 0);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/a.txt", "new"}}));
    entries = log_entries(read_file(log));
    EXPECT_TRUE(has_entry(entries, "in use: C:\\Plotter\\bin\\plot.exe"));
}

// A mended target is one more entry to find deletable: held, the run ends
// 1618 with nothing deleted, as for any entry in use.
TEST_F(unattended_run_test, a_mended_target_held_by_another_program_ends_1618_unchanged)
{
    write_file(drive + "/Plotter/old.txt", "old");
    contents.records = {{"\\Plotter\\a.txt", "new"}};
    const tree before = snapshot_tree(drives);
    configure();
    posix_platform_mend("\\Plotter");
    posix_platform_inject_fault(OPERATION_HOLD_ENTRY, "\\Plotter", FAIL_ALWAYS);
    EXPECT_EQ(run("/quiet /retry:1"), EXIT_PRODUCT_IN_USE);
    EXPECT_EQ(snapshot_tree(drives), before);
}

TEST_F(unattended_run_test, too_little_room_ends_112_and_any_other_refusal_before_the_first_deletion_1603)
{
    write_file(drive + "/Plotter/old.txt", "old");
    contents.records = {{"\\Plotter\\big.bin", std::string(100000, 'x')}};
    // One snapshot serves both runs, since neither may change anything.
    const tree before = snapshot_tree(drives);
    configure();
    // 4096 bytes free against a record of 100000: the shortage has to be found before old.txt is
    // deleted.
    posix_platform_set_free_space(4096, 4096);
    EXPECT_EQ(run("/quiet"), EXIT_DISK_FULL);
    EXPECT_EQ(snapshot_tree(drives), before);

    finish_run();
    configure();
    // What is to be removed cannot be listed, so the run must give up with the general failure
    // code while the old installation is still whole.
    posix_platform_inject_fault(OPERATION_LIST_DIRECTORY, "", FAIL_ALWAYS);
    EXPECT_EQ(run("/quiet"), EXIT_INSTALL_FAILURE);
    EXPECT_EQ(snapshot_tree(drives), before);
}

}  // namespace
