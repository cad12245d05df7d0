// Registration and /uninstall under Wine: installers packed by mkinstall
// --register, run quietly as a deployment tool runs them (the driver starts
// the command line and waits on that one process), the entry read back with
// Wine's own reg.exe, the disk compared with what the steps should leave.
//
// Wine, measured: the 32-bit build's ntdll calls on
// \Registry\Machine\Software\... land in WOW6432Node, as WOW64 redirects them
// on 64-bit Windows (the 64-bit build names WOW6432Node itself). Wine
// enforces no descriptor as Windows does and runs no restart: that no
// standard user can change the entry, and the deletion of the renamed
// uninstaller at the next restart, cannot be shown here; the rename and the
// pending operations the system would read can.
#include <ctime>

#include "installation_scenario.h"

namespace {

const char* const SETUP = "C:\\e2e\\setup.exe";
const char* const LOG = "C:\\e2e\\setup.log";
const char* const VIEW_32 = "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char* const VIEW_64 = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char* const ENTRY =
    "HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Example (D:)";
const char* const KEPT = "Product.uninstall/uninstall.exe";
const char* const REMOVAL_FOLDER = "~installer removal ";

enum installer_kind { VERSION_1, VERSION_2, NOT_REGISTERING, SIGNED_VERSION_1 };
enum run_kind {
    INSTALL,                 // setup.exe /quiet /drive:D
    UNINSTALL,               // setup.exe /uninstall /quiet /drive:D
    QUIET_UNINSTALL_STRING,  // the entry's QuietUninstallString, exactly
};
struct registration_step {
    installer_kind installer;
    run_kind run;
    int code;
};

struct registration_case {
    const char* name;
    std::vector<registration_step> steps;
    // The entry's DisplayVersion once the steps ran; nullptr: no entry, and
    // the registry as it was before.
    const char* version;
    std::vector<std::string> log_lines;  // in the last installer's log
};

std::ostream& operator<<(std::ostream& out, const registration_case& test)
{
    return out << test.name;
}

// Keys, each with its values ("TYPE DATA" by name), as reg query /s lists them.
typedef std::map<std::string, std::map<std::string, std::string>> registry_listing;

std::string local_date(time_t moment)
{
    char text[16];
    strftime(text, sizeof text, "%Y%m%d", localtime(&moment));
    return text;
}

class Registration : public InstallationScenario, public testing::WithParamInterface<registration_case> {
protected:
    void TearDown() override
    {
        remove_tree(work.path);
        InstallationScenario::TearDown();
    }

    // The example product packed by mkinstall, signed after when asked.
    std::string packed(installer_kind kind)
    {
        const archive_contents contents = example_product();
        const std::string source = work.path + "/source";
        if (!std::filesystem::exists(source))
            write_product_sources(contents, source);
        std::vector<std::string> arguments = {
            "-o",     work.path + "/setup.exe", "--name", "Example", "--target", "\\Product",
            "--stub", built_program(INSTALLER)};
        if (kind != NOT_REGISTERING)
            arguments.insert(arguments.end(), {"--register", "--product-version",
                                               kind == VERSION_2 ? "2.1.0.5" : "1.0.0.0", "--company", "Vendor"});
        arguments.push_back(source);
        const cli_result made = run_program(E2E_MKINSTALL, arguments);
        EXPECT_EQ(made.exit_status, 0) << made.err;
        if (kind != SIGNED_VERSION_1)
            return read_file(work.path + "/setup.exe");
        if (!make_signing_identity(work.path, &identity) ||
            sign_file(identity, work.path + "/setup.exe", work.path + "/signed.exe").exit_status != 0)
            return "";
        return read_file(work.path + "/signed.exe");
    }

    // Wine's reg.exe, run in the scenario's prefix; its output.
    std::string reg(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = {"reg"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        running_program program;
        std::string error, output, line;
        if (!start_program(e2e_environment(), scenario, command, host_path(scenario, "C:\\"), true, program, error)) {
            ADD_FAILURE() << error;
            return "";
        }
        while (read_line(program, e2e_wait_ms(), line))
            output += line.substr(0, line.find('\r')) + "\n";
        EXPECT_TRUE(wait_for_exit(program, e2e_wait_ms()));
        return output;
    }

    registry_listing listing(const char* view)
    {
        registry_listing keys;
        std::string key;
        std::istringstream lines(reg({"query", view, "/s"}));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("HKEY_", 0) == 0) {
                key = line;
                keys[key];
            } else if (line.rfind("    ", 0) == 0 && !key.empty()) {
                // "    NAME    TYPE    DATA", kept as "TYPE DATA".
                const size_t name_end = line.find("    ", 4);
                const std::string rest = name_end == std::string::npos ? "" : line.substr(name_end + 4);
                const size_t type_end = rest.find("    ");
                keys[key][line.substr(4, name_end - 4)] =
                    type_end == std::string::npos ? rest : rest.substr(0, type_end) + " " + rest.substr(type_end + 4);
            }
        }
        return keys;
    }

    std::string run(const std::string& command_line)
    {
        const std::vector<std::string> started = driver_command("start " + quoted(command_line) + " " + quoted("C:\\"));
        EXPECT_EQ(started.size(), 1u);
        const std::vector<std::string> exited = driver_command("exit " + std::to_string(e2e_wait_ms()));
        return exited.empty() ? "" : exited[0];
    }

    temp_tree work = make_temp_tree();
    signing_identity identity;
};

std::vector<registration_case> registration_cases()
{
    return {
        {"QuietInstallWritesTheEntry",
         {{VERSION_1, INSTALL, 0}},
         "1.0.0.0",
         {"registering Example (D:): version 1.0.0.0"}},
        // Over the registered 1.0.0.0: still one entry, the new version, and
        // the log gives both.
        {"InstalledAgainWithAnotherVersion",
         {{VERSION_1, INSTALL, 0}, {VERSION_2, INSTALL, 0}},
         "2.1.0.5",
         {"registering Example (D:): version 2.1.0.5, replacing version 1.0.0.0"}},
        // 0 only once the product, the entry and the kept uninstaller are
        // gone: the uninstaller's own file lies renamed in the removal
        // folder, pending deletion at the next restart.
        {"QuietUninstallStringTakesEverythingAway",
         {{VERSION_1, INSTALL, 0}, {VERSION_1, QUIET_UNINSTALL_STRING, 0}},
         nullptr,
         {}},
        {"UninstallWhenNotInstalled",
         {{VERSION_1, UNINSTALL, 1605}},
         nullptr,
         {"Example (D:) is not registered", "exit code 1605"}},
        {"WithoutTheOptionNothingIsRegistered", {{NOT_REGISTERING, INSTALL, 0}}, nullptr, {}},
        // The kept uninstaller is the signed installer's bytes: it verifies.
        {"SignedInstallerKeepsASignedUninstaller", {{SIGNED_VERSION_1, INSTALL, 0}}, "1.0.0.0", {}},
    };
}

TEST_P(Registration, QuietRunsLeaveTheEntryAndTheDisk)
{
    const registration_case& test = GetParam();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    std::ofstream(host_path(scenario, "D:\\unrelated.txt")) << "unrelated";
    ASSERT_NO_FATAL_FAILURE(start_driver());
    const std::string drive = scenario.drives.at('D');
    const registry_listing before_32 = listing(VIEW_32), before_64 = listing(VIEW_64);
    disk_snapshot expected = without_modes(snapshot_directory(drive));
    const time_t started = time(nullptr);

    std::string kept_bytes;  // the uninstaller an installation kept
    for (const registration_step& step : test.steps) {
        // The uninstallation's program is the one the entry names.
        const std::string bytes = step.run == QUIET_UNINSTALL_STRING ? "" : packed(step.installer);
        if (step.run != QUIET_UNINSTALL_STRING) {
            ASSERT_FALSE(bytes.empty());
            ASSERT_NO_FATAL_FAILURE(write_windows_file(SETUP, bytes));
        }
        std::string command_line =
            std::string(SETUP) + (step.run == UNINSTALL ? " /uninstall" : "") + " /quiet /drive:D /log:" + LOG;
        if (step.run == QUIET_UNINSTALL_STRING) {
            command_line = listing(VIEW_32)[ENTRY]["QuietUninstallString"];
            ASSERT_EQ(command_line.substr(0, 7), "REG_SZ ") << "no entry to uninstall";
            command_line = command_line.substr(7);
            EXPECT_EQ(command_line, "\"D:\\Product.uninstall\\uninstall.exe\" /uninstall /quiet /drive:D");
        }
        EXPECT_EQ(run(command_line), "exited " + std::to_string(step.code) + " windows=0") << command_line;
        if (step.code != 0)
            continue;
        for (auto entry = expected.begin(); entry != expected.end();)
            entry = entry->first.rfind("Product", 0) == 0 ? expected.erase(entry) : std::next(entry);
        if (step.run == INSTALL) {
            expected["Product"] = {'d', 0, ""};
            expected["Product/bin"] = {'d', 0, ""};
            for (const archive_record& file : example_product().records) {
                std::string path = file.name.substr(1);
                std::replace(path.begin(), path.end(), '\\', '/');
                expected[path] = {'f', 0, file.data};
            }
            kept_bytes = step.installer == NOT_REGISTERING ? "" : bytes;
            if (!kept_bytes.empty()) {
                expected["Product.uninstall"] = {'d', 0, ""};
                expected[KEPT] = {'f', 0, kept_bytes};
            }
        }
    }

    disk_snapshot after = without_modes(snapshot_directory(drive));
    if (test.steps.back().run == QUIET_UNINSTALL_STRING) {
        // The running uninstaller cannot delete its own image: renamed into
        // a hidden folder of this run at the drive's root, both given to the
        // system to delete at the next restart, which Wine does not run.
        std::string folder;
        for (const auto& [path, entry] : after)
            if (path.rfind(REMOVAL_FOLDER, 0) == 0 && entry.type == 'd')
                folder = path;
        ASSERT_FALSE(folder.empty()) << describe_differences(expected, after);
        expected[folder] = {'d', 0, ""};
        expected[folder + "/uninstall.exe"] = {'f', 0, kept_bytes};
        EXPECT_EQ(driver_command("attributes " + quoted("D:\\" + folder)),
                  std::vector<std::string>{"attributes 0x0012"});
        const std::string moved = "\\??\\D:\\" + folder;
        EXPECT_NE(reg({"query", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager", "/v",
                       "PendingFileRenameOperations"})
                      .find("REG_MULTI_SZ    " + moved + "\\uninstall.exe\\0\\0" + moved + "\\0"),
                  std::string::npos);
    }
    EXPECT_EQ(describe_differences(expected, after), "");

    registry_listing after_32 = listing(VIEW_32);
    if (test.version) {
        const std::string installed = "REG_SZ \"D:\\Product.uninstall\\uninstall.exe\" /uninstall";
        std::map<std::string, std::string> values = after_32[ENTRY];
        const std::string date = values["InstallDate"];
        EXPECT_TRUE(date == "REG_SZ " + local_date(started) || date == "REG_SZ " + local_date(time(nullptr))) << date;
        values.erase("InstallDate");
        const std::map<std::string, std::string> wanted = {
            {"DisplayName", "REG_SZ Example"},
            {"DisplayVersion", std::string("REG_SZ ") + test.version},
            {"Publisher", "REG_SZ Vendor"},
            {"InstallLocation", "REG_SZ D:\\Product"},
            {"EstimatedSize", "REG_DWORD 0x1"},  // 21 bytes, in KiB
            {"UninstallString", installed + " /drive:D"},
            {"QuietUninstallString", installed + " /quiet /drive:D"},
            {"NoModify", "REG_DWORD 0x1"},
            {"NoRepair", "REG_DWORD 0x1"},
        };
        EXPECT_EQ(values, wanted);
        after_32.erase(ENTRY);
    }
    EXPECT_EQ(after_32, before_32) << "the 32-bit view holds more than the one entry";
    EXPECT_EQ(listing(VIEW_64), before_64) << "the 64-bit view changed";

    if (test.steps.back().installer == SIGNED_VERSION_1) {
        const cli_result verified = verify_signature(identity, drive + "/" + KEPT);
        EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
    }
    const std::string log = read_file(host_path(scenario, LOG));
    for (const std::string& line : test.log_lines)
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Installer, Registration, testing::ValuesIn(registration_cases()),
                         [](const testing::TestParamInfo<registration_case>& info) { return info.param.name; });

}  // namespace
