// The installer's start-up dialogue under Wine: each scenario runs the real
// install.exe (the 32-bit deliverable) with an archive of our own, answers
// every box the way a user would, and checks each box byte for byte, the exit
// status and that no drive changed.
#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e_support.h"
#include "installer_scenarios.h"
#include "line_format.h"

namespace {

const char* const INSTALLER = "install.exe";
const char* const DRIVER = "tests/e2e/e2e-driver.exe";

// Offsets counted from the end of an installer file.
const size_t TRAILER_SIZE = 8;

struct dialogue_case {
    const char* name;
    archive_contents contents;
    char current_drive;
    std::function<std::vector<expected_box>(const archive_contents&)> boxes;
    // Damages the installer file; stub_size is where the archive begins.
    std::function<void(std::string& bytes, size_t stub_size)> damage;
};

std::ostream& operator<<(std::ostream& out, const dialogue_case& scenario_case)
{
    return out << scenario_case.name;
}

// The example product with one more record, named as given.
archive_contents example_with_record(const std::string& name)
{
    archive_contents contents = example_product();
    contents.records.push_back(record(name, "hostile"));
    return contents;
}

// A compressed installer, its frame a few MiB long.
archive_contents compressed_example()
{
    archive_contents contents = example_product();
    contents.records.push_back(record("\\Product\\bin\\varied.dll", varied_bytes(3 << 20, 7)));
    return compressed(contents);
}

// Changes a byte of the zstd frame, which lasts from its magic number to the
// trailer: offset bytes after its start, or before its end when negative.
void damage_frame(std::string& bytes, size_t stub_size, long offset)
{
    const size_t frame = zstd_frame_start(bytes, stub_size);
    ASSERT_NE(frame, std::string::npos) << "no zstd frame in the installer";
    const size_t at = offset >= 0 ? frame + offset : bytes.size() - TRAILER_SIZE + offset;
    ASSERT_LT(frame + 4, at);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
}

std::vector<dialogue_case> dialogue_cases()
{
    const archive_contents example = example_product();
    return {
        {"CancelAtCurrentDrivePrompt", example, 'D',
         [](const archive_contents& c) { return std::vector<expected_box>{current_drive_prompt(c, 'D', "cancel")}; },
         nullptr},
        {"NoAtConfirmation", example, 'D',
         [](const archive_contents& c) {
             return std::vector<expected_box>{current_drive_prompt(c, 'D', "yes"), confirmation_prompt(c, 'D', "no")};
         },
         nullptr},
        // c: (the prefix's own), d:, e: and f: are present; d: is current and
        // never offered again; the cycle starts over after f:.
        {"DriveCycleThenAcceptAnotherDrive", example, 'D',
         [](const archive_contents& c) {
             return std::vector<expected_box>{current_drive_prompt(c, 'D', "no"), other_drive_prompt(c, 'C', "no"),
                                              other_drive_prompt(c, 'E', "no"),   other_drive_prompt(c, 'F', "no"),
                                              other_drive_prompt(c, 'C', "no"),   other_drive_prompt(c, 'E', "yes"),
                                              confirmation_prompt(c, 'E', "no")};
         },
         nullptr},
        {"CancelInDriveCycle", example, 'E',
         [](const archive_contents& c) {
             return std::vector<expected_box>{current_drive_prompt(c, 'E', "no"), other_drive_prompt(c, 'C', "no"),
                                              other_drive_prompt(c, 'D', "cancel")};
         },
         nullptr},
        {"AnsiProductNameAndRecreateLine", ansi_product(), 'D',
         [](const archive_contents& c) {
             return std::vector<expected_box>{current_drive_prompt(c, 'D', "no"), other_drive_prompt(c, 'C', "no"),
                                              other_drive_prompt(c, 'E', "yes"), confirmation_prompt(c, 'E', "no")};
         },
         nullptr},
        {"CorruptedTrailerFileSize", example, 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; },
         [](std::string& bytes, size_t) { bytes.back() = static_cast<char>(bytes.back() + 1); }},
        {"CorruptedHeaderFileSizeCopy", example, 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; },
         [](std::string& bytes, size_t stub_size) {
             bytes[stub_size + 3] = static_cast<char>(bytes[stub_size + 3] + 1);
         }},
        {"CorruptedByteAppended", example, 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; },
         [](std::string& bytes, size_t) { bytes += '\0'; }},
        // Both size checks pass; the last record's data length runs one byte
        // past the archive's end.
        {"CorruptedRecordRunsPastTheEnd", example, 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; },
         [](std::string& bytes, size_t) {
             const size_t length_at = bytes.size() - TRAILER_SIZE - std::string("new readme").size() - 4;
             bytes[length_at + 3] = static_cast<char>(bytes[length_at + 3] + 1);
         }},
        // A compressed file: the seal is checked before the first question,
        // so a byte changed where the decoding would reach it only late in
        // the write pass, after the removal, changes nothing either. First
        // the content size in the frame's header.
        {"CorruptedCompressedFrameHeader", compressed_example(), 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; },
         [](std::string& bytes, size_t stub_size) { damage_frame(bytes, stub_size, 6); }},
        {"CorruptedCompressedFrameNearItsEnd", compressed_example(), 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; },
         [](std::string& bytes, size_t stub_size) { damage_frame(bytes, stub_size, -100000); }},
        // Sound files whose records could not all be written as named: refused
        // before anything is deleted.
        {"RefusedRecordNameClimbingOut", example_with_record("\\Product\\..\\unrelated.txt"), 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; }, nullptr},
        {"RefusedZeroByteInRecordName", example_with_record(std::string("\\Product\\a\0b", 12)), 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; }, nullptr},
        {"RefusedRecordNamedAsTheTarget", example_with_record("\\PRODUCT"), 'D',
         [](const archive_contents&) { return std::vector<expected_box>{corrupted_box()}; }, nullptr},
    };
}

// An earlier installation on d: and e:, with the shapes the removal pass
// meets; f: holds an unrelated file. None of it may change.
void fill_drives(const scenario_prefix& scenario, const archive_contents& contents)
{
    namespace fs = std::filesystem;
    for (char letter : {'D', 'E'}) {
        const std::string target = host_path(scenario, std::string(1, letter) + ":" + contents.target_directory);
        fs::create_directories(target + "/bin/old/deeper");
        fs::create_directories(target + "/empty");
        std::ofstream(target + "/bin/old/deeper/old.dll") << "old library";
        std::ofstream(target + "/readme.txt") << "old readme";
        std::ofstream(target + "/read-only.txt") << "keep me";
        fs::permissions(target + "/read-only.txt",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        std::ofstream(host_path(scenario, std::string(1, letter) + ":\\unrelated.txt")) << "unrelated";
    }
    std::ofstream(host_path(scenario, "F:\\unrelated.txt")) << "unrelated";
}

class DialogueScenario : public E2eScenario, public testing::WithParamInterface<dialogue_case> {};

TEST_P(DialogueScenario, EndsWithStatusZeroAndChangesNothing)
{
    const dialogue_case& scenario_case = GetParam();
    ASSERT_NO_FATAL_FAILURE(create_prefix("DEF", {INSTALLER, DRIVER}));
    fill_drives(scenario, scenario_case.contents);
    std::string installer = installer_bytes(scenario_case.contents);
    if (scenario_case.damage)
        scenario_case.damage(installer, std::filesystem::file_size(built_program(INSTALLER)));
    ASSERT_NO_FATAL_FAILURE(write_windows_file("C:\\e2e\\setup.exe", installer));
    const std::map<char, disk_snapshot> before = snapshot_drives();

    running_program installer_program;
    ASSERT_NO_FATAL_FAILURE(
        start_windows_program({"C:\\e2e\\setup.exe"}, scenario_case.current_drive, installer_program));
    ASSERT_NO_FATAL_FAILURE(start_driver());
    for (const expected_box& box : scenario_case.boxes(scenario_case.contents)) {
        SCOPED_TRACE("box " + quoted(box.text) + " -> " + box.answer);
        ASSERT_NO_FATAL_FAILURE(answer_box(box.style, box.caption, box.text, box.answer));
    }
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer_program, 0));
    expect_drives_unchanged(before);
}

INSTANTIATE_TEST_SUITE_P(Installer, DialogueScenario, testing::ValuesIn(dialogue_cases()),
                         [](const testing::TestParamInfo<dialogue_case>& info) { return info.param.name; });

}  // namespace
