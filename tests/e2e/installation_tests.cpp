// Whole installations under Wine: Yes at the confirmation opens the progress
// window, whose timer empties the target directory and writes the archive.
// Each scenario checks the window as the user sees it (class, caption,
// styles, geometry, bars, status line), the files on disk byte for byte,
// and how the installer ends.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "installation_scenario.h"

namespace {

namespace fs = std::filesystem;

const char* const SAMPLE = "tests/e2e/e2e-sample.exe";
const char* const PLANTED_COMCTL32 = "tests/e2e/planted/comctl32.dll";

// An earlier installation large enough for its removal to take a while.
const int LONG_PASS_DIRECTORIES = 10;
const int LONG_PASS_FILES_PER_DIRECTORY = 100;

// The example product with more shapes to write: a file two chunks long
// below directories that do not exist yet, and an empty one.
archive_contents larger_example_product()
{
    archive_contents contents = example_product();
    std::string big(10000001, '\0');  // 10,000,000 bytes and 1
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    contents.records.insert(contents.records.begin(),
                            {record("\\Product\\data\\deep\\er\\big.bin", big), record("\\Product\\empty.txt", "")});
    return contents;
}

// The larger example compressed, with 3 MiB more that compress poorly: the
// 10,000,001 bytes cross the end of a chunk, and both files the ends of the
// decoder's 1 MiB buffers, with filtered calls across them; the empty file
// has no bytes in the frame.
archive_contents compressed_example_product()
{
    archive_contents contents = larger_example_product();
    contents.records.insert(contents.records.begin() + 1,
                            record("\\Product\\bin\\varied.dll", varied_bytes(3 << 20, 2024)));
    return compressed(contents);
}

// The ANSI product with a second file in its recreate directory.
archive_contents larger_ansi_product()
{
    archive_contents contents = ansi_product();
    contents.records.push_back(record(contents.recreate_directory + "\\cr\xe8me br\xfbl\xe9"
                                                                    "e.txt",
                                      "\x80\xff"));
    return contents;
}

struct installation_case {
    const char* name;
    archive_contents contents;
    bool on_64_bit_build = false;  // the 64-bit build's install.exe, whichever build the others run
};

std::ostream& operator<<(std::ostream& out, const installation_case& installation)
{
    return out << installation.name;
}

// A product name longer than a window class name may be: the window must
// still come up, titled with the whole caption.
archive_contents long_name_product()
{
    archive_contents contents = example_product();
    contents.product_name = "Example";
    while (contents.product_name.size() < 300)
        contents.product_name += " Long";  // words, so the boxes can wrap them on screen
    return contents;
}

class WholeInstallation : public InstallationScenario, public testing::WithParamInterface<installation_case> {};

TEST_P(WholeInstallation, ReplacesTheEarlierOneAndEndsWhenClosed)
{
    const archive_contents& contents = GetParam().contents;
    const wine_environment& environment = e2e_environment();
    if (GetParam().on_64_bit_build) {
        if (environment.build_dir == environment.win64_dir)
            GTEST_SKIP() << "the run's other scenarios ran the 64-bit build already";
        installer_build = environment.win64_dir;
        ASSERT_TRUE(fs::exists(installer_build + "/" + INSTALLER))
            << installer_build << "/" << INSTALLER << " is missing: build the win64 preset first";
    }
    ASSERT_NO_FATAL_FAILURE(create_prefix("DE", {INSTALLER, DRIVER}));
    fill_existing_installation(contents, 'D');
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    ASSERT_NO_FATAL_FAILURE(mark_existing_files(contents, 'D'));
    const std::map<char, disk_snapshot> before = snapshot_drives();

    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    save_window_screenshot(window, std::string("progress-window-") + GetParam().name + ".png");

    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    expect_installed(contents, 'D', before.at('D'));
    EXPECT_EQ(describe_differences(before.at('E'), snapshot_drives().at('E')), "") << "drive E: changed";
}

INSTANTIATE_TEST_SUITE_P(Installer, WholeInstallation,
                         testing::Values(installation_case{"Example", larger_example_product()},
                                         installation_case{"AnsiNames", larger_ansi_product()},
                                         installation_case{"LongProductName", long_name_product()},
                                         installation_case{"Compressed", compressed_example_product()},
                                         // The same sources built for 64-bit Windows, once.
                                         installation_case{"ExampleOn64BitBuild", larger_example_product(), true}),
                         [](const testing::TestParamInfo<installation_case>& info) { return info.param.name; });

// Signed with Authenticode after mkinstall sealed it: the archive ends before
// the certificate table, the seal holds, and the installation is whole.
TEST_F(InstallationScenario, SignedAndSealedInstallerInstalls)
{
    const archive_contents contents = larger_example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    const std::string bytes = signed_installer_bytes(contents);
    ASSERT_FALSE(bytes.empty());
    fill_existing_installation(contents, 'D');
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer_file(bytes, 'D', installer));
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    expect_installed(contents, 'D', before.at('D'));
}

// One byte of the signed file's data changed: the corrupted box before any
// question, and nothing on the disk changes.
TEST_F(InstallationScenario, SignedInstallerWithAChangedByteIsRefused)
{
    const archive_contents contents = larger_example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    std::string bytes = signed_installer_bytes(contents);
    ASSERT_FALSE(bytes.empty());
    const size_t in_big_bin = read_file(built_program(INSTALLER)).size() + 5000000;
    bytes[in_big_bin] = static_cast<char>(bytes[in_big_bin] ^ 1);
    fill_existing_installation(contents, 'D');
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer_file(bytes, 'D', installer));
    ASSERT_NO_FATAL_FAILURE(answer(corrupted_box()));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    expect_drives_unchanged(before);
}

// mkinstall's icon and version information in the installer's copy of the
// stub, unsigned and signed: Windows reads them as Explorer would (one
// icon, the version numbers and strings in the installer's code page), and
// the installer installs as before.
class InstallerWithResources : public InstallationScenario, public testing::WithParamInterface<bool> {
protected:
    // The example product packed by mkinstall from a tree of its files.
    std::string packed_with_resources(const archive_contents& contents, bool sign)
    {
        const temp_tree work = make_temp_tree();
        write_product_sources(contents, work.path + "/source");
        const std::string icon = work.path + "/product.ico";
        const cli_result made = run_program("/usr/bin/env", {"convert", "-size", "64x64", "gradient:navy-orange",
                                                             "-define", "icon:auto-resize=48,32,16", icon});
        EXPECT_EQ(made.exit_status, 0) << made.err;
        const cli_result packed = run_program(
            E2E_MKINSTALL, {"-o", work.path + "/setup.exe", "--name", contents.product_name, "--target",
                            contents.target_directory, "--stub", built_program(INSTALLER), "--icon", icon,
                            "--product-version", "5.6.7.8", "--company", "Caf\xC3\xA9 Ltd", work.path + "/source"});
        EXPECT_EQ(packed.exit_status, 0) << packed.err;
        std::string bytes;
        signing_identity identity;
        if (!sign)
            bytes = read_file(work.path + "/setup.exe");
        else if (make_signing_identity(work.path, &identity) &&
                 sign_file(identity, work.path + "/setup.exe", work.path + "/signed.exe").exit_status == 0 &&
                 verify_signature(identity, work.path + "/signed.exe").exit_status == 0)
            bytes = read_file(work.path + "/signed.exe");
        remove_tree(work.path);
        return bytes;
    }
};

TEST_P(InstallerWithResources, WindowsReadsTheIconAndVersionAndItInstalls)
{
    const archive_contents contents = larger_example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    const std::string bytes = packed_with_resources(contents, GetParam());
    ASSERT_FALSE(bytes.empty());
    fill_existing_installation(contents, 'D');
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer_file(bytes, 'D', installer));
    // VerQueryValueA gives the strings in the code page: é is 0xE9 in 1252.
    const std::string strings =
        " \"ProductName\" \"Example\" \"ProductVersion\" \"5.6.7.8\" \"FileVersion\" \"5.6.7.8\""
        " \"CompanyName\" " +
        quoted("Caf\xe9 Ltd") + " \"FileDescription\" \"Example installation\" \"OriginalFilename\" \"setup.exe\"";
    EXPECT_EQ(
        driver_command("resources " + quoted("C:\\e2e\\setup.exe")),
        std::vector<std::string>{"resources icons=1 file=5.6.7.8 product=5.6.7.8 translation=040904E4" + strings});
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    expect_installed(contents, 'D', before.at('D'));
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerWithResources, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Signed" : "Unsigned"; });

// A pass runs inside one timer tick, without the message loop: every update
// must reach the screen as it is made, or the window looks frozen.
// Stands for Windows starting the installer in a folder of the drive
// (D:\\Work, its current directory): a record at the drive's root
// (\\top.txt) is written at the root, as its name says, never in the
// current directory.
TEST_F(InstallationScenario, ARecordAtTheRootIsWrittenThereFromAnyCurrentDirectory)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    archive_contents contents = example_product();
    contents.records.push_back(record("\\top.txt", "at the root"));
    fs::create_directories(host_path(scenario, "D:\\Work"));
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer_file(installer_bytes(contents, installer_build), 'D', installer, "\\Work"));
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    const disk_snapshot after = snapshot_drives().at('D');
    EXPECT_EQ(after.count("top.txt") ? after.at("top.txt").contents : "(missing)", "at the root");
    EXPECT_EQ(after.count("Work/top.txt"), 0u) << "written in the current directory";
}

TEST_F(InstallationScenario, LongRemovalPassIsSeenAdvancing)
{
    const archive_contents contents = example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    const std::string target = host_path(scenario, drive_path('D', contents.target_directory));
    for (int directory = 0; directory < LONG_PASS_DIRECTORIES; ++directory) {
        const std::string path = target + "/old " + std::to_string(directory);
        fs::create_directories(path);
        for (int file = 0; file < LONG_PASS_FILES_PER_DIRECTORY; ++file)
            std::ofstream(path + "/" + std::to_string(file) + ".txt") << file;
    }
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
    ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
    ASSERT_FALSE(expect_main_window(contents).empty());
    const std::vector<std::string> watched = driver_command("watch " + std::to_string(e2e_wait_ms()));
    ASSERT_EQ(watched.size(), 1u);
    std::map<std::string, std::string> seen = line_fields(watched[0]);
    std::vector<int> red_widths;
    std::stringstream widths(seen["red"]);
    for (std::string width; std::getline(widths, width, ',');)
        red_widths.push_back(atoi(width.c_str()));
    EXPECT_GE(red_widths.size(), 3u) << "the red removal bar was not seen growing: " << watched[0];
    EXPECT_TRUE(std::is_sorted(red_widths.begin(), red_widths.end())) << watched[0];
    EXPECT_GE(atoi(seen["texts"].c_str()), 3) << "the status line was not seen changing: " << watched[0];
    EXPECT_GT(atoi(seen["navy"].c_str()), 0) << "the removal bar never turned navy: " << watched[0];

    EXPECT_EQ(wait_for_status(success_text(contents)), finished_controls(contents));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
}

// The common controls come from the system directory, never from beside
// the installer.
TEST_F(InstallationScenario, CommonControlsPlantedBesideTheInstallerAreNotLoaded)
{
    const archive_contents contents = example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER, SAMPLE, PLANTED_COMCTL32}));
    const std::string sample = install_test_program(SAMPLE);
    install_test_program(PLANTED_COMCTL32);
    const std::string mark = host_path(scenario, "C:\\e2e\\planted-comctl32-was-loaded");
    // Windows looks beside the program first for a DLL that is not one of its
    // known DLLs; Wine prefers its own copy unless told otherwise.
    scenario.dll_load_order = "comctl32=n,b";

    // The plant works: a program that imports comctl32 loads it from beside itself.
    running_program program;
    ASSERT_NO_FATAL_FAILURE(start_windows_program({sample, "exit", "0"}, 'D', program));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(program, 0));
    ASSERT_TRUE(fs::exists(mark)) << "a program importing comctl32 did not load the one beside it";
    fs::remove(mark);

    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    EXPECT_FALSE(fs::exists(mark)) << "the installer loaded the comctl32.dll beside it";
}

// Without the common controls there is no window: the installer ends
// quietly after the confirmation, before anything is removed.
TEST_F(InstallationScenario, WithoutCommonControlsEndsBeforeRemovingAnything)
{
    const archive_contents contents = example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    fill_existing_installation(contents, 'D');
    scenario.dll_load_order = "comctl32=";  // none to load
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
    ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    expect_drives_unchanged(before);
}

// A file of the earlier installation that a second process holds open
// without delete sharing: found before the first deletion, its box comes
// before the window, with the whole earlier installation still there.
// Compressed (the parameter), the decoding thread, started before the
// check, waits for the writing, and must stop when the installation is
// cancelled.
class LockedFile : public InstallationScenario, public testing::WithParamInterface<bool> {
protected:
    const archive_contents contents = GetParam() ? compressed_example_product() : larger_example_product();
    const std::string locked_path = contents.target_directory + "\\bin\\locked.dll";
    running_program installer;
    std::map<char, disk_snapshot> before;

    void run_to_removal_error()
    {
        ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
        fill_existing_installation(contents, 'D');
        std::ofstream(host_path(scenario, drive_path('D', locked_path))) << "in use";
        ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
        ASSERT_EQ(driver_command("hold " + quoted(drive_path('D', locked_path))), std::vector<std::string>{"held"});
        before = snapshot_drives();
        ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(expect_removal_error());
        expect_drive_unchanged();
    }

    void expect_removal_error()
    {
        const expected_box prompt = removal_error(contents, 'D', locked_path, "");
        ASSERT_EQ(driver_command("box " + std::to_string(e2e_wait_ms())),
                  std::vector<std::string>{"box " + style_text(prompt.style) + " " + quoted(prompt.caption) + " " +
                                           quoted(prompt.text)});
    }

    void expect_drive_unchanged() { EXPECT_EQ(describe_differences(before.at('D'), snapshot_drives().at('D')), ""); }

    void press(const std::string& answer)
    {
        ASSERT_EQ(driver_command("press " + answer + " " + std::to_string(e2e_wait_ms())),
                  std::vector<std::string>{"pressed " + answer});
    }
};

TEST_P(LockedFile, RetryAfterTheHolderLetsGoContinues)
{
    ASSERT_NO_FATAL_FAILURE(run_to_removal_error());
    // Still held: the same prompt again, and still nothing deleted.
    ASSERT_NO_FATAL_FAILURE(press("retry"));
    ASSERT_NO_FATAL_FAILURE(expect_removal_error());
    expect_drive_unchanged();
    // Let go: the installation begins, and goes through.
    ASSERT_EQ(driver_command("release"), std::vector<std::string>{"released"});
    ASSERT_NO_FATAL_FAILURE(press("retry"));
    ASSERT_FALSE(expect_main_window(contents).empty());
    EXPECT_EQ(wait_for_status(success_text(contents)), finished_controls(contents));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    expect_installed(contents, 'D', before.at('D'));
}

TEST_P(LockedFile, CancelEndsTheInstallerWithNothingChanged)
{
    ASSERT_NO_FATAL_FAILURE(run_to_removal_error());
    ASSERT_NO_FATAL_FAILURE(press("cancel"));
    // No close from us: the installer ends by itself.
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    expect_drive_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Installer, LockedFile, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Compressed" : "Stored"; });

}  // namespace
