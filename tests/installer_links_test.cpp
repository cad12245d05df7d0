// Links on the drive, as another user on a shared machine can make them
// while the elevated installer runs: on the way to the directories it
// empties, inside them, and swapped in between the listing and the removal
// or the writing. Whatever they lead to stays as it was, and so does a
// directory beside the drives; each case compares both whole.
#include "escaped_text.h"
#include "install_worker.h"
#include "installation_checks.h"
#include "platform.h"
#include "installer_run_checks.h"
#include "platform_faults.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using tree = std::map<std::string, std::string>;
using text_lines = std::vector<std::string>;

const std::string CAPTION = "Plotter installation";

void make_link(const std::string& leads_to, const std::string& at)
{
    ASSERT_EQ(symlink(leads_to.c_str(), at.c_str()), 0) << at;
}

void move(const std::string& from, const std::string& to)
{
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
}

std::string real_path(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string result = resolved ? resolved : path;
    free(resolved);
    return result;
}

// Through install-cli: drives C and D, and a directory beside the drives
// that links may lead to, both in disks; the installer file elsewhere.
class links_cli_test : public ::testing::Test {
protected:
    temp_tree work;
    std::string disks;
    std::string drives;
    std::string outside;
    archive_contents contents;

    void SetUp() override
    {
        work = make_temp_tree();
        disks = work.path + "/disks";
        drives = disks + "/drives";
        outside = disks + "/outside";
        make_directories(drives + "/C");
        make_directories(drives + "/D");
        write_file(outside + "/keep.txt", "beside the drives");
        contents.product_name = "Plotter";
        contents.target_directory = "\\Plotter";
        contents.records = {{"\\Plotter\\bin\\plot.exe", "MZ"}};
    }
    void TearDown() override { remove_tree(work.path); }

    cli_result install(char drive, const std::string& answers)
    {
        const std::string installer = write_test_installer(work.path, contents);
        return run_install_cli(
            {"--drives", drives, "--current", std::string(1, drive), "--answers", answers, installer});
    }
};

// The check comes before the listing: nothing below the link is listed,
// nothing deleted, whatever the link leads to.
TEST_F(links_cli_test, a_link_on_the_way_to_a_directory_to_empty_is_refused_before_anything_is_deleted)
{
    struct way_case {
        const char* what;
        std::string target;
        std::string recreate;  // "" for none
        std::string link;      // below drive D, '/'-separated
        std::string leads_to;  // as symlink() is given it
        std::string shown_link;
        std::string destination;  // "": longer than the notice shows
    };
    const std::string d = drives + "/D";
    std::string far_outside = outside;
    for (char level = 'a'; level <= 'f'; ++level)
        far_outside += "/" + std::string(200, level);
    make_directories(far_outside);
    const way_case cases[] = {
        {"the target itself", "\\Plotter", "", "Plotter", d + "/Victim", "\\Plotter", "D:\\Victim"},
        {"the recreate directory", "\\Plotter", "\\Data", "Data", d + "/Victim", "\\Data", "D:\\Victim"},
        {"a directory the target lies in", "\\Vendor\\Plotter", "", "Vendor", d + "/Victim", "\\Vendor", "D:\\Victim"},
        {"the target named in another case", "\\PLOTTER", "", "plotter", d + "/Victim", "\\PLOTTER", "D:\\Victim"},
        {"a relative link", "\\Plotter", "", "Plotter", "Victim", "\\Plotter", "D:\\Victim"},
        {"a link to another drive", "\\Plotter", "", "Plotter", drives + "/C/Victim", "\\Plotter", "C:\\Victim"},
        {"a link off the drives", "\\Plotter", "", "Plotter", outside, "\\Plotter", real_path(outside)},
        {"a dangling link: its own text", "\\Plotter", "", "Plotter", "Victim/gone", "\\Plotter", "Victim/gone"},
        {"a link too far to show", "\\Plotter", "", "Plotter", far_outside, "\\Plotter", ""},
    };
    for (const way_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drives);
        write_file(d + "/Victim/keep.txt", "victim");
        write_file(d + "/Victim/Plotter/keep.txt", "victim");  // what \Vendor\Plotter would empty
        write_file(drives + "/C/Victim/keep.txt", "victim");
        if (!test.recreate.empty())
            write_file(d + "/Plotter/old.txt", "old");
        make_link(test.leads_to, d + "/" + test.link);
        contents.target_directory = test.target;
        contents.recreate_flag = test.recreate.empty() ? 0 : 1;
        contents.recreate_directory = test.recreate;
        const tree before = snapshot_tree(disks);

        const cli_result result = install('D', "yes,yes,ok");
        EXPECT_EQ(result.exit_status, 1) << result.err;
        const text_lines prompts = prompt_lines(result.out);
        ASSERT_EQ(prompts.size(), 3u) << result.out;
        const std::string leads =
            test.destination.empty() ? "It is a link, a junction or a mount point" : "It leads to " + test.destination;
        EXPECT_EQ(prompts[2],
                  prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                              escaped_text("CANNOT INSTALL THROUGH A LINK  D:" + test.shown_link + "\n" + leads +
                                           ". Another user may have made it. Nothing has been changed.\n"),
                              "ok"));
        EXPECT_EQ(lines_of(result.out).back(), prompts[2]);  // no bar moved
        EXPECT_EQ(snapshot_tree(disks), before);
    }
}

// A link inside the target is an entry like any other: deleted as the
// link, and the record of its name written in the target, never through it.
TEST_F(links_cli_test, a_link_inside_the_target_is_removed_as_the_link_and_the_record_written_in_its_place)
{
    struct inside_case {
        const char* what;
        std::string link;  // below \Plotter
        std::string leads_to;
        archive_record record;
        tree after;  // drive C
    };
    const std::string c = drives + "/C";
    const inside_case cases[] = {
        {"a directory link to an empty directory",
         "bin",
         c + "/EmptyVictim",
         {"\\Plotter\\bin\\plot.exe", "MZ"},
         {{"EmptyVictim/", ""},
          {"Outside/", ""},
          {"Plotter/", ""},
          {"Plotter/bin/", ""},
          {"Plotter/bin/plot.exe", "MZ"}}},
        {"a dangling link to a name on the drive",
         "readme.txt",
         c + "/Outside/new.txt",
         {"\\Plotter\\readme.txt", "new"},
         {{"EmptyVictim/", ""}, {"Outside/", ""}, {"Plotter/", ""}, {"Plotter/readme.txt", "new"}}},
        {"a dangling link off the drives",
         "readme.txt",
         outside + "/new.txt",
         {"\\Plotter\\readme.txt", "new"},
         {{"EmptyVictim/", ""}, {"Outside/", ""}, {"Plotter/", ""}, {"Plotter/readme.txt", "new"}}},
    };
    for (const inside_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(c);
        make_directories(c + "/EmptyVictim");
        make_directories(c + "/Outside");
        make_directories(c + "/Plotter");
        make_link(test.leads_to, c + "/Plotter/" + test.link);
        contents.records = {test.record};
        const tree outside_before = snapshot_tree(outside);

        const cli_result result = install('C', "yes,yes");
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(prompt_lines(result.out).size(), 2u) << result.out;
        EXPECT_NE(result.out.find("Removing C:\\\\Plotter\\\\" + test.link + " ..."), std::string::npos);
        EXPECT_EQ(files_of_tree(c), test.after);
        EXPECT_EQ(snapshot_tree(outside), outside_before);
    }
}

// In this process, so that a removal can fail once and an entry be swapped
// while its Retry prompt waits, or as the platform is about to remove it.
class links_run_test : public installer_run_test {
protected:
    std::string outside;
    // The exact path whose removal the swap waits for, and the swap.
    std::string swap_before;
    std::function<void()> swap;
    tree at_swap;  // work directory right after the swap

    void SetUp() override
    {
        installer_run_test::SetUp();
        outside = work.path + "/outside";
        write_file(outside + "/keep.txt", "beside the drives");
        write_file(drive + "/Victim/a", "victim");
        write_file(drive + "/Victim/f", "victim");
        write_file(drive + "/Victim/old.txt", "victim");
        write_file(drive + "/Victim/s1/a", "victim");
        make_directories(drive + "/EmptyVictim");
    }

    void swap_now()
    {
        swap();
        swap = nullptr;
        at_swap = snapshot_tree(work.path);
    }

    static void before_removal(const char* exact_path, void* context)
    {
        links_run_test& test = *static_cast<links_run_test*>(context);
        if (test.swap && test.swap_before == exact_path)
            test.swap_now();
    }

    // Lists, with a removal failing once (the swap made while its prompt
    // waits) or with the swap made as swap_before is about to be removed.
    void run(const char* failing_file)
    {
        answers = failing_file ? std::vector<int>{ANSWER_RETRY, ANSWER_OK} : std::vector<int>{ANSWER_OK};
        during_prompt = [this](size_t prompt) {
            if (prompt == 0 && swap)
                swap_now();
        };
        confirm();
        if (failing_file)
            posix_platform_inject_fault(OPERATION_DELETE_FILE, failing_file, 1);
        else
            posix_platform_before_removal(before_removal, this);
        ASSERT_TRUE(prepare_installation());
        tick_until_done();
        EXPECT_EQ(swap, nullptr) << "the swap was never made";
        expect_aborted(lines, drive);
        finish_run();
    }

    // Runs with failing's removal failing once, the swap made while its
    // Retry prompt waits; then the notice, and the drive as the swap left
    // it but for the removed entries (below drives/C).
    void expect_stopped_after_retry(const char* failing, const std::string& notice,
                                    const std::vector<std::string>& removed)
    {
        lines.clear();
        run(failing);
        EXPECT_EQ(prompts_among(lines),
                  (text_lines{prompt_line(PROMPT_REMOVAL_ERROR, CAPTION,
                                          "CANNOT REMOVE FILE  C:" + std::string(failing) + "\n", "retry"),
                              prompt_line(PROMPT_ERROR_NOTICE, CAPTION, notice, "ok")}));
        tree expected = at_swap;
        for (const std::string& entry : removed)
            expected.erase("drives/C/" + entry);
        EXPECT_EQ(snapshot_tree(work.path), expected);
    }
};

// The removal acts on the listed entry only: one that was replaced, or
// whose directory was, stops the pass; nothing is deleted after the swap.
TEST_F(links_run_test, an_entry_replaced_after_the_listing_stops_the_removal)
{
    struct changed_case {
        const char* what;
        std::vector<std::string> files;  // the target's, below \Plotter
        const char* failing;             // the swap waits for its Retry prompt; nullptr: for swap_before
        std::string swap_before;
        std::function<void(const std::string& c)> swap;
        std::string changed;
    };
    // clang-format off
    const changed_case cases[] = {
        {"a listed directory moved away and replaced by a link", {"s1/a"}, "\\Plotter\\s1\\a", "",
         [](const std::string& c) { move(c + "/Plotter/s1", c + "/Moved"); make_link(c + "/Victim", c + "/Plotter/s1"); },
         "\\Plotter\\s1\\a"},
        {"a listed directory moved away and replaced by another", {"s1/a"}, "\\Plotter\\s1\\a", "",
         [](const std::string& c) { move(c + "/Plotter/s1", c + "/Moved"); write_file(c + "/Plotter/s1/a", "new"); },
         "\\Plotter\\s1\\a"},
        {"the target itself replaced by a link", {"f"}, "\\Plotter\\f", "",
         [](const std::string& c) { move(c + "/Plotter", c + "/Moved"); make_link(c + "/Victim", c + "/Plotter"); },
         "\\Plotter\\f"},
        // Emptied already: a deletion that followed the link, or took any
        // directory of the name, would succeed.
        {"an emptied directory replaced by a link to an empty one", {"s1/a"}, nullptr, "\\Plotter\\s1",
         [](const std::string& c) { move(c + "/Plotter/s1", c + "/Moved"); make_link(c + "/EmptyVictim", c + "/Plotter/s1"); },
         "\\Plotter\\s1"},
        {"an emptied directory replaced by another empty one", {"s1/a"}, nullptr, "\\Plotter\\s1",
         [](const std::string& c) { move(c + "/Plotter/s1", c + "/Moved"); make_directories(c + "/Plotter/s1"); },
         "\\Plotter\\s1"},
        {"a file replaced by a link to a file", {"f"}, nullptr, "\\Plotter\\f",
         [](const std::string& c) { move(c + "/Plotter/f", c + "/Moved"); make_link(c + "/Victim/f", c + "/Plotter/f"); },
         "\\Plotter\\f"},
        {"a file replaced by another file", {"f"}, nullptr, "\\Plotter\\f",
         [](const std::string& c) { move(c + "/Plotter/f", c + "/Moved"); write_file(c + "/Plotter/f", "new"); },
         "\\Plotter\\f"},
    };
    // clang-format on
    for (const changed_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive + "/Plotter");
        remove_tree(drive + "/Moved");
        for (const std::string& file : test.files)
            write_file(drive + "/Plotter/" + file, "old");
        swap_before = test.swap_before;
        swap = [&] { test.swap(drive); };
        lines.clear();
        run(test.failing);

        text_lines prompts;
        if (test.failing)
            prompts.push_back(prompt_line(PROMPT_REMOVAL_ERROR, CAPTION,
                                          "CANNOT REMOVE FILE  C:" + std::string(test.failing) + "\n", "retry"));
        prompts.push_back(prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                      "CANNOT REMOVE CHANGED ENTRY  C:" + test.changed +
                                          "\nIt was replaced after it was listed, perhaps by a link. The "
                                          "installation has been stopped.\n",
                                      "ok"));
        EXPECT_EQ(prompts_among(lines), prompts);
        EXPECT_EQ(snapshot_tree(work.path), at_swap);
    }
}

// What appears while a Retry prompt waits, after the listing, is met by the
// write pass before it writes anything: an entry in an emptied directory,
// a link or a file where a record's directory goes, a name where its file
// goes.
TEST_F(links_run_test, what_appears_after_the_removal_began_is_refused_before_anything_is_written)
{
    struct planted_case {
        const char* what;
        std::function<void(const std::string& c)> plant;
        std::string notice;
        bool shared_existed = false;  // \Shared was there at the check, and judged
    };
    const std::string stopped = "The installation has been stopped.\n";
    // clang-format off
    const planted_case cases[] = {
        {"a link in the target", [](const std::string& c) { make_link(c + "/Victim", c + "/Plotter/bin"); },
         "CANNOT INSTALL BESIDE  C:\\Plotter\\bin\nIt appeared in the emptied directory during the installation. " + stopped},
        {"a link in the recreate directory", [](const std::string& c) { make_link(c + "/Victim", c + "/Data/cache"); },
         "CANNOT INSTALL BESIDE  C:\\Data\\cache\nIt appeared in the emptied directory during the installation. " + stopped},
        {"a file in the target", [](const std::string& c) { write_file(c + "/Plotter/stray.txt", "stray"); },
         "CANNOT INSTALL BESIDE  C:\\Plotter\\stray.txt\nIt appeared in the emptied directory during the installation. " + stopped},
        {"a link where a record's directory goes", [](const std::string& c) { make_link(c + "/Victim", c + "/Shared"); },
         "CANNOT WRITE THROUGH  C:\\Shared\nIt is a link or a file, not a directory. " + stopped},
        {"a file where a record's directory goes", [](const std::string& c) { write_file(c + "/Shared", "file"); },
         "CANNOT WRITE THROUGH  C:\\Shared\nIt is a link or a file, not a directory. " + stopped},
        {"a folder another user made where a record's directory goes",
         [](const std::string& c) { make_directories(c + "/Shared"); make_link(c + "/Victim/x.txt", c + "/Shared/x.txt"); },
         "CANNOT INSTALL BESIDE  C:\\Shared\nIt appeared in the emptied directory during the installation. " + stopped},
        {"a dangling link where a record's file goes",
         [](const std::string& c) { make_link(c + "/Victim/x.txt", c + "/Shared/x.txt"); },
         "CANNOT WRITE IN FILE  C:\\Shared\\x.txt\n", true},
    };
    // clang-format on
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Data";
    contents.records = {{"\\Shared\\x.txt", "shared"}, {"\\Plotter\\bin\\plot.exe", "MZ"}};
    for (const planted_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive + "/Plotter");
        remove_tree(drive + "/Data");
        remove_tree(drive + "/Shared");
        write_file(drive + "/Plotter/old.txt", "old");
        write_file(drive + "/Data/old.bin", "old");
        if (test.shared_existed)
            make_directories(drive + "/Shared");
        swap = [&] { test.plant(drive); };
        // The removal went on to its end; nothing was written.
        expect_stopped_after_retry("\\Plotter\\old.txt", test.notice, {"Plotter/old.txt", "Data/old.bin"});
    }
}

// The write pass writes only into directories it made: one another user
// made in the emptied target after it was checked empty, with whatever
// rights they chose, is refused as an unexpected file is.
TEST_F(links_run_test, a_directory_made_in_the_target_during_the_write_pass_is_not_written_into)
{
    write_file(drive + "/Plotter/old.txt", "old");
    contents.records = {{"\\Plotter\\a.txt", "a"}, {"\\Plotter\\bin\\plot.exe", "MZ"}};
    swap_before = "\\Plotter\\bin";
    swap = [&] { write_file(drive + "/Plotter/bin/planted.dll", "planted"); };
    run(nullptr);
    EXPECT_EQ(prompts_among(lines),
              (text_lines{prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                      "CANNOT INSTALL BESIDE  C:\\Plotter\\bin\nIt appeared in the emptied directory "
                                      "during the installation. The installation has been stopped.\n",
                                      "ok")}));
    EXPECT_EQ(snapshot_tree(work.path), at_swap);
}

// A directory to fill, or one on its way, is used only while it is the one
// judged before the first deletion: one missing then and made since, or one
// put in its place, may be another user's, with whatever rights they chose.
TEST_F(links_run_test, a_directory_to_fill_that_is_not_the_one_judged_is_not_used)
{
    struct planted_case {
        const char* what;
        const char* target;
        std::function<void(const std::string& c)> plant;
        std::string notice;
    };
    // clang-format off
    const planted_case cases[] = {
        {"the target, missing when judged", "\\Plotter",
         [](const std::string& c) { make_directories(c + "/Plotter"); },
         "CANNOT LIST DIRECTORY  C:\\Plotter\n"},
        {"a folder on the target's way, missing when judged", "\\Apps\\Plotter",
         [](const std::string& c) { make_directories(c + "/Apps"); },
         "CANNOT INSTALL BESIDE  C:\\Apps\nIt appeared in the emptied directory during the installation. "
         "The installation has been stopped.\n"},
    };
    // clang-format on
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Data";
    for (const planted_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive + "/Data");
        write_file(drive + "/Data/old.bin", "old");
        contents.target_directory = test.target;
        contents.records = {{std::string(test.target) + "\\a.txt", "a"}};
        swap = [&] { test.plant(drive); };
        expect_stopped_after_retry("\\Data\\old.bin", test.notice, {"Data/old.bin"});
        remove_tree(drive + "/Plotter");
        remove_tree(drive + "/Apps");
    }
}

// The target swapped for another directory between its judgement and its
// listing (Windows holds it from its judgement on, and compares the file
// index of what it lists with the held one's) is not emptied.
TEST_F(links_run_test, a_target_replaced_before_its_listing_is_refused_with_nothing_changed)
{
    write_file(drive + "/Plotter/old.txt", "old");
    swap_before = "\\Plotter";
    swap = [&] {
        move(drive + "/Plotter", drive + "/Moved");
        write_file(drive + "/Plotter/theirs.txt", "theirs");
    };
    answers = {ANSWER_OK};
    confirm();
    posix_platform_before_listing(before_removal, this);
    EXPECT_FALSE(prepare_installation());
    EXPECT_EQ(swap, nullptr) << "the swap was never made";
    EXPECT_EQ(prompts_among(lines),
              (text_lines{prompt_line(PROMPT_ERROR_NOTICE, CAPTION, "CANNOT LIST DIRECTORY  C:\\Plotter\n", "ok")}));
    EXPECT_EQ(snapshot_tree(work.path), at_swap);
    finish_run();
}

// A file the pass made is written again for a later record of its name
// only while it has that one name: a second one, given by another user in
// a folder of theirs, would let them read and keep what is written.
TEST_F(links_run_test, a_file_of_the_pass_given_a_second_name_is_not_written_again)
{
    contents.records = {{"\\Plotter\\a.txt", "first"}, {"\\Plotter\\sub\\x", "x"}, {"\\Plotter\\a.txt", "second"}};
    swap_before = "\\Plotter\\sub";
    swap = [&] {
        make_directories(drive + "/Other");
        ASSERT_EQ(link((drive + "/Plotter/a.txt").c_str(), (drive + "/Other/copy.txt").c_str()), 0);
    };
    run(nullptr);
    EXPECT_EQ(prompts_among(lines), (text_lines{prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                                            "CANNOT WRITE IN FILE  C:\\Plotter\\a.txt\n", "ok")}));
    EXPECT_EQ(read_file(drive + "/Other/copy.txt"), "first");
}

// The target moved away while a removal in it waited, a link put in its
// place: the pass goes on deleting the listed entries where they now are,
// in the moved directory it holds, and the write pass refuses the link.
// (On Windows the held directory cannot be moved at all.)
TEST_F(links_run_test, a_target_moved_away_during_the_removal_is_never_written_through)
{
    write_file(drive + "/Plotter/old.txt", "old");
    write_file(drive + "/Plotter/s1/a", "old");
    swap = [&] {
        move(drive + "/Plotter", drive + "/Moved");
        make_link(drive + "/Victim", drive + "/Plotter");
    };
    run("\\Plotter\\old.txt");
    EXPECT_EQ(
        prompts_among(lines),
        (text_lines{prompt_line(PROMPT_REMOVAL_ERROR, CAPTION, "CANNOT REMOVE FILE  C:\\Plotter\\old.txt\n", "retry"),
                    prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                "CANNOT WRITE THROUGH  C:\\Plotter\nIt is a link or a file, not a directory. "
                                "The installation has been stopped.\n",
                                "ok")}));
    // Whatever the listing order left of it at the swap is gone; the rest,
    // the victim included, is as it was.
    tree expected;
    for (const auto& [path, contents] : at_swap)
        if (path.rfind("drives/C/Moved/", 0) != 0)
            expected[path] = contents;
    EXPECT_EQ(snapshot_tree(work.path), expected);
}

}  // namespace
