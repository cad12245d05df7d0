// The removal list: what emptying the target (and recreate) directory will
// delete, in which order, and how the buffer grows. Built from real
// directories through the POSIX platform; the recreate cases also run the
// installation to its end.
#include "platform_faults.h"
#include "removal_list.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The list as "file PATH" and "dir PATH", in list order.
std::vector<std::string> listed()
{
    std::vector<std::string> entries;
    // A null buffer, as after a failed listing, gives an empty result instead of a read through
    // null.
    const unsigned char* buffer = installer_state.list_buffer;
    // Entries differ in length and lie back to back, so each start is known only from the sizes of
    // those before it; they must be read from the front.
    uint32_t offset = 0;
    for (int i = 0; buffer && i < installer_state.entry_count; ++i) {
        const removal_entry entry = read_removal_entry(buffer, offset);
        // An unknown marker becomes "? " instead of stopping the walk, so a failed comparison
        // shows the bad entry together with its path.
        entries.push_back((entry.marker == ENTRY_FILE        ? "file "
                           : entry.marker == ENTRY_DIRECTORY ? "dir "
                                                             : "? ") +
                          std::string(entry.path));
        offset += entry.size;
    }
    return entries;
}

// The host decides the order in which a directory's names are read, so tests compare sorted copies
// and leave the order to expect_post_order. Taking the vector by value lets callers pass a
// temporary or a braced list and keeps their own list in its order.
std::vector<std::string> sorted(std::vector<std::string> entries)
{
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Post-order: everything below a directory comes in one run right before
// the directory's own entry.
void expect_post_order(const std::vector<std::string>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].compare(0, 4, "dir ") != 0)
            continue;
        // The closing backslash keeps siblings apart: "dir \Plotter\x" gives "\Plotter\x\", which
        // does not match "\Plotter\xy". It also keeps the directory's own entry from counting as
        // something below itself.
        const std::string below = entries[i].substr(4) + "\\";
        // Walks back over the unbroken run of entries below the directory. For an empty directory
        // it stays at i, and the run is empty.
        size_t first = i;
        while (first > 0 && entries[first - 1].find(below) != std::string::npos)
            --first;
        // Anything below the directory but outside the run is an error, whether it comes after the
        // directory or is cut off from it. With "d\b", "a", "dir d" the run before index 2 is
        // empty because "a" interrupts it, so index 0 is reported.
        for (size_t j = 0; j < entries.size(); ++j)
            if ((j < first || j > i) && entries[j].find(below) != std::string::npos)
                ADD_FAILURE() << entries[j] << " is not right before " << entries[i];
    }
}

// Adds the successful case to the run fixture. Tests that expect a refusal call confirm_and_list
// or prepare_removal_list themselves, as list_target counts a false result as a failure.
class removal_list_test : public installer_run_test {
protected:
    // Builds the list of what is under drive C's \Plotter.
    std::vector<std::string> list_target()
    {
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a vector cannot do.
        EXPECT_TRUE(confirm_and_list());
        EXPECT_EQ(installer_state.list_offset, 0u);
        return listed();
    }
};

TEST_F(removal_list_test, a_directory_follows_its_contents_and_the_top_directory_is_never_listed)
{
    write_file(drive + "/Plotter/a", "a");
    write_file(drive + "/Plotter/d/b", "b");
    const std::vector<std::string> entries = list_target();
    // Both orders are right, since the host may give "a" or "d" first. What is fixed is that d\b
    // precedes d, and that \Plotter itself is in neither list.
    const std::vector<std::string> a_first = {"file \\Plotter\\a", "file \\Plotter\\d\\b", "dir \\Plotter\\d"};
    const std::vector<std::string> pair_first = {"file \\Plotter\\d\\b", "dir \\Plotter\\d", "file \\Plotter\\a"};
    EXPECT_TRUE(entries == a_first || entries == pair_first) << ::testing::PrintToString(entries);
}

TEST_F(removal_list_test, every_kind_of_entry_is_listed_and_deep_trees_in_post_order)
{
    write_file(drive + "/Plotter/plain", "");
    write_file(drive + "/Plotter/.hidden", "");  // a dot-name is hidden on this platform
    // This name and the next begin with dots but are neither "." nor "..". A listing that skipped
    // by the leading dots alone would miss them and leave them on the disk.
    write_file(drive + "/Plotter/..two-dots", "");
    write_file(drive + "/Plotter/...", "");
    write_file(drive + "/Plotter/read-only", "");
    chmod((drive + "/Plotter/read-only").c_str(), 0444);
    make_directories(drive + "/Plotter/empty");
    make_directories(drive + "/Plotter/.config");
    write_file(drive + "/Plotter/x/y/z/deep", "");
    write_file(drive + "/Plotter/x/y/beside", "");
    write_file(drive + "/Plotter/x/top", "");
    const std::vector<std::string> entries = list_target();
    EXPECT_EQ(sorted(entries), sorted({"file \\Plotter\\plain", "file \\Plotter\\.hidden", "file \\Plotter\\..two-dots",
                                       "file \\Plotter\\...", "file \\Plotter\\read-only", "dir \\Plotter\\empty",
                                       "dir \\Plotter\\.config", "file \\Plotter\\x\\y\\z\\deep",
                                       "dir \\Plotter\\x\\y\\z", "file \\Plotter\\x\\y\\beside", "dir \\Plotter\\x\\y",
                                       "file \\Plotter\\x\\top", "dir \\Plotter\\x"}));
    expect_post_order(entries);
    // Eight files and five directories: empty, .config, z, y and x. The stored count must agree
    // with them, because listed() relies on it to know where to stop.
    EXPECT_EQ(installer_state.entry_count, 13);
}

TEST_F(removal_list_test, a_missing_or_empty_target_gives_no_entries)
{
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists);
        if (exists)
            make_directories(drive + "/Plotter");
        EXPECT_TRUE(list_target().empty());
        EXPECT_EQ(installer_state.entry_count, 0);
        // Having nothing to delete is a success, not a failure: the buffer is allocated all the
        // same and begins with a zero byte.
        EXPECT_EQ(installer_state.list_buffer[0], 0);
        finish_run();
    }
}

TEST_F(removal_list_test, links_are_listed_as_links_and_never_walked_into)
{
    // Bait outside the target: if a link were followed, keep, deep or file would turn up in the
    // list as additional entries.
    write_file(work.path + "/outside/keep/deep", "outside");
    write_file(work.path + "/outside/file", "outside");
    make_directories(drive + "/Plotter");
    ASSERT_EQ(symlink((work.path + "/outside").c_str(), (drive + "/Plotter/directory-link").c_str()), 0);
    ASSERT_EQ(symlink((work.path + "/outside/file").c_str(), (drive + "/Plotter/file-link").c_str()), 0);
    ASSERT_EQ(symlink((work.path + "/nowhere").c_str(), (drive + "/Plotter/dangling").c_str()), 0);
    // The link to a directory is listed as a directory, the other two as files, including the one
    // whose destination does not exist. Exactly three entries also shows that nothing behind the
    // links was added.
    EXPECT_EQ(sorted(list_target()),
              sorted({"dir \\Plotter\\directory-link", "file \\Plotter\\file-link", "file \\Plotter\\dangling"}));
}

TEST_F(removal_list_test, the_buffer_grows_by_half_only_when_an_entry_does_not_fit)
{
    // Under \T an ASCII name of n bytes makes an entry of 2n + 25: the
    // marker, "\T\" and the name with a terminator twice (as shown and
    // exact), and the identity's 16 bytes.
    struct growth_case {
        const char* name;
        int full_entries;      // entries of 251 bytes
        int last_entry_bytes;  // 0: none
        uint32_t capacity;
    };
    // 39 entries of 251 bytes take 9789, leaving 211 of 10000. The last entry of 211 fills the
    // buffer exactly; a name one byte longer makes it 213, as the name is stored twice, and 10002
    // no longer fits. 100 entries take 25100 bytes, more than 22500 and less than 33750.
    const growth_case cases[] = {
        {"the last entry ends exactly at the capacity", 39, 211, 10000},
        {"one byte more grows the buffer once", 39, 213, 15000},
        {"a long list grows it step by step", 100, 0, 33750},  // 10000, 15000, 22500, 33750
    };
    contents.target_directory = "\\T";
    for (const growth_case& test : cases) {
        SCOPED_TRACE(test.name);
        // Files left from the previous case would add entries and upset the byte count.
        remove_tree(drive + "/T");
        std::vector<std::string> expected;
        for (int i = 0; i < test.full_entries + (test.last_entry_bytes ? 1 : 0); ++i) {
            // The entry formula turned round: 251 bytes need a name of (251 - 25) / 2 = 113 bytes,
            // 211 need 93 and 213 need 94.
            const size_t length = static_cast<size_t>((i < test.full_entries ? 251 : test.last_entry_bytes) - 25) / 2;
            // The four-digit number keeps the names distinct; the filling then brings each to its
            // exact length.
            std::string name = std::to_string(1000 + i);
            name += std::string(length - name.size(), 'n');
            write_file(drive + "/T/" + name, "");
            expected.push_back("file \\T\\" + name);
        }
        ASSERT_TRUE(confirm_and_list());
        // The total is the same in whatever order the host gives the names, so the final capacity
        // can be compared exactly.
        EXPECT_EQ(installer_state.list_capacity, test.capacity);
        EXPECT_EQ(sorted(listed()), sorted(expected));
        finish_run();
    }
}

// Found while listing, so that nothing is deleted: otherwise the pass would
// stop at the entry after deleting everything before it.
TEST_F(removal_list_test, an_entry_that_cannot_be_reached_exactly_is_refused_before_anything_is_deleted)
{
    // Five levels of 200-byte names fit the 1024-byte buffer; a sixth does not.
    contents.target_directory = "\\T";
    // The same path is built twice, with slashes for creating it on the host and with backslashes
    // for the expected notice.
    std::string fifth_host = drive + "/T";
    std::string fifth = "\\T";
    for (char level = 'a'; level <= 'e'; ++level) {
        fifth_host += "/" + std::string(200, level);
        fifth += "\\" + std::string(200, level);
    }
    // The path in the notice is the first thing that cannot be used, which need not be the file
    // created: in the first case it is the sixth directory, not the file in it.
    struct unreachable_case {
        const char* what;
        std::string host_file;
        std::string shown;
    };
    // "\T" and five levels of 201 bytes, separators included, make 1007 bytes. A sixth level would
    // make 1208 and the 100-byte file name 1108, both over 1024, while the fifth directory itself
    // can still be named.
    const unreachable_case cases[] = {
        {"a directory too deep", fifth_host + "/" + std::string(200, 'f') + "/file",
         fifth + "\\" + std::string(200, 'f')},
        {"a file name that does not fit", fifth_host + "/" + std::string(100, 'g'),
         fifth + "\\" + std::string(100, 'g')},
        // Host names that no Windows name could be: a deletion by them would
        // reach something else, or nothing.
        {"a name holding a backslash", drive + "/T/sub/x0\\", "\\T\\sub\\x0\\"},
        {"a name holding a colon", drive + "/T/a:b", "\\T\\a:b"},
        // No Windows name converts to bytes that are no UTF-8.
        {"a name that is no UTF-8", drive + "/T/caf\xE9.txt", "\\T\\caf?.txt"},
    };
    for (const unreachable_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive);
        // An ordinary file beside the unusable one: it could be deleted, so its survival shows
        // that the refusal came first.
        write_file(drive + "/T/plain.txt", "old");
        write_file(test.host_file, "old");
        const auto before = snapshot_tree(drives);
        lines.clear();
        answers = {ANSWER_OK};
        EXPECT_FALSE(confirm_and_list());
        EXPECT_EQ(lines,
                  (std::vector<std::string>{prompt_line(
                      0x1010, "Plotter installation",
                      "CANNOT REMOVE  C:" + test.shown +
                          "\nIts name or its length cannot be used by this installer. Nothing has been changed.\n",
                      "ok")}));
        EXPECT_EQ(installer_state.abort_flag, 1);
        // The part of the list built before the refusal is released, so no later step can delete
        // from an incomplete list.
        EXPECT_EQ(installer_state.list_buffer, nullptr);
        EXPECT_EQ(snapshot_tree(drives), before);
        finish_run();
    }
}

TEST_F(removal_list_test, a_directory_that_cannot_be_listed_is_refused_before_anything_is_deleted)
{
    write_file(drive + "/Plotter/a.txt", "old");
    write_file(drive + "/Plotter/locked/b.txt", "old");
    // The failure is tried in a subdirectory, met when the listing of its parent has already
    // begun, and in the target itself. The notice must name the directory that failed, not always
    // the top one.
    const char* const unlisted[] = {"\\Plotter\\locked", "\\Plotter"};
    // Not listed at all, or cut short by an error after the first entry:
    // what was not read is not known to be absent.
    for (const posix_operation operation : {OPERATION_LIST_DIRECTORY, OPERATION_LIST_CUT_SHORT})
        for (const char* directory : unlisted) {
            SCOPED_TRACE(directory + std::string(operation == OPERATION_LIST_CUT_SHORT ? ", cut short" : ""));
            const auto before = snapshot_tree(drives);
            answers = {ANSWER_OK};
            confirm();
            // Set between confirm() and prepare_removal_list(), which is why confirm_and_list is
            // not used here: the fault must strike the listing and not the step before it.
            posix_platform_inject_fault(operation, directory, FAIL_ALWAYS);
            EXPECT_FALSE(prepare_removal_list());
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 prompt_line(0x1010, "Plotter installation",
                                             "CANNOT LIST DIRECTORY  C:" + std::string(directory) + "\n", "ok")}));
            EXPECT_EQ(installer_state.abort_flag, 1);
            EXPECT_EQ(snapshot_tree(drives), before);
            finish_run();
        }
}

TEST_F(removal_list_test, running_out_of_memory_lists_nothing_and_removes_nothing)
{
    struct memory_case {
        const char* name;
        int successes;  // allocations that succeed first
    };
    // With no success the first buffer fails; with one, that buffer is obtained and the request
    // for a larger one fails.
    const memory_case cases[] = {{"the list cannot be allocated", 0}, {"the list cannot grow", 1}};
    // Each name has 244 bytes, so an entry takes 1 + 2 * (9 + 244 + 1) + 16 = 525 bytes. Nineteen
    // fit in the first 10000 bytes and the twentieth does not, so the 50 files make the list grow.
    for (int i = 0; i < 50; ++i)
        write_file(drive + "/Plotter/" + std::to_string(1000 + i) + std::string(240, 'n'), "");
    for (const memory_case& test : cases) {
        SCOPED_TRACE(test.name);
        answers = {ANSWER_OK};
        const auto before = snapshot_tree(drives);
        confirm();
        // Injected after confirm(), so that allocations made there are not counted among the
        // successes.
        posix_platform_inject_fault(OPERATION_ALLOCATE, "", 1, test.successes);
        EXPECT_FALSE(prepare_removal_list());
        // Lack of memory is reported with the same notice as an unreadable directory, naming the
        // target.
        EXPECT_EQ(lines, (std::vector<std::string>{prompt_line(0x1010, "Plotter installation",
                                                               "CANNOT LIST DIRECTORY  C:\\Plotter\n", "ok")}));
        EXPECT_EQ(installer_state.abort_flag, 1);
        EXPECT_EQ(installer_state.list_buffer, nullptr);
        EXPECT_EQ(snapshot_tree(drives), before);
        finish_run();
    }
}

TEST_F(removal_list_test, the_recreate_directory_is_emptied_after_the_target_each_entry_once_and_exists_at_the_end)
{
    using tree = std::map<std::string, std::string>;
    // The entries are kept in two groups because their order is free within a group but not
    // between them: all of the target's come before the recreate directory's. What lies in both
    // directories belongs to the first group alone.
    struct recreate_case {
        const char* name;
        const char* target;
        const char* recreate;
        std::vector<std::string> files;  // on drive C, '/'-separated
        std::vector<std::string> target_entries;
        std::vector<std::string> recreate_entries;
        // Directories are keys ending in '/' with an empty value, files map to their contents. The
        // old files are written empty, so "new" can only come from the installed record.
        tree after;  // with the record \<target>\p written
    };
    // One row a case, laid out by hand.
    // clang-format off
    const recreate_case cases[] = {
        {"apart, no record in it", "\\Plotter", "\\Cache", {"Plotter/a", "Cache/c", "Cache/s/d", "Other/o"},
         {"file \\Plotter\\a"},
         {"file \\Cache\\c", "file \\Cache\\s\\d", "dir \\Cache\\s"},
         {{"Cache/", ""}, {"Other/", ""}, {"Other/o", ""}, {"Plotter/", ""}, {"Plotter/p", "new"}}},
        {"missing, several levels deep", "\\Plotter", "\\Data\\cache\\v1", {"Plotter/a"}, {"file \\Plotter\\a"}, {},
         {{"Data/", ""}, {"Data/cache/", ""}, {"Data/cache/v1/", ""}, {"Plotter/", ""}, {"Plotter/p", "new"}}},
        {"inside the target", "\\Plotter", "\\Plotter\\cache", {"Plotter/a", "Plotter/cache/c"},
         {"file \\Plotter\\a", "file \\Plotter\\cache\\c", "dir \\Plotter\\cache"},
         {},
         {{"Plotter/", ""}, {"Plotter/cache/", ""}, {"Plotter/p", "new"}}},
        {"inside the target, named in another case", "\\Caf\xE9", "\\CAF\xC9\\cache",
         {"Caf\xC3\xA9/a", "Caf\xC3\xA9/cache/c"},  // UTF-8 on the host
         {"file \\Caf\xE9\\a", "file \\Caf\xE9\\cache\\c", "dir \\Caf\xE9\\cache"},
         {},
         {{"Caf\xC3\xA9/", ""}, {"Caf\xC3\xA9/cache/", ""}, {"Caf\xC3\xA9/p", "new"}}},
        {"the target itself, written otherwise", "\\Plotter", "\\./Plotter/", {"Plotter/a"}, {"file \\Plotter\\a"}, {},
         {{"Plotter/", ""}, {"Plotter/p", "new"}}},
        {"holding the target", "\\App\\sub\\Plotter", "\\App",
         {"App/sub/Plotter/a", "App/sub/s", "App/x", "App/other/o"},
         {"file \\App\\sub\\Plotter\\a"},
         // \App\sub holds the target, which stays: it is never empty.
         {"file \\App\\sub\\s", "file \\App\\x", "file \\App\\other\\o", "dir \\App\\other"},
         {{"App/", ""}, {"App/sub/", ""}, {"App/sub/Plotter/", ""}, {"App/sub/Plotter/p", "new"}}},
    };
    // clang-format on
    for (const recreate_case& test : cases) {
        SCOPED_TRACE(test.name);
        remove_tree(drive);
        // remove_tree took the drive's own directory too, and it has to exist before the run.
        make_directories(drive);
        for (const std::string& file : test.files)
            write_file(drive + "/" + file, "");
        contents.target_directory = test.target;
        contents.recreate_flag = 1;
        contents.recreate_directory = test.recreate;
        contents.records = {{std::string(test.target) + "\\p", "new"}};
        ASSERT_TRUE(confirm_and_list());
        const std::vector<std::string> entries = listed();
        // Fatal, because the split below steps target_entries.size() places into the list and
        // would run past the end of a shorter one.
        ASSERT_EQ(entries.size(), test.target_entries.size() + test.recreate_entries.size());
        const std::vector<std::string> target_part(entries.begin(), entries.begin() + test.target_entries.size());
        const std::vector<std::string> recreate_part(entries.begin() + test.target_entries.size(), entries.end());
        EXPECT_EQ(sorted(target_part), sorted(test.target_entries));
        EXPECT_EQ(sorted(recreate_part), sorted(test.recreate_entries));
        // Checked over the whole list, so a directory in one group with contents in the other
        // would be noticed as well.
        expect_post_order(entries);

        tick_until_done();
        EXPECT_TRUE(prompts_among(lines).empty());
        EXPECT_EQ(installer_state.finished_flag, 1);
        // Compares the whole drive, which covers three things at once: the listed entries are
        // gone, what lies outside both directories is still there, and the recreate directory
        // exists even if it was missing before or was deleted along with the target's contents.
        EXPECT_EQ(files_of_tree(drive), test.after);
        finish_run();
    }
}

}  // namespace
