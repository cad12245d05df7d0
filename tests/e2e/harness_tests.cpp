// The harness proven against a program of our own whose boxes, window and
// file calls are known exactly, before it is trusted with the installer.
#include <filesystem>
#include <fstream>

#include "e2e_support.h"
#include "line_format.h"

namespace {

// Both paths are relative to a build directory: the fixture's helpers take them as they are, while
// tests that check a particular build put deliverable_dir or win64_dir in front.
const char* const SAMPLE = "tests/e2e/e2e-sample.exe";
const char* const DRIVER = "tests/e2e/e2e-driver.exe";

bool host_file_exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// The machine field of a PE file's header: 0x14c i386, 0x8664 x86-64.
unsigned pe_machine(const std::string& path)
{
    // A file that cannot be opened needs no check here: the stream is then in a failed state, the
    // seeks and reads do nothing, and the test of the stream at the end gives 0.
    std::ifstream in(path, std::ios::binary);
    unsigned char bytes[4] = {};
    // The DOS header keeps the offset of the PE header at 0x3c, little-endian: bytes 80 00 00 00
    // give 0x80. The top byte is widened before its shift because, as an int, a value of 0x80 or
    // more would overflow.
    in.seekg(0x3c);
    in.read(reinterpret_cast<char*>(bytes), 4);
    const unsigned long header = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<unsigned long>(bytes[3]) << 24;
    in.seekg(static_cast<std::streamoff>(header));
    char signature[4] = {};
    in.read(signature, 4);
    // Overwrites just the first two bytes of the buffer, the only ones the result uses: 4c 01
    // becomes 0x4c | 0x100 = 0x14c.
    in.read(reinterpret_cast<char*>(bytes), 2);
    // Both strings are built with an explicit length of 4, since the signature ends in two NUL
    // bytes that would otherwise cut the literal to "PE".
    return in && std::string(signature, 4) == std::string("PE\0\0", 4) ? bytes[0] | bytes[1] << 8 : 0;
}

// The line a run shows when the deliverable itself was not run: this test
// is skipped with the reason (ctest's e2e-32-bit-deliverable runs it alone).
using E2eBuild = E2eScenario;

TEST_F(E2eBuild, ScenariosRunThe32BitDeliverable)
{
    const wine_environment& environment = e2e_environment();
    if (!environment.deliverable_not_run.empty())
        GTEST_SKIP() << "the 32-bit deliverable " << environment.win32_dir
                     << "/install.exe was not run: " << environment.deliverable_not_run << "; every scenario ran "
                     << build_description(environment, environment.build_dir);
    EXPECT_NE(environment.way, i386_way::none);
    EXPECT_EQ(environment.deliverable_dir, environment.win32_dir);
    // The planted DLL is checked like the programs. A missing or truncated file gives machine 0,
    // so it fails here too, with its path in the message.
    for (const char* program : {"install.exe", DRIVER, SAMPLE, "tests/e2e/planted/comctl32.dll"}) {
        const std::string path = environment.deliverable_dir + "/" + program;
        EXPECT_EQ(pe_machine(path), 0x14cu) << path << " is not i386 code";
    }
}

using HarnessSelfTest = E2eScenario;

// The start that chooses the build: a program that does not run as 32-bit
// code must come out as a reason, never as a 32-bit run.
TEST_F(HarnessSelfTest, ProbeGivesAReasonWhenNo32BitCodeRan)
{
    const wine_environment& environment = e2e_environment();
    const std::string not_a_program = testing::TempDir() + "/e2e-not-a-program.exe";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the probe tries to start it.
    std::ofstream(not_a_program) << "MZ, and nothing a loader could start";
    // The first program is real 64-bit code, whose reason must hold the status 64; the second has
    // an MZ start but no PE header, and any exit status will do.
    const struct {
        std::string program;
        std::string reason_holds;
    } cases[] = {
        {environment.win64_dir + "/" + SAMPLE, "(exit status 64"},
        {not_a_program, "exit status "},
    };
    for (const auto& probe_case : cases) {
        SCOPED_TRACE(probe_case.program);
        ASSERT_TRUE(std::filesystem::exists(probe_case.program));
        std::string reason, error;
        // The probe is expected to succeed in both cases although no 32-bit code ran: that finding
        // is in reason, and an empty reason would fail the search below.
        ASSERT_TRUE(probe_32_bit_code(environment, probe_case.program, reason, error)) << error;
        EXPECT_NE(reason.find(probe_case.reason_holds), std::string::npos) << reason;
    }
    std::filesystem::remove(not_a_program);
}

TEST_F(HarnessSelfTest, BoxesAreReadAndAnsweredExactly)
{
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes it end
    // the test as well, so later steps never run on a half-made prefix.
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {SAMPLE, DRIVER}));
    const std::string sample = install_test_program(SAMPLE);
    ASSERT_NO_FATAL_FAILURE(start_driver());
    // Styles combine MessageBox flags: 0x1023 is system modal (0x1000), question icon (0x20) and
    // Yes/No/Cancel (3). answer_id is the Windows id of the button pressed. The texts carry what
    // quoting or line handling could damage: a byte above 0x7F, double spaces, quotes,
    // backslashes, newlines and an empty caption.
    const struct {
        unsigned style;
        std::string caption;
        std::string text;
        std::string answer;
        int answer_id;
    } boxes[] = {
        {0x1023, "Caf\xe9 installation", "Install Caf\xe9 in current drive D: ?\n", "cancel", 2},
        {0x1023, "x", "two  spaces, \"quotes\", a \\ and\n\nlines", "no", 7},
        {0x1024, "Caf\xe9 installation", "Do you want to continue ?", "yes", 6},
        {0x1010, "", "Sorry but this file is corrupted", "ok", 1},
        {0x1015, "c", "CANNOT REMOVE FILE  D:\\a\\b.txt\n", "retry", 4},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.text);
        running_program program;
        ASSERT_NO_FATAL_FAILURE(
            start_windows_program({sample, "box", style_text(box.style), escape_for_command_line(box.caption),
                                   escape_for_command_line(box.text)},
                                  'D', program));
        // The box must be answered before the exit status is awaited, because MessageBoxA does not
        // return until then. The sample exits with the id it got, so "retry" must come out as 4.
        ASSERT_NO_FATAL_FAILURE(answer_box(box.style, box.caption, box.text, box.answer));
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(program, box.answer_id));
    }
}

TEST_F(HarnessSelfTest, WindowAndControlsAreRead)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {SAMPLE, DRIVER}));
    const std::string sample = install_test_program(SAMPLE);
    running_program program;
    ASSERT_NO_FATAL_FAILURE(
        start_windows_program({sample, "window", escape_for_command_line("Caf\xe9 sample")}, 'D', program));
    ASSERT_NO_FATAL_FAILURE(start_driver());

    const std::vector<std::string> window = driver_command("window " + quoted("Caf\xe9 sample"));
    // Guards the indexing below: a reply of no lines must end the test here.
    ASSERT_EQ(window.size(), 1u);
    // The platform adds a caption (WS_CAPTION), WS_CLIPSIBLINGS and an edge
    // (WS_EX_WINDOWEDGE); the client area is what its frame leaves.
    EXPECT_EQ(window[0].substr(0, window[0].find(" client=")),
              "window \"e2e sample window\" \"Caf\\xE9 sample\" style=0x14ca0000 exstyle=0x0108 size=844,170");
    int client_width = 0, client_height = 0;
    // The client size is held to a range, not to exact numbers, because it depends on the frame:
    // it must be smaller than the outer 844 by 170. The temporary string behind c_str() lives
    // until sscanf has returned.
    EXPECT_EQ(sscanf(line_fields(window[0])["client"].c_str(), "%d,%d", &client_width, &client_height), 2);
    EXPECT_TRUE(client_width > 800 && client_width < 844 && client_height > 100 && client_height < 170) << window[0];
    EXPECT_EQ(line_fields(window[0])["bits"], build_bits()) << "the sample that ran: " << window[0];
    const std::vector<std::string> controls = driver_command("controls window");
    // Unthemed, as in every prefix of the harness: a progress bar gives
    // itself a static edge (WS_EX_STATICEDGE).
    EXPECT_EQ(controls, (std::vector<std::string>{
                            "controls 3",
                            "control \"msctls_progress32\" \"\" id=0 style=0x50000000 exstyle=0x20000 visible=1 "
                            "rect=20,20,794,20 pos=40 range=0,100 color=0x00ff",
                            "control \"msctls_progress32\" \"\" id=0 style=0x50000000 exstyle=0x20000 visible=1 "
                            "rect=20,60,794,20 pos=100 range=0,100 color=0x800000",
                            "control \"Static\" \"Caf\\xE9 status\" id=0 style=0x50000000 exstyle=0x0000 "
                            "visible=1 rect=20,100,794,40",
                        }));
    // Closing is confirmed in three steps: the driver's reply to the request, the window's
    // disappearance within the bounded wait, and only then the exit status of the program.
    EXPECT_EQ(driver_command("close"), std::vector<std::string>{"closed"});
    EXPECT_EQ(driver_command("gone " + std::to_string(e2e_wait_ms())), std::vector<std::string>{"gone"});
    expect_exit_status(program, 0);
}

TEST_F(HarnessSelfTest, FileNamesAndSharingBehaveAsScenariosAssume)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {SAMPLE, DRIVER}));
    const std::string sample = install_test_program(SAMPLE);
    ASSERT_NO_FATAL_FAILURE(start_driver());
    // Returns nothing, as gtest's fatal assertions require of the function they are in. Such a
    // failure leaves only the lambda: it is recorded, and the test goes on with its next step.
    const auto run_sample = [&](const std::vector<std::string>& arguments, int status) {
        running_program program;
        std::vector<std::string> command_line = {sample};
        command_line.insert(command_line.end(), arguments.begin(), arguments.end());
        ASSERT_NO_FATAL_FAILURE(start_windows_program(command_line, 'D', program));
        expect_exit_status(program, status);
    };

    // An ANSI name above 0x7F lands on the host under its UTF-8 name.
    run_sample({"create", escape_for_command_line("D:\\Caf\xe9.txt")}, 0);
    // In code page 1252 the byte E9 is é, which is C3 A9 in UTF-8. The next check holds host_path
    // to the same conversion, since scenarios use it to find files.
    EXPECT_TRUE(host_file_exists(scenario.drives['D'] + "/Caf\xc3\xa9.txt"));
    EXPECT_EQ(host_path(scenario, "D:\\Caf\xe9.txt"), scenario.drives['D'] + "/Caf\xc3\xa9.txt");

    // A file held open without delete sharing cannot be deleted until let go.
    EXPECT_EQ(driver_command("hold " + quoted("D:\\Caf\xe9.txt")), std::vector<std::string>{"held"});
    run_sample({"delete", escape_for_command_line("D:\\Caf\xe9.txt")}, 1);
    EXPECT_TRUE(host_file_exists(scenario.drives['D'] + "/Caf\xc3\xa9.txt"));
    // The same delete command is repeated once the driver lets go. Its success shows that the
    // earlier status 1 came from the open handle and not from the name.
    EXPECT_EQ(driver_command("release"), std::vector<std::string>{"released"});
    run_sample({"delete", escape_for_command_line("D:\\Caf\xe9.txt")}, 0);
    EXPECT_FALSE(host_file_exists(scenario.drives['D'] + "/Caf\xc3\xa9.txt"));
}

// Needs no prefix and no running Wine, only a filled-in scenario_prefix. C: is not among the
// drives and maps to drive_c of the prefix; a lower-case letter finds its drive; byte 80 becomes
// the euro sign, E2 82 AC. An unmapped drive and a path without a drive letter both give an empty
// string.
TEST(E2eHostPaths, MapWindowsPathsOntoTheScenarioDirectories)
{
    scenario_prefix scenario;
    scenario.prefix = "/p";
    scenario.drives['D'] = "/d";
    EXPECT_EQ(host_path(scenario, "C:\\e2e\\setup.exe"), "/p/drive_c/e2e/setup.exe");
    EXPECT_EQ(host_path(scenario, "d:\\Product\\\x80 \xe9.txt"), "/d/Product/\xe2\x82\xac \xc3\xa9.txt");
    EXPECT_EQ(host_path(scenario, "E:\\x"), "");
    EXPECT_EQ(host_path(scenario, "\\x"), "");
}

}  // namespace
