// Registration and /uninstall through install-cli, against its stand-in
// registry (the file "registry" in the drives directory, a line per value:
// key, name, type and value, tab-separated): the entry written only after a
// complete installation, replaced by a later one, the kept uninstaller, the
// uninstallation that takes all of it away, and every refusal with the
// drives and the registry unchanged.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using tree = std::map<std::string, std::string>;

const char KEY[] = "Plotter (D:)";

// No output gives "" instead of calling back() on an empty vector, so a run that printed nothing
// fails the comparison with its "exit code" line.
std::string last_line(const std::string& out)
{
    const std::vector<std::string> lines = lines_of(out);
    return lines.empty() ? "" : lines.back();
}

// The members are public because the refusal cases reach them through a registration_test&, which
// protected access from a derived test body would not allow.
class registration_test : public ::testing::Test {
public:
    temp_tree work;
    std::string drives;
    archive_contents contents;

    void SetUp() override
    {
        work = make_temp_tree();
        drives = work.path + "/drives";
        make_directories(drives + "/C");
        make_directories(drives + "/D");
        // Left from before the installation; the comparison of the whole installed tree fails if
        // it survives. Other stands beside the target to show that an uninstallation leaves its
        // neighbours alone.
        write_file(drives + "/D/Plotter/old.txt", "old");
        write_file(drives + "/D/Other/keep.txt", "other");
        contents.product_name = "Plotter";
        contents.target_directory = "\\Plotter";
        // 6 and 3000 bytes make 3006, just under three times 1024, which entry_lines expects as an
        // EstimatedSize of 3; rounding down would give 2.
        contents.records = {{"\\Plotter\\plot.exe", "MZ new"}, {"\\Plotter\\data\\curve.dat", std::string(3000, 'c')}};
        registering("1.0.0.0", "Vendor");
    }
    void TearDown() override { remove_tree(work.path); }

    // Changes contents only, so it must come before the installer() call that is to carry the new
    // version.
    void registering(const char* version, const char* publisher)
    {
        contents.registration = product_registration{};
        contents.registration.requested = true;
        // Starts at zero so that parts missing from the text stay 0: "1.2" would give 1.2.0.0.
        unsigned parts[4] = {};
        sscanf(version, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
        for (int index = 0; index < 4; ++index)
            contents.registration.version[index] = static_cast<uint16_t>(parts[index]);
        snprintf(contents.registration.publisher, sizeof contents.registration.publisher, "%s", publisher);
    }

    // Builds the file from contents as they are at this call. It lies in the work directory,
    // outside drives, so snapshots of the drives do not include it; a second name keeps an earlier
    // installer for comparison.
    std::string installer(const std::string& name = "setup.exe")
    {
        return write_test_installer(work.path, contents, name);
    }

    // The command line goes in as one unsplit argument. The current drive is C, so a run reaches D
    // through its /drive:D alone.
    cli_result run(const std::string& program, const std::string& command_line, const std::string& answers = "")
    {
        std::vector<std::string> arguments = {"--drives", drives, "--current", "C", "--command-line", command_line};
        if (!answers.empty())
            arguments.insert(arguments.end(), {"--answers", answers});
        arguments.push_back(program);
        return run_install_cli(arguments);
    }

    std::string kept() const { return drives + "/D/Plotter.uninstall/uninstall.exe"; }
    std::string registry() const
    {
        struct stat status;
        // A missing file reads as "", the same as a registry without entries, so the tests need
        // not know whether the file goes with its last entry.
        return stat((drives + "/registry").c_str(), &status) == 0 ? read_file(drives + "/registry") : "";
    }
};

// The entry, as the stand-in keeps it.
std::string entry_lines(const std::string& version, const std::string& date)
{
    // The result is compared with the whole registry text, so the order of the values counts as
    // much as their contents, and a second entry or a leftover value fails too.
    const std::string k = KEY;
    const std::string program = "D:\\Plotter.uninstall\\uninstall.exe";
    return k + "\tDisplayName\tREG_SZ\tPlotter\n" + k + "\tDisplayVersion\tREG_SZ\t" + version + "\n" + k +
           "\tPublisher\tREG_SZ\tVendor\n" + k + "\tInstallLocation\tREG_SZ\tD:\\Plotter\n" + k +
           "\tEstimatedSize\tREG_DWORD\t3\n" + k + "\tInstallDate\tREG_SZ\t" + date + "\n" + k +
           "\tUninstallString\tREG_SZ\t\"" + program + "\" /uninstall /drive:D\n" + k +
           "\tQuietUninstallString\tREG_SZ\t\"" + program + "\" /uninstall /quiet /drive:D\n" + k +
           "\tNoModify\tREG_DWORD\t1\n" + k + "\tNoRepair\tREG_DWORD\t1\n";
}

std::string today()
{
    // Eight digits and the terminating null.
    char date[9];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y%m%d", &local);
    return date;
}

// The uninstaller's command as the entry names it, in install-cli's form.
std::string quiet_uninstall_arguments(const std::string& registry)
{
    // The marker runs past the closing quote and the space, so what follows up to the line's end
    // is the arguments alone, "/uninstall /quiet /drive:D". The program is left out because run()
    // takes it separately.
    const std::string marker = "QuietUninstallString\tREG_SZ\t\"D:\\Plotter.uninstall\\uninstall.exe\" ";
    const size_t at = registry.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t start = at + marker.size();
    return registry.substr(start, registry.find('\n', start) - start);
}

TEST_F(registration_test, an_installation_registers_once_complete_and_a_later_one_replaces_the_entry)
{
    const std::string setup = installer();
    const cli_result first = run(setup, "/quiet /drive:D");
    ASSERT_EQ(last_line(first.out), "exit code 0") << first.out << first.err;
    EXPECT_EQ(registry(), entry_lines("1.0.0.0", today()));
    // The installed tree is exactly the archive's; the uninstaller, the
    // installer's own bytes, lies beside it.
    EXPECT_EQ(files_of_tree(drives + "/D/Plotter"),
              (tree{{"data/", ""}, {"data/curve.dat", std::string(3000, 'c')}, {"plot.exe", "MZ new"}}));
    EXPECT_EQ(read_file(kept()), read_file(setup));

    // Another version over it (a downgrade is the same): still one entry,
    // and the log tells both versions.
    registering("0.9.0.0", "Vendor");
    const std::string log = work.path + "/second.log";
    const cli_result second = run(installer("older.exe"), "/quiet /drive:D /log:" + log);
    ASSERT_EQ(last_line(second.out), "exit code 0") << second.out << second.err;
    EXPECT_EQ(registry(), entry_lines("0.9.0.0", today()));
    EXPECT_NE(read_file(log).find("registering Plotter (D:): version 0.9.0.0, replacing version 1.0.0.0\r\n"),
              std::string::npos)
        << read_file(log);
    EXPECT_EQ(read_file(kept()), read_file(work.path + "/older.exe"));
}

TEST_F(registration_test, the_quiet_uninstall_string_takes_the_product_its_entry_and_its_uninstaller_away)
{
    ASSERT_EQ(last_line(run(installer(), "/quiet /drive:D").out), "exit code 0");
    // Another product's entry is put ahead of this one, so an uninstallation that cleared the
    // whole registry, or its first entry, would be noticed.
    write_file(drives + "/registry", "Other (D:)\tDisplayName\tREG_SZ\tOther\n" + registry());
    // No record of the archive names this file; it must go as well, since the whole target
    // directory is removed.
    write_file(drives + "/D/Plotter/made-by-the-product.ini", "settings");
    const std::string arguments = quiet_uninstall_arguments(registry());
    ASSERT_EQ(arguments, "/uninstall /quiet /drive:D");

    const std::string log = work.path + "/uninstall.log";
    // Runs the kept copy itself, which lies on the drive and has to be gone afterwards together
    // with its folder.
    const cli_result result = run(kept(), arguments + " /log:" + log);
    EXPECT_EQ(last_line(result.out), "exit code 0") << result.out << result.err;
    EXPECT_EQ(files_of_tree(drives + "/D"), (tree{{"Other/", ""}, {"Other/keep.txt", "other"}}));
    EXPECT_EQ(registry(), "Other (D:)\tDisplayName\tREG_SZ\tOther\n");
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("registered: Plotter (D:), version 1.0.0.0, in D:\\Plotter\r\n"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("end: uninstalled, exit code 0\r\n"), std::string::npos) << logged;

    // Nothing is left to take away: not registered any more.
    const cli_result again = run(installer("again.exe"), "/uninstall /quiet /drive:D");
    EXPECT_EQ(last_line(again.out), "exit code 1605") << again.out;
}

TEST_F(registration_test, an_interactive_uninstallation_asks_first_and_shows_its_window)
{
    ASSERT_EQ(last_line(run(installer(), "/quiet /drive:D").out), "exit code 0");
    // Covers the registry file and the kept uninstaller too, as both lie below drives.
    const tree before = snapshot_tree(drives);
    const cli_result declined = run(kept(), "/uninstall /drive:D", "no");
    EXPECT_EQ(prompts_among(lines_of(declined.out)),
              (std::vector<std::string>{"prompt 0x1024 \"Plotter installation\" \"Be sure that Plotter is not running. "
                                        "This procedure will :\\n\\n* Remove  \\\"D:\\\\Plotter\\\"\\n\\n"
                                        "Do you want to continue ?\" -> no"}));
    EXPECT_EQ(snapshot_tree(drives), before);

    const cli_result accepted = run(kept(), "/uninstall /drive:D", "yes");
    EXPECT_EQ(last_line(accepted.out), "exit code 0") << accepted.out;
    EXPECT_NE(accepted.out.find("status \"Plotter has been successfully removed. You can now close this window.\"\n"),
              std::string::npos)
        << accepted.out;
    EXPECT_EQ(files_of_tree(drives + "/D"), (tree{{"Other/", ""}, {"Other/keep.txt", "other"}}));
    EXPECT_EQ(registry(), "");
}

// Refusals and failures: the code, and the drives and the registry as they were.
TEST_F(registration_test, what_is_not_registered_there_is_never_taken_away_nor_registered_by_a_failed_run)
{
    struct refusal {
        const char* name;
        std::function<void(registration_test&)> prepare;  // after an installation on D: when installed
        bool installed;
        std::string command_line;
        int code;
    };
    const refusal cases[] = {
        {"uninstall where nothing was installed", nullptr, false, "/uninstall /quiet /drive:D", 1605},
        {"uninstall on another drive", nullptr, true, "/uninstall /quiet /drive:C", 1605},
        {"the entry names another place",
         [](registration_test& t) {
             // The entry must contain this text: if find() returned npos, replace() would throw.
             std::string text = t.registry();
             const std::string from = "InstallLocation\tREG_SZ\tD:\\Plotter\n";
             text.replace(text.find(from), from.size(), "InstallLocation\tREG_SZ\tD:\\Elsewhere\n");
             write_file(t.drives + "/registry", text);
         },
         true, "/uninstall /quiet /drive:D", 1605},
        {"an installer that does not register",
         [](registration_test& t) { t.contents.registration = product_registration{}; }, true,
         "/uninstall /quiet /drive:D", 1605},
        {"the uninstaller's folder a link",
         [](registration_test& t) {
             // The real folder gives way to a link that leads off the drives; the uninstallation
             // must refuse it and leave the link in place.
             remove_tree(t.drives + "/D/Plotter.uninstall");
             make_directories(t.work.path + "/elsewhere");
             EXPECT_EQ(symlink((t.work.path + "/elsewhere").c_str(), (t.drives + "/D/Plotter.uninstall").c_str()), 0);
         },
         true, "/uninstall /quiet /drive:D", 1603},
        // Refused before the first deletion: no entry is written.
        {"installing, refused", [](registration_test& t) { make_directories(t.drives + "/D/Plotter.uninstall/x"); },
         false, "/quiet /drive:D /log:D:\\Plotter.uninstall\\setup.log", 1622},
        {"installing, the registry cannot be written",
         [](registration_test& t) { make_directories(t.drives + "/registry"); }, false, "/quiet /drive:D", 1603},
    };
    for (const refusal& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts from a fresh tree and fresh contents; without this, an entry left by
        // one case, or a registration cleared by it, would decide the next. The last tree is
        // removed by the fixture's own TearDown.
        TearDown();
        SetUp();
        if (test.installed) {
            ASSERT_EQ(last_line(run(installer("first.exe"), "/quiet /drive:D").out), "exit code 0");
        }
        if (test.prepare)
            test.prepare(*this);
        // Built after prepare, which may have changed contents: the case that clears the
        // registration thus meets an entry written by first.exe with an installer that does not
        // register.
        const std::string program = installer();
        // Taken after prepare, so that the planted links, folders and edited entries count as the
        // state to be kept.
        const tree before = snapshot_tree(drives);
        const cli_result result = run(program, test.command_line);
        EXPECT_EQ(last_line(result.out), "exit code " + std::to_string(test.code)) << result.out << result.err;
        // Singles out the unwritable registry: the linked folder also ends in 1603, but with the
        // product installed, and goes on to the full comparison.
        if (test.code == 1603 && !test.installed) {
            // Everything was written; only the entry is missing.
            EXPECT_EQ(read_file(drives + "/D/Plotter/plot.exe"), "MZ new");
            continue;
        }
        tree after = snapshot_tree(drives);
        // Erasing a path that is not in the map does nothing, so the other cases are still
        // compared whole.
        after.erase("D/Plotter.uninstall/setup.log");  // the log is made before the drive is known
        EXPECT_EQ(after, before);
    }
}

}  // namespace
