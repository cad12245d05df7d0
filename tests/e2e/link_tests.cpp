// Links another user plants on the way to, or inside, the directories the
// installer empties, under Wine. The installer runs as administrator on
// shared machines, where a standard user may make a folder at a drive's
// root and a junction in it. Wine has no junctions: a Linux symbolic link
// on a mapped drive stands for one (Wine lists it as a reparse point, but a
// handle opened on it reaches its target). Each case says which Windows
// behaviour it stands for. Every case compares the whole drive afterwards:
// nothing outside the target changes, and a refusal before the first
// deletion changes nothing at all.
//
// A Linux link to a file is left out: Wine shows it as a plain file and
// DeleteFileW deletes its target, so no installer could tell it from one
// there, and a Windows file link behaves otherwise.
#include <algorithm>

#include "installation_scenario.h"

namespace {

namespace fs = std::filesystem;

// An entry made on the drive before the installer starts, or while it
// waits: paths are drive-relative with '/'.
struct planted {
    char type;  // 'f' file, 'd' directory, 'l' Linux link
    std::string path;
    std::string contents;  // a file's bytes, or where a link leads (drive-relative)
};

planted file(const std::string& path, const std::string& contents)
{
    return {'f', path, contents};
}

planted directory(const std::string& path)
{
    return {'d', path, ""};
}

planted link(const std::string& path, const std::string& to)
{
    return {'l', path, to};
}

// The text a link's snapshot entry holds: relative, as planted.
std::string link_text(const std::string& path, const std::string& to)
{
    return fs::path(to).lexically_relative(fs::path(path).parent_path()).string();
}

// A product in target (drive-relative, Windows form), with a recreate
// directory when one is given.
archive_contents product(const std::string& target, const std::string& recreate = "")
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = target;
    if (!recreate.empty()) {
        contents.recreate_flag = 1;
        contents.recreate_directory = recreate;
    }
    contents.records = {record(target + "\\bin\\plot.exe", "new program"),
                        record(target + "\\readme.txt", "new readme")};
    return contents;
}

// Where the link leads is read from its own reparse data, which Wine does
// not give for a host link (FSCTL_GET_REPARSE_POINT fails): the notice
// then says what it is. Nothing is opened through a link to show where it
// leads. On Windows a junction to D:\Victim shows "It leads to D:\Victim".
std::string through_link_text(const std::string& link, const std::string& /* destination on Windows */)
{
    return "CANNOT INSTALL THROUGH A LINK  D:" + link +
           "\nIt is a link, a junction or a mount point. Another user may have made it. Nothing has been changed.\n";
}

std::string cannot_remove_link_text(const std::string& path)
{
    return "CANNOT REMOVE THE LINK  D:" + path +
           "\nThis system would delete what it leads to, not the link. Nothing has been changed.\n";
}

std::string write_in_file_text(const std::string& path)
{
    return "CANNOT WRITE IN FILE  D:" + path + "\n";
}

std::string changed_entry_text(const std::string& path)
{
    return "CANNOT REMOVE CHANGED ENTRY  D:" + path +
           "\nIt was replaced after it was listed, perhaps by a link. The installation has been stopped.\n";
}

std::string install_beside_text(const std::string& path)
{
    return "CANNOT INSTALL BESIDE  D:" + path +
           "\nIt appeared in the emptied directory during the installation. The installation has been stopped.\n";
}

// An entry the installer made: its mode is whatever Wine gives new entries.
const unsigned ANY_MODE = ~0u;

class LinkScenario : public InstallationScenario {
protected:
    archive_contents contents;
    running_program installer;

    std::string on_host(const std::string& path) const { return scenario.drives.at('D') + "/" + path; }

    void plant(const planted& entry)
    {
        const std::string path = on_host(entry.path);
        fs::create_directories(fs::path(path).parent_path());
        if (entry.type == 'f')
            std::ofstream(path) << entry.contents;
        else if (entry.type == 'd')
            fs::create_directories(path);
        else
            fs::create_symlink(link_text(entry.path, entry.contents), path);
    }

    // The prefix, the drive as given, and the installer started beside the
    // driver; before: the drive then.
    void start(const std::vector<planted>& drive, disk_snapshot& before)
    {
        ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
        for (const planted& entry : drive)
            plant(entry);
        ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
        before = snapshot_drives().at('D');
    }

    void confirm()
    {
        ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
    }

    // The notice, answered; the installer then ends by itself.
    void expect_notice_and_end(const std::string& notice)
    {
        ASSERT_NO_FATAL_FAILURE(answer({ERROR_NOTICE, caption_for(contents), notice, "ok"}));
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    }

    // The whole drive is expected, byte for byte and link for link; an
    // entry of ANY_MODE takes the mode found.
    void expect_drive(disk_snapshot expected, const std::string& when) const
    {
        const disk_snapshot found = snapshot_drives().at('D');
        for (auto& [path, entry] : expected) {
            const auto there = found.find(path);
            if (entry.mode == ANY_MODE && there != found.end())
                entry.mode = there->second.mode;
        }
        EXPECT_EQ(describe_differences(expected, found), "") << "drive D: " << when;
    }

    static void remove_below(disk_snapshot& snapshot, const std::string& path)
    {
        for (auto at = snapshot.begin(); at != snapshot.end();)
            at = at->first == path || at->first.compare(0, path.size() + 1, path + "/") == 0 ? snapshot.erase(at)
                                                                                             : std::next(at);
    }

    // snapshot with the paths removed, each with everything below it, and
    // the entries added.
    static disk_snapshot changed(disk_snapshot snapshot, const std::vector<std::string>& removed,
                                 const std::vector<planted>& added)
    {
        for (const std::string& path : removed)
            remove_below(snapshot, path);
        for (const planted& entry : added)
            snapshot[entry.path] = {entry.type, entry.type == 'l' ? 0777u : ANY_MODE,
                                    entry.type == 'l' ? link_text(entry.path, entry.contents) : entry.contents};
        return snapshot;
    }
};

// A drive as a user left it before the installer ran, the notice it gives,
// and how the drive differs afterwards.
struct planted_case {
    const char* name;
    archive_contents contents;
    std::vector<planted> drive;
    std::string notice;
    std::vector<std::string> removed;  // by the removal pass, each with everything below it
    std::vector<planted> written;      // by the write pass
};

std::ostream& operator<<(std::ostream& out, const planted_case& planted)
{
    return out << planted.name;
}

class PlantedLink : public LinkScenario, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedLink, EndsWithTheNoticeAndNothingReachedThroughIt)
{
    contents = GetParam().contents;
    disk_snapshot before;
    ASSERT_NO_FATAL_FAILURE(start(GetParam().drive, before));
    ASSERT_NO_FATAL_FAILURE(confirm());
    ASSERT_NO_FATAL_FAILURE(expect_notice_and_end(GetParam().notice));
    expect_drive(changed(before, GetParam().removed, GetParam().written), "after the installer ended");
}

const std::vector<planted> VICTIM = {file("Victim/precious.txt", "another user's"),
                                     file("Victim/inner/deep.txt", "another user's too")};

std::vector<planted> with(std::vector<planted> entries, const std::vector<planted>& more)
{
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// Refused before the first deletion, the drive unchanged.
INSTANTIATE_TEST_SUITE_P(
    BeforeTheFirstDeletion, PlantedLink,
    testing::Values(
        // Windows: a junction D:\Plotter to another user's folder, made
        // before an administrator runs the installer.
        planted_case{"TargetIsALink",
                     product("\\Plotter"),
                     with(VICTIM, {link("Plotter", "Victim")}),
                     through_link_text("\\Plotter", "\\Victim"),
                     {},
                     {}},
        // Windows: the "Remove and create" directory is such a junction.
        planted_case{"RecreateDirectoryIsALink",
                     product("\\Plotter", "\\Data"),
                     with(VICTIM, {file("Plotter/readme.txt", "old readme"), link("Data", "Victim")}),
                     through_link_text("\\Data", "\\Victim"),
                     {},
                     {}},
        // Windows: a junction above the target; what the target names
        // inside it is another user's.
        planted_case{
            "LinkAboveTheTarget",
            product("\\Vendor\\Plotter"),
            with(VICTIM, {file("Victim/Plotter/readme.txt", "another user's readme"), link("Vendor", "Victim")}),
            through_link_text("\\Vendor", "\\Victim"),
            {},
            {}},
        // Windows: a junction inside the target is removed as the junction
        // and EmptyVictim is kept. Wine's RemoveDirectoryW would remove
        // EmptyVictim and leave the link.
        planted_case{
            "LinkInsideTheTargetToAnEmptyDirectory",
            product("\\Plotter"),
            {file("Plotter/readme.txt", "old readme"), directory("EmptyVictim"), link("Plotter/bin", "EmptyVictim")},
            cannot_remove_link_text("\\Plotter\\bin"),
            {},
            {}},
        // Windows: as above; a listing that walked into the link would
        // empty Victim.
        planted_case{"LinkInsideTheTargetToAFullDirectory",
                     product("\\Plotter"),
                     with(VICTIM, {file("Plotter/readme.txt", "old readme"), link("Plotter/bin", "Victim")}),
                     cannot_remove_link_text("\\Plotter\\bin"),
                     {},
                     {}},
        // Windows: a recreate directory inside the target is an entry of
        // the target: the junction goes as the junction, and the write pass
        // makes a real directory in its place.
        planted_case{"RecreateDirectoryInsideTheTargetIsALink",
                     product("\\Plotter", "\\Plotter\\Data"),
                     with(VICTIM, {file("Plotter/readme.txt", "old readme"), link("Plotter/Data", "Victim")}),
                     cannot_remove_link_text("\\Plotter\\Data"),
                     {},
                     {}}),
    [](const testing::TestParamInfo<planted_case>& info) { return info.param.name; });

// Wine does not list a dangling link, so the removal pass leaves it; the
// write pass creates new files only, and refuses its name rather than
// create what it leads to.
INSTANTIATE_TEST_SUITE_P(Dangling, PlantedLink,
                         testing::Values(
                             // Windows: a dangling link in the target is listed and removed as
                             // the link, and readme.txt is written as a new file. Opening the
                             // name to write would create D:\Outside\new.txt.
                             planted_case{"RecordNameIsADanglingLink",
                                          product("\\Plotter"),
                                          {file("Outside/other.txt", "another user's"), file("Plotter/old.txt", "old"),
                                           file("Plotter/bin/old.dll", "old library"),
                                           link("Plotter/readme.txt", "Outside/new.txt")},
                                          write_in_file_text("\\Plotter\\readme.txt"),
                                          {"Plotter/old.txt", "Plotter/bin"},
                                          {directory("Plotter/bin"), file("Plotter/bin/plot.exe", "new program")}},
                             // Windows: a junction D:\Plotter to a folder that does not exist is
                             // listed as a reparse point, and refused as a link before anything
                             // is deleted. Here nothing is listed or deleted, and D:\Nowhere is
                             // never made.
                             planted_case{"TargetIsADanglingLink",
                                          product("\\Plotter"),
                                          {file("Outside/other.txt", "another user's"), link("Plotter", "Nowhere")},
                                          write_in_file_text("\\Plotter\\bin\\plot.exe"),
                                          {},
                                          {}}),
                         [](const testing::TestParamInfo<planted_case>& info) { return info.param.name; });

// What another user does while the removal-error prompt waits.
struct step {
    char kind;  // 'm' move (rename), 'd' make a directory, 'l' make a Linux link
    std::string path;
    std::string to;  // where a move goes, where a link leads
};

struct waiting_case {
    const char* name;
    std::vector<planted> drive;  // besides the held file
    std::vector<step> steps;
    bool through_win32;  // the steps made by the driver, as a Windows program would
    std::string notice;
    // Each with everything below it; the held file among them when the
    // installation went past its check before the first deletion.
    std::vector<std::string> removed;
};

std::ostream& operator<<(std::ostream& out, const waiting_case& waiting)
{
    return out << waiting.name;
}

// A held file is found before the first deletion: its prompt comes with
// nothing deleted, every change is made before any entry is removed, and
// Retry looks at every entry again. A change to a listed entry is then
// refused before anything is deleted; one beside them is met by the write
// pass.
const char* const HELD = "Plotter/held.txt";
const char* const HELD_PATH = "\\Plotter\\held.txt";

class LinkWhileRetryWaits : public LinkScenario, public testing::WithParamInterface<waiting_case> {
protected:
    std::string windows_path(const std::string& path) const
    {
        std::string windows = "D:\\" + path;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        return windows;
    }

    void take(const step& change, bool through_win32)
    {
        if (through_win32) {
            ASSERT_NE(change.kind, 'l') << "Windows programs make no links under Wine";
            const std::string command =
                change.kind == 'm' ? "move " + quoted(windows_path(change.path)) + " " + quoted(windows_path(change.to))
                                   : "mkdir " + quoted(windows_path(change.path));
            ASSERT_EQ(driver_command(command), std::vector<std::string>{change.kind == 'm' ? "moved" : "made"});
        } else if (change.kind == 'm') {
            fs::rename(on_host(change.path), on_host(change.to));
        } else {
            plant(change.kind == 'd' ? directory(change.path) : link(change.path, change.to));
        }
    }

    // The drive as the steps should leave it.
    static disk_snapshot after_steps(disk_snapshot snapshot, const std::vector<step>& steps)
    {
        for (const step& change : steps) {
            if (change.kind == 'm') {
                disk_snapshot moved;
                for (const auto& [path, entry] : snapshot)
                    if (path == change.path || path.compare(0, change.path.size() + 1, change.path + "/") == 0)
                        moved[change.to + path.substr(change.path.size())] = entry;
                remove_below(snapshot, change.path);
                snapshot.insert(moved.begin(), moved.end());
            } else {
                snapshot =
                    changed(snapshot, {}, {change.kind == 'd' ? directory(change.path) : link(change.path, change.to)});
            }
        }
        return snapshot;
    }
};

TEST_P(LinkWhileRetryWaits, StopsWithNothingReachedThroughTheChange)
{
    const waiting_case& waiting = GetParam();
    contents = product("\\Plotter");
    disk_snapshot before;
    ASSERT_NO_FATAL_FAILURE(start(with(waiting.drive, {file(HELD, "in use")}), before));
    ASSERT_EQ(driver_command("hold " + quoted(windows_path(HELD))), std::vector<std::string>{"held"});
    ASSERT_NO_FATAL_FAILURE(confirm());

    const expected_box prompt = removal_error(contents, 'D', HELD_PATH, "retry");
    ASSERT_EQ(driver_command("box " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"box " + style_text(prompt.style) + " " + quoted(prompt.caption) + " " +
                                       quoted(prompt.text)});
    ASSERT_EQ(describe_differences(before, snapshot_drives().at('D')), "")
        << "nothing is deleted while the prompt waits";

    for (const step& change : waiting.steps)
        ASSERT_NO_FATAL_FAILURE(take(change, waiting.through_win32));
    const disk_snapshot changed_by_others = after_steps(before, waiting.steps);
    expect_drive(changed_by_others, "after the other user's changes");

    ASSERT_EQ(driver_command("release"), std::vector<std::string>{"released"});
    ASSERT_EQ(driver_command("press retry " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"pressed retry"});
    ASSERT_NO_FATAL_FAILURE(expect_notice_and_end(waiting.notice));
    expect_drive(changed(changed_by_others, waiting.removed, {}), "after the installer ended");
}

const std::vector<planted> OLD_SUBDIRECTORY = {file("Plotter/s1/a.txt", "old a"), file("Plotter/s1/b.txt", "old b")};

INSTANTIATE_TEST_SUITE_P(
    Installer, LinkWhileRetryWaits,
    testing::Values(
        // Windows: a junction made in the emptied target while the prompt
        // waits (its way is held, its entries are not); the write pass
        // would write bin\plot.exe into Victim.
        waiting_case{"LinkPlantedInTheTarget",
                     with(VICTIM, {file("Plotter/readme.txt", "old readme")}),
                     {{'l', "Plotter/bin", "Victim"}},
                     false,
                     install_beside_text("\\Plotter\\bin"),
                     {"Plotter/readme.txt", HELD}},
        // Windows: a listed folder renamed away and a junction made in its
        // place; Victim holds the same names, which a deletion by name
        // through the junction would reach.
        waiting_case{"ListedDirectorySwappedForALink",
                     with(OLD_SUBDIRECTORY,
                          {file("Victim/a.txt", "another user's a"), file("Victim/b.txt", "another user's b")}),
                     {{'m', "Plotter/s1", "Moved"}, {'l', "Plotter/s1", "Victim"}},
                     false,
                     changed_entry_text("\\Plotter\\s1\\a.txt"),
                     {}},
        // Windows, through Win32 calls: the folder renamed away, a new one
        // made in its place, and another user's a.txt moved into it.
        waiting_case{"ListedDirectorySwappedForAnotherThroughWin32",
                     with(OLD_SUBDIRECTORY, {file("Spare/a.txt", "another user's a")}),
                     {{'m', "Plotter/s1", "Moved"}, {'d', "Plotter/s1", ""}, {'m', "Spare/a.txt", "Plotter/s1/a.txt"}},
                     true,
                     changed_entry_text("\\Plotter\\s1\\a.txt"),
                     {}}),
    [](const testing::TestParamInfo<waiting_case>& info) { return info.param.name; });

// Windows: the directories on the way to a held entry are held without
// sharing deletion while its prompt waits, as those the removal pass works
// in, so that no other program can rename one and put a junction in its
// place. Once let go, the installation completes.
TEST_F(LinkWhileRetryWaits, DirectoriesBeingEmptiedCannotBeRenamedThroughWin32)
{
    contents = product("\\Plotter");
    disk_snapshot before;
    ASSERT_NO_FATAL_FAILURE(start(OLD_SUBDIRECTORY, before));
    ASSERT_EQ(driver_command("hold " + quoted(windows_path("Plotter/s1/a.txt"))), std::vector<std::string>{"held"});
    ASSERT_NO_FATAL_FAILURE(confirm());
    const expected_box prompt = removal_error(contents, 'D', "\\Plotter\\s1\\a.txt", "retry");
    ASSERT_EQ(driver_command("box " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"box " + style_text(prompt.style) + " " + quoted(prompt.caption) + " " +
                                       quoted(prompt.text)});
    for (const char* held : {"Plotter/s1", "Plotter"}) {
        std::vector<std::string> lines;
        std::string error;
        EXPECT_FALSE(driver_exchange(driver, "move " + quoted(windows_path(held)) + " " + quoted("D:\\Moved"),
                                     e2e_wait_ms(), lines, error))
            << held << " was renamed while the installer works in it";
        EXPECT_NE(error.find("(error 32)"), std::string::npos) << "not a sharing violation: " << error;
    }
    expect_drive(before, "after the renames were refused");

    ASSERT_EQ(driver_command("release"), std::vector<std::string>{"released"});
    ASSERT_EQ(driver_command("press retry " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"pressed retry"});
    ASSERT_FALSE(expect_main_window(contents).empty());
    EXPECT_EQ(wait_for_status(success_text(contents)), finished_controls(contents));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    expect_installed(contents, 'D', before);
}

}  // namespace
