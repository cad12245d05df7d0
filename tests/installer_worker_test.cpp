// The install worker, run in this process so that faults can be injected on
// the real code paths: the two passes and their ticks, the bars and texts,
// Retry and Cancel, the write errors, chunking, the recreate directory and
// the nested tick of a modal prompt. After every abort the disk is checked
// against what must be there.
#include "install_worker.h"
#include "installation_checks.h"
#include "platform.h"
#include "installer_run_checks.h"
#include "platform_faults.h"
#include "removal_list.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tree = std::map<std::string, std::string>;
using text_lines = std::vector<std::string>;

// Every box these tests expect bears this caption except the one for a corrupted installer file,
// whose caption is empty.
const std::string CAPTION = "Plotter installation";
const std::string SUCCESS = "status \"Plotter has been successfully installed. You can now close this window.\"";

// The transcript line of a box that OK alone closes. A test that expects one puts ANSWER_OK in
// answers beforehand.
std::string notice(const std::string& text)
{
    return prompt_line(PROMPT_ERROR_NOTICE, CAPTION, text, "ok");
}

// The answer is the word the transcript ends the line with, "retry" or "cancel", and has to match
// the ANSWER_ value the test put in answers for that box.
std::string removal_error(const std::string& text, const char* answer)
{
    return prompt_line(PROMPT_REMOVAL_ERROR, CAPTION, text, answer);
}

// The period 251 divides neither a copy piece of 262144 bytes nor a chunk of ten million, so a
// piece repeated, dropped or written in the wrong place changes the content. The second piece
// begins with 262144 % 251 = 100 and the second chunk with 10000000 % 251 = 160, where a copy
// started over would have 0.
std::string pattern_data(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 251);
    return data;
}

// Fixture for runs of the worker inside the test process. A run goes through confirm(), the
// preparation that lists what to remove, the ticks, and finish_run() where one test makes several
// runs. confirm_and_list() joins the first two steps; a test whose fault has to be in place during
// the preparation calls them separately and injects it in between.
class worker_test : public installer_run_test {
protected:
    void SetUp() override
    {
        // The base sets up first, so that the single record assigned below stands whatever the
        // base put in contents.
        installer_run_test::SetUp();
        contents.records = {{"\\Plotter\\plot.exe", "MZ"}};
    }

    // The member hides the function of the same name, so the leading :: is needed: without it the
    // call would find this member, which takes no arguments, and not compile. The same holds for
    // expect_aborted.
    void expect_later_ticks_do_nothing() { ::expect_later_ticks_do_nothing(lines, drive); }
    void expect_aborted() { ::expect_aborted(lines, drive); }
};

TEST_F(worker_test, the_first_tick_removes_every_entry_with_its_percentage_the_next_writes_every_record)
{
    write_file(drive + "/Plotter/a/b/c/f", "old");
    ASSERT_TRUE(confirm_and_list());

    install_tick();
    // Four entries are listed, deepest first, so that each directory is empty when its turn comes.
    // The percentage counts the entries already done: 0, 1, 2 and 3 of 4 give 0, 25, 50 and 75.
    // The target itself is not among them, and 100 is left for the next tick to show.
    EXPECT_EQ(lines, (text_lines{"bar removal red 0", "status \"00 %  Removing C:\\Plotter\\a\\b\\c\\f ...\"",
                                 "bar removal red 25", "status \"25 %  Removing C:\\Plotter\\a\\b\\c ...\"",
                                 "bar removal red 50", "status \"50 %  Removing C:\\Plotter\\a\\b ...\"",
                                 "bar removal red 75", "status \"75 %  Removing C:\\Plotter\\a ...\""}));
    // The busy flag has to be down again, or the next tick would return at once and the write pass
    // would never start. The list is of no use after the removal and is gone by now.
    EXPECT_EQ(installer_state.busy_flag, 0);
    EXPECT_EQ(installer_state.list_buffer, nullptr);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}}));

    lines.clear();
    install_tick();
    // The archive is 58 bytes, 31 of them before the only record.
    EXPECT_EQ(lines, (text_lines{"bar removal navy 100", "bar copy red 53",
                                 "status \"53 %  Writing  C:\\Plotter\\plot.exe ...\"", "bar removal navy 100",
                                 "bar copy navy 100", SUCCESS}));
    EXPECT_EQ(installer_state.finished_flag, 1);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}));
    expect_later_ticks_do_nothing();
}

TEST_F(worker_test, with_nothing_to_remove_and_no_records_the_first_tick_shows_both_bars_full)
{
    contents.records.clear();
    ASSERT_TRUE(confirm_and_list());
    // An empty removal list costs no tick of its own: the same tick goes on to the write pass,
    // which has no record to write and ends the installation.
    install_tick();
    EXPECT_EQ(lines, (text_lines{"bar removal navy 100", "bar copy navy 100", SUCCESS}));
    EXPECT_EQ(installer_state.finished_flag, 1);
    // Not even the target directory is made, because no record needed it as a parent.
    EXPECT_TRUE(files_of_tree(drive).empty());
    expect_later_ticks_do_nothing();
}

// A read-only directory cannot be removed (as on Windows without the
// POSIX-semantics disposition): it is found before the first deletion, and
// Cancel leaves everything, attributes included. A read-only file goes
// without a prompt.
TEST_F(worker_test, a_read_only_file_goes_without_a_prompt_but_a_read_only_directory_keeps_its_attribute)
{
    write_file(drive + "/Plotter/locked/read-only", "old");
    chmod((drive + "/Plotter/locked/read-only").c_str(), 0444);
    chmod((drive + "/Plotter/locked").c_str(), 0555);
    const tree before = snapshot_tree(drive);
    // One answer for one box. The second run below is given none, so it has to get through without
    // asking.
    answers = {ANSWER_CANCEL};
    EXPECT_FALSE(confirm_and_list());
    EXPECT_EQ(lines, (text_lines{removal_error("CANNOT REMOVE DIRECTORY  C:\\Plotter\\locked\n", "cancel")}));
    EXPECT_EQ(snapshot_tree(drive), before);  // the directory still read-only, its file there
    // The aborted run has to be ended here, because the same test starts a second one below.
    finish_run();

    // Only the directory becomes writable. The file in it keeps mode 0444, so the second run is
    // the one that shows a read-only file going without a prompt.
    chmod((drive + "/Plotter/locked").c_str(), 0755);
    lines.clear();
    ASSERT_TRUE(confirm_and_list());
    tick_until_done();
    EXPECT_EQ(lines[0], "bar removal red 0");
    EXPECT_EQ(lines[1], "status \"00 %  Removing C:\\Plotter\\locked\\read-only ...\"");
    // The next bar follows the file's status line directly, so no box came between them. It shows
    // 50 because the file was the first of two entries.
    EXPECT_EQ(lines[2], "bar removal red 50");
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}));
}

// An entry another program holds is found before the first deletion: its
// box comes while the whole earlier installation is there, Cancel leaves it
// so, and Retry after the holder let go installs exactly.
TEST_F(worker_test, an_entry_in_use_is_found_before_the_first_deletion)
{
    struct held_case {
        const char* what;
        const char* held;  // the entry's exact path
        int times;         // the looks it stays held for
        // One answer for each box expected, so the length of this list is also the number of boxes
        // the test counts on. An empty list means that no box may appear.
        std::vector<int> answers;
        std::string box;
        bool installed;
    };
    const std::string file_box = "CANNOT REMOVE FILE  C:\\Plotter\\b\\in-use.dll\n";
    // clang-format off
    const held_case cases[] = {
        {"a file, Cancel", "\\Plotter\\b\\in-use.dll", FAIL_ALWAYS, {ANSWER_CANCEL}, file_box, false},
        // Held for the round and the second look before the box.
        {"a file let go while Retry waits", "\\Plotter\\b\\in-use.dll", 2, {ANSWER_RETRY}, file_box, true},
        {"a file let go before the box", "\\Plotter\\b\\in-use.dll", 1, {}, file_box, true},
        {"a directory (a current directory, say), Retry then Cancel", "\\Plotter\\b", FAIL_ALWAYS,
         {ANSWER_RETRY, ANSWER_CANCEL}, "CANNOT REMOVE DIRECTORY  C:\\Plotter\\b\n", false},
    };
    // clang-format on
    for (const held_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive + "/Plotter");
        write_file(drive + "/Plotter/a.txt", "old");
        write_file(drive + "/Plotter/b/in-use.dll", "old");
        write_file(drive + "/Plotter/z.txt", "old");
        const tree before = snapshot_tree(drive);
        lines.clear();
        answers = test.answers;
        std::vector<tree> during;
        // Photographs the disk while each box is up. A snapshot taken only at the end could not
        // tell at which box an entry went missing.
        during_prompt = [&](size_t) { during.push_back(snapshot_tree(drive)); };
        confirm();
        // The hold has to be in place before prepare_installation, which does the looking. With
        // times at 1 the round finds the entry held, the second look finds it free and no box
        // comes. With 2 both looks fail, the box comes, and the look after Retry succeeds. With
        // FAIL_ALWAYS each Retry brings the same box again until Cancel.
        posix_platform_inject_fault(OPERATION_HOLD_ENTRY, test.held, test.times);
        const bool prepared = prepare_installation();
        EXPECT_EQ(prepared, test.installed);
        text_lines boxes;
        for (size_t answer = 0; answer < test.answers.size(); ++answer)
            boxes.push_back(removal_error(test.box, test.answers[answer] == ANSWER_RETRY ? "retry" : "cancel"));
        EXPECT_EQ(lines, boxes);  // before any bar: nothing was being removed
        // Compares the number of boxes and the disk at once: one snapshot for each answer, each
        // equal to the tree before the run.
        EXPECT_EQ(during, std::vector<tree>(test.answers.size(), before));
        if (prepared) {
            tick_until_done();
            EXPECT_EQ(installer_state.finished_flag, 1);
            EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}));
        } else {
            // The preparation itself sets the abort flag; no tick has run yet.
            EXPECT_EQ(installer_state.abort_flag, 1);
            EXPECT_EQ(snapshot_tree(drive), before);
        }
        finish_run();
    }
}

// A target the platform mended (Windows: an administrator's folder that
// inherited the drive root's entries, given the protected DACL) keeps the
// handles others opened before: once emptied it is removed and made anew at
// once. It is checked deletable with every other entry before the first
// deletion, and a name another user made in the moment between is never
// written into.
TEST_F(worker_test, a_mended_target_is_removed_once_emptied_and_made_anew)
{
    struct mended_case {
        const char* what;
        bool held;           // another program holds the target without sharing deletion
        bool made_by_other;  // another user makes the name between the removal and the making
    };
    const mended_case cases[] = {
        {"made anew", false, false},
        {"held: the box before anything is deleted", true, false},
        {"its name taken in the moment between", false, true},
    };
    for (const mended_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive + "/Plotter");
        write_file(drive + "/Plotter/a.txt", "old");
        write_file(drive + "/Plotter/b/c.txt", "old");
        // Its own mode stands for what the old folder carries (its DACL, its
        // streams): the new one has the mode the write pass gives.
        ASSERT_EQ(chmod((drive + "/Plotter").c_str(), 0700), 0);
        const tree before = snapshot_tree(drive);
        lines.clear();
        // Only the case with the name taken uses this OK. The case made anew has to end without
        // any box, which is checked below.
        answers = {ANSWER_OK};
        if (test.held)
            answers = {ANSWER_CANCEL};
        confirm();
        posix_platform_mend("\\Plotter");
        if (test.held)
            posix_platform_inject_fault(OPERATION_HOLD_ENTRY, "\\Plotter", FAIL_ALWAYS);
        // Declared outside the block that fills it, because the hook gets its address and runs
        // later, during the ticks. A string local to that block would be gone by then.
        std::string theirs;
        if (test.made_by_other) {
            theirs = drive + "/Plotter";
            posix_platform_before_removal(
                [](const char* path, void* context) {
                    const std::string& directory = *static_cast<std::string*>(context);
                    // Acts only on the target's path and only once the folder is gone, which is
                    // the moment between removal and making. Done earlier, the file would merely
                    // land in the old folder and show nothing about a name taken by somebody else.
                    // write_file makes the missing directory along with the file.
                    if (strcmp(path, "\\Plotter") == 0 && access(directory.c_str(), F_OK) != 0)
                        write_file(directory + "/theirs.txt", "theirs");
                },
                &theirs);
        }
        const bool prepared = prepare_installation();
        EXPECT_EQ(prepared, !test.held);
        if (test.held) {
            EXPECT_EQ(lines, (text_lines{removal_error("CANNOT REMOVE DIRECTORY  C:\\Plotter\n", "cancel")}));
            EXPECT_EQ(snapshot_tree(drive), before);
            // The continue below skips the finish_run at the end of the loop, so the run is ended
            // here.
            finish_run();
            continue;
        }
        tick_until_done();
        struct stat new_target;
        ASSERT_EQ(stat((drive + "/Plotter").c_str(), &new_target), 0);
        if (test.made_by_other) {
            // The old content is gone by now, so this notice says that the installation was
            // stopped, not that nothing was changed. The other user's file stays and plot.exe is
            // not written beside it.
            EXPECT_EQ(prompts_among(lines),
                      (text_lines{notice("CANNOT INSTALL BESIDE  C:\\Plotter\nIt appeared in the emptied directory "
                                         "during the installation. The installation has been stopped.\n")}));
            EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/theirs.txt", "theirs"}}));
        } else {
            // The streamed message is evaluated only when the check fails, and then there is at
            // least one prompt, so [0] does not index an empty list.
            EXPECT_TRUE(prompts_among(lines).empty()) << prompts_among(lines)[0];
            EXPECT_EQ(new_target.st_mode & 07777, 0755u) << "not made anew";
            EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}));
        }
        finish_run();
    }

    // A mended recreate directory that holds the target cannot be emptied
    // whole, nor made anew: refused, unchanged.
    remove_tree(drive + "/Plotter");
    write_file(drive + "/Apps/Plotter/a.txt", "old");
    write_file(drive + "/Apps/cache.bin", "old");
    // The target lies inside the directory to be emptied, so removing \Apps whole would take away
    // the way to the target that the emptying has to keep.
    contents.target_directory = "\\Apps\\Plotter";
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Apps";
    const tree before = snapshot_tree(drive);
    lines.clear();
    answers = {ANSWER_OK};
    confirm();
    posix_platform_mend("\\Apps");
    // The refusal comes from the preparation, so the notice is the only line: no bar has been
    // drawn and no tick has run.
    EXPECT_FALSE(prepare_installation());
    EXPECT_EQ(lines, (text_lines{notice("CANNOT INSTALL IN A FOLDER OTHERS MAY CHANGE  C:\\Apps\nIts owner is " +
                                        std::string(MENDED_AROUND_TARGET_OWNER) +
                                        ". Another user could change what is installed in it. Nothing has been "
                                        "changed.\n")}));
    EXPECT_EQ(snapshot_tree(drive), before);
}

TEST_F(worker_test, retry_after_a_transient_failure_goes_on_with_the_installation)
{
    struct retry_case {
        const char* name;
        posix_operation operation;
        const char* path;
        int failures;
        bool read_only;
        text_lines prompts;
    };
    const std::string file_error = "CANNOT REMOVE FILE  C:\\Plotter\\a\\f\n";
    // One row a case, laid out by hand.
    // clang-format off
    const retry_case cases[] = {
        {"a file locked for two attempts", OPERATION_DELETE_FILE, "\\Plotter\\a\\f", 2, false,
         {removal_error(file_error, "retry"), removal_error(file_error, "retry")}},
        {"a directory locked once", OPERATION_REMOVE_DIRECTORY, "\\Plotter\\a", 1, false,
         {removal_error("CANNOT REMOVE DIRECTORY  C:\\Plotter\\a\n", "retry")}},
    };
    // clang-format on
    for (const retry_case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_tree(drive + "/Plotter");
        write_file(drive + "/Plotter/a/f", "old");
        if (test.read_only)
            chmod((drive + "/Plotter/a/f").c_str(), 0444);
        answers = {ANSWER_RETRY, ANSWER_RETRY};
        during_prompt = [&](size_t prompt) {
            if (prompt == 1)
                chmod((drive + "/Plotter/a/f").c_str(), 0644);
        };
        confirm();
        posix_platform_inject_fault(test.operation, test.path, test.failures);
        // The fault hits the deletion and not the listing, so the list is made without a box and
        // the failure shows up inside the removal tick.
        ASSERT_TRUE(prepare_removal_list());
        // Retries do not cost ticks: the removal pass tries the entry again until it goes, within
        // one tick, and the second tick writes the record.
        EXPECT_EQ(tick_until_done(), 2);
        // One box for each injected failure: the file fails twice and uses both Retry answers, the
        // directory fails once and leaves the second answer unused.
        EXPECT_EQ(prompts_among(lines), test.prompts);
        EXPECT_EQ(installer_state.finished_flag, 1);
        EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}));
        finish_run();
    }
}

TEST_F(worker_test, cancel_ends_the_installation_and_leaves_the_rest_as_it_was)
{
    write_file(drive + "/Plotter/a/b/c/f", "old");
    answers = {ANSWER_RETRY, ANSWER_CANCEL};
    confirm();
    // The list runs f, c, b, a. The fault on c lets the file below it go first, so the abort falls
    // in the middle of the pass, with something done and something left.
    posix_platform_inject_fault(OPERATION_REMOVE_DIRECTORY, "\\Plotter\\a\\b\\c", FAIL_ALWAYS);
    ASSERT_TRUE(prepare_removal_list());
    EXPECT_EQ(tick_until_done(), 1);
    const std::string error = "CANNOT REMOVE DIRECTORY  C:\\Plotter\\a\\b\\c\n";
    EXPECT_EQ(prompts_among(lines), (text_lines{removal_error(error, "retry"), removal_error(error, "cancel")}));
    // The file before it is gone; the directory and those after it stay;
    // nothing is written.
    EXPECT_EQ(files_of_tree(drive),
              (tree{{"Plotter/", ""}, {"Plotter/a/", ""}, {"Plotter/a/b/", ""}, {"Plotter/a/b/c/", ""}}));
    // Only f counts. The entry that failed is not counted as processed, however often it was
    // tried.
    EXPECT_EQ(installer_state.processed_count, 1);
    expect_aborted();
}

TEST_F(worker_test, a_write_error_closes_the_file_and_ends_the_installation)
{
    struct write_case {
        const char* name;
        posix_operation operation;
        std::string prompt;
        // "-" is needed because an empty string would mean a file that exists and holds nothing.
        std::string written;  // what b.txt holds afterwards; "-" for no file
    };
    const write_case cases[] = {
        {"the file cannot be created", OPERATION_CREATE_FILE, "CANNOT WRITE IN FILE  C:\\Plotter\\b.txt\n", "-"},
        {"a short write", OPERATION_WRITE_FILE, "CANNOT WRITE  100  bytes IN FILE  C:\\Plotter\\b.txt\n",
         std::string(50, 'b')},
    };
    // The fault hits the middle record, so one run shows both sides: a.txt, written before it,
    // stays, and c.txt, which comes after it, is not written.
    contents.records = {
        {"\\Plotter\\a.txt", "first"}, {"\\Plotter\\b.txt", std::string(100, 'b')}, {"\\Plotter\\c.txt", "third"}};
    for (const write_case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_tree(drive + "/Plotter");
        answers = {ANSWER_OK};
        ASSERT_TRUE(confirm_and_list());
        posix_platform_inject_fault(test.operation, "\\Plotter\\b.txt", 1);
        // One tick is enough: the target was removed above, so there is nothing to delete and the
        // writing starts in the first tick.
        EXPECT_EQ(tick_until_done(), 1);
        // The notice names the bytes that were to be written, 100, and not the 50 that reached the
        // file.
        EXPECT_EQ(lines.back(), notice(test.prompt));
        EXPECT_EQ(prompts_among(lines).size(), 1u);
        tree expected = {{"Plotter/", ""}, {"Plotter/a.txt", "first"}};
        if (test.written != "-")
            expected["Plotter/b.txt"] = test.written;
        EXPECT_EQ(files_of_tree(drive), expected);
        expect_aborted();
        finish_run();
    }
}

TEST_F(worker_test, data_is_copied_in_chunks_of_ten_million_bytes)
{
    // A chunk reaches the file in writes of one copy piece or less.
    const int piece = 262144;
    // Division rounded up: (10000000 + 262143) / 262144 = 39, that is 38 full pieces and a last
    // one of 38528 bytes.
    const int writes_per_chunk = (10000000 + piece - 1) / piece;
    struct chunk_case {
        const char* name;
        size_t size;
        posix_operation operation;
        int successes;      // calls that succeed before the one that fails
        std::string error;  // "" when no prompt may appear
        size_t written;
    };
    // With 39 writes let through, the fault waits for the 40th. Exactly ten million bytes never
    // get there; with one byte more, the 40th write is that byte, and half of it, rounded down, is
    // nothing. With 10 let through, the 11th writes half a piece: 10 * 262144 + 131072 = 2752512
    // bytes. In the last row one allocation succeeds and a second would fail, so a complete file
    // shows that only one was made.
    const chunk_case cases[] = {
        {"exactly ten million bytes is one chunk", 10000000, OPERATION_WRITE_FILE, writes_per_chunk, "", 10000000},
        {"one byte more is a second chunk of one byte", 10000001, OPERATION_WRITE_FILE, writes_per_chunk,
         "CANNOT WRITE  1  bytes IN FILE  C:\\Plotter\\big.bin\n", 10000000},
        {"a short write names the whole chunk and ends the copy", 10000001, OPERATION_WRITE_FILE, 10,
         "CANNOT WRITE  10000000  bytes IN FILE  C:\\Plotter\\big.bin\n", 10 * piece + piece / 2},
        {"no memory for the copy buffer fails the first chunk, which it names", 10000001, OPERATION_ALLOCATE, 0,
         "CANNOT WRITE  10000000  bytes IN FILE  C:\\Plotter\\big.bin\n", 0},
        {"the second chunk reuses the buffer: no allocation is left to fail", 10000001, OPERATION_ALLOCATE, 1, "",
         10000001},
    };
    for (const chunk_case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_tree(drive + "/Plotter");
        const std::string data = pattern_data(test.size);
        contents.records = {{"\\Plotter\\big.bin", data}};
        answers = {ANSWER_OK};
        ASSERT_TRUE(confirm_and_list());
        // An allocation concerns no file, so its fault is injected with an empty path.
        const char* path = test.operation == OPERATION_ALLOCATE ? "" : "\\Plotter\\big.bin";
        // Injected after the listing, so the successes are counted from the first tick on.
        posix_platform_inject_fault(test.operation, path, 1, test.successes);
        tick_until_done();
        if (test.error.empty()) {
            EXPECT_TRUE(prompts_among(lines).empty());
            EXPECT_EQ(installer_state.finished_flag, 1);
        } else {
            EXPECT_EQ(prompts_among(lines), (text_lines{notice(test.error)}));
            expect_aborted();
        }
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to ten
        // million bytes each, on a mismatch.
        EXPECT_TRUE(read_file(drive + "/Plotter/big.bin") == data.substr(0, test.written));
        finish_run();
    }
}

TEST_F(worker_test, empty_records_and_records_below_missing_directories_are_written)
{
    write_file(drive + "/Plotter/old", "old");
    // The first deep.txt needs four missing directories made in one go. beside.txt and the second
    // deep.txt then go below directories that exist already, which must not count as an error.
    contents.records = {{"\\Plotter\\empty.txt", ""},
                        {"\\Plotter\\a\\b\\c\\d\\deep.txt", "deep"},
                        {"\\Plotter\\a\\b\\beside.txt", "beside"},
                        {"\\Plotter\\a\\b\\c\\d\\deep.txt", "written twice, the last wins"}};
    ASSERT_TRUE(confirm_and_list());
    tick_until_done();
    EXPECT_EQ(installer_state.finished_flag, 1);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""},
                                          {"Plotter/empty.txt", ""},
                                          {"Plotter/a/", ""},
                                          {"Plotter/a/b/", ""},
                                          {"Plotter/a/b/beside.txt", "beside"},
                                          {"Plotter/a/b/c/", ""},
                                          {"Plotter/a/b/c/d/", ""},
                                          {"Plotter/a/b/c/d/deep.txt", "written twice, the last wins"}}));
}

// The product is its installer's: no other user may change what it wrote,
// whatever umask the installer was started with.
TEST_F(worker_test, what_the_pass_creates_is_0755_or_0644_under_any_umask)
{
    contents.records = {{"\\Plotter\\a\\b\\file.txt", "data"}, {"\\Plotter\\top.txt", "top"}};
    // The umask belongs to the whole process, so the destructor puts the old one back, also when
    // the ASSERT_TRUE below leaves the test early. Otherwise later tests would run with the mask
    // at 0.
    struct umask_scope {
        mode_t old = umask(0);
        ~umask_scope() { umask(old); }
    };
    {
        // With a mask of 0 nothing is taken off the modes asked for, so the 0755 and 0644 found
        // below are the installer's own doing and not the mask's.
        const umask_scope open_umask;
        ASSERT_TRUE(confirm_and_list());
        tick_until_done();
    }
    EXPECT_EQ(installer_state.finished_flag, 1);
    // A missing path gives 0, which equals none of the expected modes, so a file that was not
    // written fails the check too.
    const auto mode_of = [this](const std::string& path) {
        struct stat status;
        return stat((drive + path).c_str(), &status) == 0 ? status.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode_of("/Plotter"), 0755u);
    EXPECT_EQ(mode_of("/Plotter/a"), 0755u);
    EXPECT_EQ(mode_of("/Plotter/a/b"), 0755u);
    EXPECT_EQ(mode_of("/Plotter/a/b/file.txt"), 0644u);
    EXPECT_EQ(mode_of("/Plotter/top.txt"), 0644u);
}

TEST(make_parent_directories, creates_every_ancestor_from_the_top_and_never_the_file)
{
    const temp_tree work = make_temp_tree();
    const std::string drive = work.path + "/C";
    make_directories(drive);
    posix_platform_configure(work.path.c_str(), 'C', nullptr, posix_platform_callbacks{});
    std::string too_long;
    // Six levels of 201 characters and "\file" make 1211. Each component is an allowed name of 200
    // bytes, so it is the whole path that is too long.
    for (char level = 'a'; level <= 'f'; ++level)
        too_long += "\\" + std::string(200, level);
    struct parents_case {
        std::string path;
        tree created;
    };
    // Only what stands before the last separator is made. A path without a leading separator
    // starts at the drive's root, '/' separates like '\\', and two separators in a row count as
    // one, so no directory with an empty name is attempted.
    const parents_case cases[] = {
        {"\\A\\B\\C\\file", {{"A/", ""}, {"A/B/", ""}, {"A/B/C/", ""}}},
        {"D\\E\\file", {{"D/", ""}, {"D/E/", ""}}},
        {"\\F/G\\\\H\\file", {{"F/", ""}, {"F/G/", ""}, {"F/G/H/", ""}}},
        {"\\file", {}},
        {too_long + "\\file", {}},  // never cut into a shorter path
    };
    for (const parents_case& test : cases) {
        SCOPED_TRACE(test.path.substr(0, 40));
        remove_tree(drive);
        make_directories(drive);
        // The too long path returns 0 as well, though nothing is made for it, so 0 does not mean
        // that the parents exist.
        EXPECT_EQ(make_parent_directories(test.path.c_str()), 0);
        EXPECT_EQ(files_of_tree(drive), test.created);
    }
    // The platform's configuration outlives this test, so it is cleared before the tree it points
    // to is removed.
    posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
    remove_tree(work.path);
}

TEST_F(worker_test, a_short_read_of_the_installer_file_shows_the_corrupted_box_and_writes_no_garbage)
{
    // The file was whole at start and is cut short while installing, beyond
    // what the stream has buffered already.
    const std::string big(300000, 'b');
    struct cut_case {
        const char* name;
        size_t after_data;  // bytes kept after the start of b.txt's data
        std::string written;
    };
    // Data is read a whole chunk at a time before any of it is written, and b.txt fits in one
    // chunk. So even 270000 bytes, more than the first piece of 262144, leave the file created but
    // empty. The last row cuts two bytes into the four-byte length that follows b.txt's data:
    // b.txt is complete and c.txt is not begun.
    const cut_case cases[] = {
        {"inside a file's data", 50000, ""},
        {"inside a file's data, beyond the first piece copied", 270000, ""},
        {"inside the next record's name length", big.size() + 2, big},
    };
    contents.records = {{"\\Plotter\\a.txt", "first"}, {"\\Plotter\\b.txt", big}, {"\\Plotter\\c.txt", "third"}};
    for (const cut_case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_tree(drive + "/Plotter");
        answers = {ANSWER_OK};
        ASSERT_TRUE(confirm_and_list());
        // The name is 14 bytes long and the four-byte length of the data follows it, so the data
        // begins 18 bytes after the place where the name is found.
        const size_t data_start = read_file(installer).find("\\Plotter\\b.txt") + 14 + 4;
        // Cut only after the preparation, so that the file is still whole when the run starts and
        // the loss first shows while records are being read.
        ASSERT_EQ(truncate(installer.c_str(), static_cast<off_t>(data_start + test.after_data)), 0);
        tick_until_done();
        EXPECT_EQ(prompts_among(lines),
                  (text_lines{prompt_line(PROMPT_ERROR_NOTICE, "", "Sorry but this file is corrupted", "ok")}));
        EXPECT_EQ(files_of_tree(drive),
                  (tree{{"Plotter/", ""}, {"Plotter/a.txt", "first"}, {"Plotter/b.txt", test.written}}));
        expect_aborted();
        finish_run();
    }
}

TEST_F(worker_test, a_tick_that_arrives_while_a_prompt_is_up_returns_at_once)
{
    struct nested_case {
        const char* name;
        posix_operation operation;
        const char* path;
        int answer;
        tree after;
    };
    // Retry lets the removal go on, so the first run ends installed. OK on the write error ends
    // the second, after its first tick has already deleted the old file: the target is left empty.
    const nested_case cases[] = {
        {"inside the removal pass",
         OPERATION_DELETE_FILE,
         "\\Plotter\\old",
         ANSWER_RETRY,
         {{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}},
        {"inside the extraction pass", OPERATION_CREATE_FILE, "\\Plotter\\plot.exe", ANSWER_OK, {{"Plotter/", ""}}},
    };
    for (const nested_case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_tree(drive + "/Plotter");
        write_file(drive + "/Plotter/old", "old");
        answers = {test.answer};
        int nested_ticks = 0;
        during_prompt = [&](size_t) {
            // The state is copied before the nested tick, so that a count moved by it would show.
            const installer_state_record before = installer_state;
            const size_t lines_before = lines.size();
            const tree disk = files_of_tree(drive);
            install_tick();  // as a modal box dispatches the timer's message
            ++nested_ticks;
            EXPECT_EQ(lines.size(), lines_before);
            EXPECT_EQ(files_of_tree(drive), disk);
            EXPECT_EQ(installer_state.processed_count, before.processed_count);
            // Still set by the outer tick. If the nested one cleared it on its way out, the next
            // timer message would start a second pass inside the first.
            EXPECT_EQ(installer_state.busy_flag, 1);
        };
        confirm();
        posix_platform_inject_fault(test.operation, test.path, 1);
        ASSERT_TRUE(prepare_removal_list());
        tick_until_done();
        // The checks above run only while a box is up; this count makes sure that there was one.
        EXPECT_EQ(nested_ticks, 1);
        EXPECT_EQ(files_of_tree(drive), test.after);
        finish_run();
    }
}

TEST_F(worker_test, a_recreate_directory_that_is_a_file_ends_the_installation_before_anything_is_deleted)
{
    write_file(drive + "/Cache", "a file where the directory should be");
    write_file(drive + "/Plotter/old", "old");
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Cache";
    answers = {ANSWER_OK};
    const tree before = files_of_tree(drive);
    // The obstacle is there before the run, so the preparation finds it and old survives, unlike
    // in the next test, where the making fails only later.
    EXPECT_FALSE(confirm_and_list());
    EXPECT_EQ(prompts_among(lines), (text_lines{notice("CANNOT CREATE DIRECTORY  C:\\Cache\n")}));
    EXPECT_EQ(files_of_tree(drive), before);
    EXPECT_EQ(installer_state.abort_flag, 1);
    EXPECT_EQ(installer_state.list_buffer, nullptr);
}

TEST_F(worker_test, a_recreate_directory_that_cannot_be_made_ends_the_installation_before_any_record)
{
    write_file(drive + "/Plotter/old", "old");
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Cache";
    answers = {ANSWER_OK};
    ASSERT_TRUE(confirm_and_list());
    // Injected after the preparation has passed, so the failure can come only during the ticks.
    posix_platform_inject_fault(OPERATION_CREATE_DIRECTORY, "\\Cache", FAIL_ALWAYS);
    tick_until_done();
    EXPECT_EQ(prompts_among(lines), (text_lines{notice("CANNOT CREATE DIRECTORY  C:\\Cache\n")}));
    // The removal was done by then, so the old file is gone. The recreate directory is made before
    // the first record is written, so plot.exe is missing too.
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}}));
    expect_aborted();
}

}  // namespace
