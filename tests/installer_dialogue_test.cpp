// The start-up dialogue, through install-cli transcripts: the drive prompts
// and their cycle, the confirmation, cancellations and refused files. After
// every run that does not go on to install, the drives are unchanged.
#include "archive_cases.h"
#include "archive.h"
#include "platform_posix.h"
#include "startup.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Each test builds a host directory tree that stands for the drives, writes an installer file
// beside it and takes the start-up dialogue through one set of answers. Most of the work goes
// through install-cli, whose transcript and exit status are compared with prompts composed by the
// helpers below. Two tests instead call run_startup in this process with a prompt callback, to
// reach answers and start conditions that they set directly. Those two must reset installer_state,
// configure the platform, run, and then close the archive stream, in that order.
const std::string CAPTION = "Plotter installation";
// The text is in the transcript's escaped form, hence the double escaping: a line break in the box
// is a backslash and an n here, and the path's single backslash appears as two. The answer is left
// off, so a test appends " -> yes" or " -> no".
const std::string CONFIRMATION_C =
    "prompt 0x1024 \"Plotter installation\" \"Be sure that Plotter is not running. This procedure will :\\n\\n"
    "* Remove contains of  \\\"C:\\\\Plotter\\\"\\n* Install software in     \\\"C:\\\\Plotter\\\"\\n\\n"
    "Do you want to continue ?\"";

// Wording for a drive other than the current one; current_drive_prompt differs only by the word
// "current", which is how the tests tell the two questions apart. The leading std::string makes +
// append the letter, where a bare literal plus a char would be pointer arithmetic.
std::string drive_prompt(char letter, const char* answer)
{
    return std::string("prompt 0x1023 \"Plotter installation\" \"Install Plotter in drive ") + letter + ": ?\\n\" -> " +
           answer;
}

std::string current_drive_prompt(char letter, const char* answer)
{
    return std::string("prompt 0x1023 \"Plotter installation\" \"Install Plotter in current drive ") + letter +
           ": ?\\n\" -> " + answer;
}

class dialogue_test : public ::testing::Test {
protected:
    // Holds the drives and the installer file alike, so a snapshot of work.path also notices a
    // change to the installer.
    temp_tree work;
    std::string drives;
    std::string installer;
    // Kept after SetUp so that a test can alter one field and write the installer again; the
    // change has no effect on the file until then.
    archive_contents contents;

    void SetUp() override
    {
        work = make_temp_tree();
        drives = work.path + "/drives";
        contents.product_name = "Plotter";
        contents.target_directory = "\\Plotter";
        contents.records = {{"\\Plotter\\plot.exe", "MZ new"}};
        // An existing installation on C; A and D are other drives.
        write_file(drives + "/C/Plotter/plot.exe", "MZ old");
        make_directories(drives + "/A");
        make_directories(drives + "/D");
        installer = write_test_installer(work.path, contents);
    }
    void TearDown() override
    {
        // A run in this process holds its lock until the platform is set
        // up again: a later test's drives may come at the same inode.
        posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
        remove_tree(work.path);
    }

    // The default current drive is C, where SetUp puts the old installation. The installer member
    // is read at the time of the call, so a test may point it at another file first.
    cli_result run(const std::string& answers, const std::string& current = "C")
    {
        return run_install_cli({"--drives", drives, "--current", current, "--answers", answers, installer});
    }
};

TEST_F(dialogue_test, yes_at_once_keeps_the_current_drive_and_asks_for_confirmation)
{
    const cli_result result = run("yes,no");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{current_drive_prompt('C', "yes"), CONFIRMATION_C + " -> no"}));
}

TEST_F(dialogue_test, no_offers_the_other_drives_in_a_cycle_skipping_the_current_one)
{
    // The answers fall on C, A, D, A again, D, and then the confirmation. C is present but does
    // not come back once it has been declined.
    const cli_result result = run("no,no,no,no,yes,yes");
    EXPECT_EQ(result.exit_status, 0);
    std::string confirmation_d = CONFIRMATION_C;
    // Turns both C: paths into D: ones. Each pass removes one match and D: never matches again, so
    // the loop ends.
    for (size_t at; (at = confirmation_d.find("C:")) != std::string::npos;)
        confirmation_d[at] = 'D';
    // This run goes on to install, so only the prompts are picked out of its output.
    EXPECT_EQ(
        prompt_lines(result.out),
        (std::vector<std::string>{current_drive_prompt('C', "no"), drive_prompt('A', "no"), drive_prompt('D', "no"),
                                  drive_prompt('A', "no"), drive_prompt('D', "yes"), confirmation_d + " -> yes"}));
}

TEST_F(dialogue_test, every_cancellation_ends_the_run_with_the_disk_unchanged)
{
    struct cancel_case {
        const char* answers;
        // Counts the prompt that ends the run too: "no,no,no" answers C, A and D, and the fourth
        // prompt, A again, finds no answer left.
        size_t prompts;
    };
    const cancel_case cases[] = {
        {"cancel", 1},     // the current drive's question
        {"no,cancel", 2},  // another drive's question
        {"yes,no", 2},     // the confirmation
        {"", 1},           // answers run out: the box counts as closed
        {"no,no,no", 4},
    };
    for (const cancel_case& test : cases) {
        SCOPED_TRACE(test.answers);
        const auto before = snapshot_tree(work.path);
        // For the empty case --answers is left out altogether, so the answers come from standard
        // input, which is given no text here.
        const cli_result result =
            test.answers[0] ? run(test.answers) : run_install_cli({"--drives", drives, "--current", "C", installer});
        EXPECT_EQ(result.exit_status, 1);
        // Counts every output line, not just prompts, so a cancelled run must print nothing
        // besides its questions.
        EXPECT_EQ(lines_of(result.out).size(), test.prompts);
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

TEST_F(dialogue_test, the_confirmation_carries_the_recreate_line_only_for_flag_one)
{
    // The value 2 shows that the flag is compared with 1 and not merely tested for being non-zero.
    // The directory is filled in for all three, so the flag alone decides.
    for (const uint32_t flag : {0u, 1u, 2u}) {
        SCOPED_TRACE(flag);
        contents.recreate_flag = flag;
        contents.recreate_directory = "\\Plotter\\cache";
        installer = write_test_installer(work.path, contents);
        const cli_result result = run("yes,yes");
        EXPECT_EQ(result.exit_status, 0);
        const std::string recreate = flag == 1 ? "\\n* Remove and create  \\\"C:\\\\Plotter\\\\cache\\\"" : "";
        const std::string expected =
            "prompt 0x1024 \"Plotter installation\" \"Be sure that Plotter is not running. This procedure will "
            ":\\n\\n* Remove contains of  \\\"C:\\\\Plotter\\\"\\n* Install software in     \\\"C:\\\\Plotter\\\"" +
            recreate + "\\n\\nDo you want to continue ?\" -> yes";
        // The drive question comes first and the confirmation is the last prompt before
        // installing.
        EXPECT_EQ(prompt_lines(result.out).back(), expected);
    }
}

TEST_F(dialogue_test, a_drive_accepted_but_not_ready_leaves_the_confirmation_on_the_current_drive)
{
    // The host file makes E count as present, so it is offered after C, A and D are declined. The
    // fourth answer accepts it, yet the fifth prompt still names C.
    write_file(drives + "/E", "not a directory: present, not ready");
    const cli_result result = run("no,no,no,yes,yes");
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<std::string> lines = prompt_lines(result.out);
    // Stops the test here if prompts are missing, since the next checks index up to 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], drive_prompt('E', "yes"));
    EXPECT_EQ(lines[4], CONFIRMATION_C + " -> yes");
}

TEST_F(dialogue_test, with_no_other_drive_no_asks_for_the_current_drive_again)
{
    remove_tree(drives + "/A");
    remove_tree(drives + "/D");
    const cli_result result = run("no,no,cancel");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{current_drive_prompt('C', "no"), current_drive_prompt('C', "no"),
                                        current_drive_prompt('C', "cancel")}));
}

// MessageBoxA returns 0 when no box could be shown: that ends the dialogue
// rather than counting as No and cycling through the drives unseen.
TEST_F(dialogue_test, a_prompt_that_cannot_be_shown_ends_the_dialogue)
{
    int prompts = 0;
    posix_platform_callbacks callbacks;
    // The lambda captures nothing; it reaches the counter through this pointer.
    callbacks.context = &prompts;
    callbacks.prompt = [](const char*, const char*, unsigned, void* context) {
        ++*static_cast<int*>(context);
        return 0;
    };
    // This state is global to the process, so an earlier run's values would otherwise carry over.
    installer_state = installer_state_record{};
    posix_platform_configure(drives.c_str(), 'C', installer.c_str(), callbacks);
    const auto before = snapshot_tree(work.path);
    EXPECT_EQ(run_startup(), STARTUP_CANCELLED);
    // The callback returns 0 every time, so a dialogue that took 0 for No would go on asking
    // without end.
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(snapshot_tree(work.path), before);
    close_archive_stream();
}

// Every installer the reader refuses (archive_cases.h): the corrupted box
// before any other, exit 3, nothing changed on any drive.
TEST_F(dialogue_test, a_refused_installer_gets_the_corrupted_box_and_changes_nothing)
{
    for (const refused_archive& test : REFUSED_ARCHIVES) {
        SCOPED_TRACE(test.what);
        write_file(installer, refused_archive_bytes(test));
        // Taken after the refused bytes are written, or that write itself would show up as a
        // change.
        const auto before = snapshot_tree(work.path);
        const cli_result result = run("ok");
        EXPECT_EQ(result.exit_status, 3);
        // Comparing the whole output proves that no drive question comes before or after the box.
        EXPECT_EQ(result.out, "prompt 0x1010 \"\" \"Sorry but this file is corrupted\" -> ok\n");
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

// The two refusals that come before the archive is read, or before the
// first question: an installer file that cannot be opened (a directory
// cannot be), and a current directory on no lettered drive. Nothing changes.
TEST_F(dialogue_test, an_unreadable_file_or_no_lettered_drive_is_told_and_changes_nothing)
{
    struct start_case {
        const char* what;
        std::string own_path;
        char current_drive;
        startup_outcome outcome;
        // The caption in square brackets, followed by the text, as the callback below joins them.
        std::string prompt;
    };
    // The first three boxes have an empty caption. The last one names the product, which is known
    // only once the archive has been read.
    const start_case cases[] = {
        {"the installer's file is gone", work.path + "/gone.exe", 'C', STARTUP_REFUSED,
         "[] Sorry but this file cannot be read"},
        {"no path for the installer's file", "", 'C', STARTUP_REFUSED, "[] Sorry but this file cannot be read"},
        {"the installer's path is a directory", drives, 'C', STARTUP_REFUSED, "[] Sorry but this file cannot be read"},
        {"no lettered drive", installer, 0, STARTUP_NO_DRIVE,
         "[Plotter installation] Sorry but this installer must be started from a drive with a letter"},
    };
    for (const start_case& test : cases) {
        SCOPED_TRACE(test.what);
        std::vector<std::string> prompts;
        posix_platform_callbacks callbacks;
        callbacks.context = &prompts;
        callbacks.prompt = [](const char* text, const char* caption, unsigned style, void* context) {
            // The style is checked here because the recorded string does not carry it.
            EXPECT_EQ(style, static_cast<unsigned>(PROMPT_ERROR_NOTICE));
            static_cast<std::vector<std::string>*>(context)->push_back(std::string("[") + caption + "] " + text);
            return static_cast<int>(ANSWER_OK);
        };
        installer_state = installer_state_record{};
        posix_platform_configure(drives.c_str(), test.current_drive, test.own_path.c_str(), callbacks);
        const auto before = snapshot_tree(work.path);
        EXPECT_EQ(run_startup(), test.outcome);
        EXPECT_EQ(prompts, std::vector<std::string>{test.prompt});
        EXPECT_EQ(snapshot_tree(work.path), before);
        close_archive_stream();
    }
}

// install-cli takes an installer at a path of any length the host allows.
TEST_F(dialogue_test, an_installer_at_a_long_path_is_read)
{
    std::string directory = work.path;
    // Each pass adds 201 characters, so the path ends between 1500 and 1700 long, while each name
    // stays within the usual limit of 255.
    while (directory.size() < 1500)
        directory += "/" + std::string(200, 'd');
    make_directories(directory);
    installer = directory + "/install.exe";
    write_file(installer, read_file(work.path + "/install.exe"));
    const cli_result result = run("cancel");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(lines_of(result.out), std::vector<std::string>{current_drive_prompt('C', "cancel")});
}

TEST_F(dialogue_test, texts_outside_printable_ascii_are_escaped_byte_for_byte)
{
    // A single byte above 0x7F, which is not valid UTF-8 by itself; the transcript must show it as
    // the four characters \xE9.
    contents.product_name = "Caf\xE9";
    installer = write_test_installer(work.path, contents);
    const cli_result result = run("cancel");
    EXPECT_EQ(result.out,
              "prompt 0x1023 \"Caf\\xE9 installation\" \"Install Caf\\xE9 in current drive C: ?\\n\" -> cancel\n");
}

TEST_F(dialogue_test, answers_can_come_from_standard_input)
{
    // One answer a line: no to A, yes to C, no to the confirmation, which gives the exit status 1.
    const cli_result result = run_install_cli({"--drives", drives, installer}, "no\nyes\nno\n");
    EXPECT_EQ(result.exit_status, 1);
    // Without --current the first present drive, A, is current.
    EXPECT_EQ(lines_of(result.out)[1], drive_prompt('C', "yes"));
}

TEST_F(dialogue_test, usage_errors_exit_two_with_a_message)
{
    // A missing installer is a usage error for install-cli, with status 2, while run_startup
    // called directly reports STARTUP_REFUSED for it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {installer},
        {"--drives", work.path + "/missing", installer},
        {"--drives", drives, "--current", "Q", installer},
        {"--drives", drives, "--answers", "yes,maybe", installer},
        {"--drives", drives, "--frobnicate", installer},
        {"--drives", drives, work.path + "/missing.exe"},
        {"--drives", drives, "--answers", "retry", installer},  // not a button of the drive question
    };
    for (const auto& arguments : cases) {
        const cli_result result = run_install_cli(arguments);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        EXPECT_NE(result.err.find("install-cli:"), std::string::npos);
    }
}

}  // namespace
