// Compressed installers installed: through install-cli, exactly as the same
// tree stored and in a code page of double-byte names, and refused before
// anything is deleted when their frame cannot be decoded; in this process, a
// file changed while its data is decoded, a lack of memory for the decoder
// and a cancelled removal, with what is on disk afterwards.
#include "ansi_names.h"
#include "archive_cases.h"
#include "code_page.h"
#include "installation_checks.h"
#include "installer_run_checks.h"
#include "name_rules.h"
#include "payload_stream.h"
#include "platform.h"
#include "platform_faults.h"
#include "startup.h"
#include "state.h"
#include "test_support.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

namespace {

using tree = std::map<std::string, std::string>;
using text_lines = std::vector<std::string>;

const std::string CORRUPTED = prompt_line(PROMPT_ERROR_NOTICE, "", "Sorry but this file is corrupted", "ok");

std::string random_bytes(size_t size)
{
    std::mt19937 random(42);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// An earlier installation of every kind of entry, and a neighbour that stays.
void write_earlier_installation(const std::string& drive)
{
    write_file(drive + "/Plotter/bin/plot.exe", "MZ old");
    write_file(drive + "/Plotter/bin/old/figlib.dll", "old");
    write_file(drive + "/Plotter/empty.txt", "was not empty");
    make_directories(drive + "/Plotter/empty directory");
    write_file(drive + "/Plotter Data/cache.bin", "old");
    write_file(drive + "/Other/keep.txt", "other");
}

class compressed_cli_test : public ::testing::Test {
protected:
    temp_tree work;
    void SetUp() override { work = make_temp_tree(); }
    void TearDown() override { remove_tree(work.path); }
};

// The status lines without their percentages, which count the archive's
// bytes when stored and the data's when compressed.
text_lines writing_statuses(const std::string& transcript)
{
    text_lines statuses;
    for (const std::string& line : lines_of(transcript))
        if (line.find("Writing") != std::string::npos || line.find("Removing") != std::string::npos)
            statuses.push_back(line.substr(line.find(" %") + 2));
    return statuses;
}

TEST_F(compressed_cli_test, a_compressed_tree_installs_exactly_as_the_same_tree_stored)
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
    contents.recreate_flag = RECREATE_FLAG_PRESENT;
    contents.recreate_directory = "\\Plotter Data";
    // Across the decoder's buffers of 1 MiB and the write pass's chunks of
    // ten million bytes; a file written twice keeps the later data.
    contents.records = {{"\\Plotter\\bin\\plot.exe", code_like_bytes(2500000)},
                        {"\\Plotter\\empty.txt", ""},
                        {"\\Plotter\\data\\large.bin", code_like_bytes(10000001)},
                        {"\\Plotter\\data\\noise.bin", random_bytes(300000)},
                        {"\\Plotter\\bin\\plot.exe", "MZ written twice, the later wins"},
                        {"\\Plotter\\read me.txt", "hello"}};
    std::map<uint32_t, tree> drives_after;
    std::map<uint32_t, text_lines> statuses;
    for (const uint32_t payload : {PAYLOAD_STORED, PAYLOAD_ZSTD, PAYLOAD_ZSTD_X86}) {
        SCOPED_TRACE(testing::Message() << "payload " << payload);
        const std::string drives = work.path + "/" + std::to_string(payload);
        write_earlier_installation(drives + "/C");
        contents.payload = payload;
        const std::string installer = drives + ".exe";
        write_file(installer, build_installer_bytes(TEST_STUB, contents, true));
        const cli_result result = run_install_cli({"--drives", drives, "--answers", "yes,yes", installer});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(prompt_lines(result.out).size(), 2u) << result.out;  // the dialogue only
        EXPECT_EQ(lines_of(result.out).back(),
                  "status \"Plotter has been successfully installed. You can now close this window.\"");
        drives_after[payload] = snapshot_tree(drives);
        statuses[payload] = writing_statuses(result.out);
    }
    const tree& stored = drives_after[PAYLOAD_STORED];
    EXPECT_TRUE(files_of_tree(work.path + "/0/C") == (tree{{"Other/", ""},
                                                           {"Other/keep.txt", "other"},
                                                           {"Plotter Data/", ""},
                                                           {"Plotter/", ""},
                                                           {"Plotter/bin/", ""},
                                                           {"Plotter/bin/plot.exe", contents.records[4].data},
                                                           {"Plotter/data/", ""},
                                                           {"Plotter/data/large.bin", contents.records[2].data},
                                                           {"Plotter/data/noise.bin", contents.records[3].data},
                                                           {"Plotter/empty.txt", ""},
                                                           {"Plotter/read me.txt", "hello"}}));
    for (const uint32_t payload : {PAYLOAD_ZSTD, PAYLOAD_ZSTD_X86}) {
        EXPECT_TRUE(drives_after[payload] == stored) << "payload " << payload;
        EXPECT_EQ(statuses[payload], statuses[PAYLOAD_STORED]) << "payload " << payload;
    }
}

// A version 3 seal with the names' code page: installed on a Windows of it,
// refused with its notice on another, nothing changed.
TEST_F(compressed_cli_test, names_in_a_double_byte_code_page_install_from_a_compressed_payload)
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.payload = PAYLOAD_ZSTD_X86;
    // 表 ends in the byte of '\\', ポ in the byte of '|'.
    set_name_code_page(find_code_page(932));
    std::string why, record;
    ASSERT_TRUE(utf8_to_ansi("\\\u30bd\u30d5\u30c8", &contents.target_directory, &why)) << why;
    ASSERT_TRUE(utf8_to_ansi("\\\u30bd\u30d5\u30c8\\\u8868\u793a\\\u30dd\u30fc\u30c8.txt", &record, &why)) << why;
    set_name_code_page(find_code_page(1252));
    contents.records = {{record, code_like_bytes(5000)}, {contents.target_directory + "\\a.txt", "a"}};
    const std::string installer = work.path + "/install.exe";
    write_file(installer, build_installer_bytes(TEST_STUB, contents, true, 932));
    const std::string drives = work.path + "/drives";
    write_file(drives + "/C/\u30bd\u30d5\u30c8/\u53e4\u3044.txt", "old");
    const tree before = snapshot_tree(drives);

    const cli_result elsewhere =
        run_install_cli({"--drives", drives, "--codepage", "1252", "--answers", "ok", installer});
    EXPECT_EQ(elsewhere.exit_status, 3);
    EXPECT_NE(elsewhere.out.find("made for Windows code page 932, and this Windows uses code page 1252"),
              std::string::npos)
        << elsewhere.out;
    EXPECT_EQ(snapshot_tree(drives), before);

    const cli_result result =
        run_install_cli({"--drives", drives, "--codepage", "932", "--answers", "yes,yes", installer});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(files_of_tree(drives + "/C"),
              (tree{{"\u30bd\u30d5\u30c8/", ""},
                    {"\u30bd\u30d5\u30c8/a.txt", "a"},
                    {"\u30bd\u30d5\u30c8/\u8868\u793a/", ""},
                    {"\u30bd\u30d5\u30c8/\u8868\u793a/\u30dd\u30fc\u30c8.txt", code_like_bytes(5000)}}));
}

// What the reader refuses gets the corrupted box before the dialogue; what
// the decoder refuses on its first block, after the dialogue but before the
// first deletion. Either way the drives stay as they were.
TEST_F(compressed_cli_test, a_frame_that_cannot_be_decoded_is_refused_before_anything_is_deleted)
{
    const std::string drives = work.path + "/drives";
    const std::string installer = work.path + "/install.exe";
    for (const compressed_frame_case& test : COMPRESSED_FRAMES) {
        SCOPED_TRACE(test.what);
        remove_tree(drives);
        write_earlier_installation(drives + "/C");
        const tree before = snapshot_tree(drives);
        write_file(installer, compressed_frame_bytes(test));
        const cli_result result =
            run_install_cli({"--drives", drives, "--answers", test.reason ? "ok" : "yes,yes,ok", installer});
        const text_lines prompts = prompt_lines(result.out);
        if (!test.reason && !test.damage) {
            EXPECT_EQ(result.exit_status, 0) << result.out;
            EXPECT_EQ(files_of_tree(drives + "/C/Plotter"),
                      (tree{{"bin/", ""}, {"bin/plot.exe", "MZ plot"}, {"empty.txt", ""}}));
            continue;
        }
        EXPECT_EQ(result.exit_status, test.reason ? 3 : 1);
        ASSERT_EQ(prompts.size(), test.reason ? 1u : 3u) << result.out;
        EXPECT_EQ(prompts.back(), CORRUPTED);
        EXPECT_EQ(snapshot_tree(drives), before);
    }
}

// Damage past the first buffers the decoder fills ahead (1.5 MiB of data,
// the damage in its last block). Over an earlier installation the whole
// decoding before the first deletion finds it, as --verify does: nothing
// changed. On an empty drive, where nothing would be deleted, there is no
// such decoding: the write pass writes what came before the damage and ends
// there with the corrupted box.
TEST_F(compressed_cli_test,
       damage_deep_in_the_frame_is_refused_before_a_deletion_and_ends_the_writing_on_an_empty_drive)
{
    const std::string drives = work.path + "/drives";
    const std::string installer = work.path + "/install.exe";
    archive_contents contents = compressed_frame_contents();
    contents.records.push_back({"\\Plotter\\c.bin", code_like_bytes(3 << 19)});
    const std::string& last_data = contents.records.back().data;
    const compressed_frame_case cases[] = {
        {"cut short", [](const std::string& d) { return raw_zstd_blocks(d.substr(0, d.size() - 1000), d.size()); },
         nullptr, ""},
        {"a reserved block type in the last block",
         [](const std::string& d) {
             std::string frame = raw_zstd_blocks(d, d.size());
             frame[frame.size() - (d.size() - 1) % (128 << 10) - 4] |= 6;
             return frame;
         },
         nullptr, ""},
        {"bytes after the frame", [](const std::string& d) { return raw_zstd_blocks(d, d.size()) + "xx"; }, nullptr,
         ""},
        {"a second frame", [](const std::string& d) { return raw_zstd_blocks(d, d.size()) + raw_zstd_frame("", 0); },
         nullptr, ""},
    };
    for (const compressed_frame_case& test : cases) {
        write_file(installer, compressed_frame_bytes(test, contents));
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << test.what << (earlier ? ", over an earlier installation" : ", on an empty drive"));
            remove_tree(drives);
            make_directories(drives + "/C");
            if (earlier)
                write_earlier_installation(drives + "/C");
            const tree before = snapshot_tree(drives);
            const cli_result result = run_install_cli({"--drives", drives, "--answers", "yes,yes,ok", installer});
            EXPECT_EQ(result.exit_status, 1) << result.out;
            const text_lines prompts = prompt_lines(result.out);
            ASSERT_EQ(prompts.size(), 3u) << result.out;
            EXPECT_EQ(prompts.back(), CORRUPTED);
            if (earlier) {
                EXPECT_EQ(snapshot_tree(drives), before);
                continue;
            }
            const tree written = files_of_tree(drives + "/C/Plotter");
            EXPECT_EQ(written.at("bin/plot.exe"), "MZ plot");
            EXPECT_EQ(written.at("empty.txt"), "");
            // Up to the buffer in which the decoder met the damage: that
            // buffer's data is dropped with it.
            const std::string& prefix = written.at("c.bin");
            EXPECT_FALSE(prefix.empty());
            EXPECT_LT(prefix.size(), last_data.size());
            EXPECT_TRUE(last_data.compare(0, prefix.size(), prefix) == 0);
            EXPECT_EQ(written.size(), 4u);  // bin/ and the three files
        }
    }
}

// Where each block of the zstd frame at start begins, by the frame's own
// headers (RFC 8878): a raw or compressed block's size is in its header, an
// RLE block holds one byte.
std::vector<size_t> block_starts(const std::string& bytes, size_t start)
{
    const unsigned char descriptor = static_cast<unsigned char>(bytes[start + 4]);
    const bool single_segment = descriptor & 0x20;
    const size_t dictionary_sizes[] = {0, 1, 2, 4};
    const size_t content_size_sizes[] = {single_segment ? 1u : 0u, 2, 4, 8};
    size_t at =
        start + 5 + (single_segment ? 0 : 1) + dictionary_sizes[descriptor & 3] + content_size_sizes[descriptor >> 6];
    std::vector<size_t> starts;
    for (;;) {
        const uint32_t block = static_cast<unsigned char>(bytes[at]) |
                               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16;
        starts.push_back(at);
        at += 3 + ((block >> 1 & 3) == 1 ? 1 : block >> 3);
        if (block & 1)
            return starts;
    }
}

class compressed_worker_test : public installer_run_test {
protected:
    void SetUp() override
    {
        installer_run_test::SetUp();
        contents.payload = PAYLOAD_ZSTD_X86;
    }
    void expect_aborted() { ::expect_aborted(lines, drive); }
};

// The decoder runs four buffers of 1 MiB ahead of the writing at most, and
// has read little more of the frame than it decoded: a change far beyond
// that is met during the write pass.
TEST_F(compressed_worker_test, a_file_changed_while_its_data_is_decoded_gets_the_corrupted_box_and_nothing_after)
{
    const std::string large = random_bytes(10000000);
    contents.records = {{"\\Plotter\\a.txt", "first"}, {"\\Plotter\\large.bin", large}, {"\\Plotter\\c.txt", "third"}};
    const size_t FAR = 7000000;  // into the frame
    struct change_case {
        const char* what;
        void (*change)(const std::string& installer, size_t far);
    };
    const change_case cases[] = {
        {"the file cut short", [](const std::string& installer,
                                  size_t far) { ASSERT_EQ(truncate(installer.c_str(), static_cast<off_t>(far)), 0); }},
        {"a block of the reserved type",
         [](const std::string& installer, size_t far) {
             const std::string bytes = read_file(installer);
             for (const size_t block : block_starts(bytes, installer_state.header.records_end)) {
                 if (block < far)
                     continue;
                 FILE* file = fopen(installer.c_str(), "r+b");
                 ASSERT_NE(file, nullptr);
                 fseek(file, static_cast<long>(block), SEEK_SET);
                 fputc(bytes[block] | 6, file);
                 fclose(file);
                 return;
             }
             FAIL() << "no block that far";
         }},
    };
    for (const change_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive + "/Plotter");
        write_file(drive + "/Plotter/old.txt", "old");
        answers = {ANSWER_OK};
        ASSERT_TRUE(confirm_and_list());
        test.change(installer, static_cast<size_t>(installer_state.header.records_end) + FAR);
        tick_until_done();
        EXPECT_EQ(prompts_among(lines), (text_lines{CORRUPTED}));
        const tree written = files_of_tree(drive);
        EXPECT_EQ(written.size(), 3u);
        EXPECT_EQ(written.count("Plotter/old.txt"), 0u);
        EXPECT_EQ(written.at("Plotter/a.txt"), "first");
        // What was decoded before the failure, and not all of it.
        const std::string& prefix = written.at("Plotter/large.bin");
        EXPECT_LT(prefix.size(), large.size());
        EXPECT_TRUE(large.compare(0, prefix.size(), prefix) == 0);
        expect_aborted();
        finish_run();
    }
}

// The decoder and its buffers are allocated before the first deletion:
// whichever allocation fails, the installation is refused with nothing
// changed, and once all succeed it goes on to the end.
TEST_F(compressed_worker_test, no_memory_for_the_decoder_refuses_the_installation_before_anything_is_deleted)
{
    write_file(drive + "/Plotter/old/x.txt", "old");
    contents.records = {{"\\Plotter\\plot.exe", code_like_bytes(3000000)}};
    const tree before = snapshot_tree(drives);
    const std::string no_memory =
        prompt_line(PROMPT_ERROR_NOTICE, "Plotter installation", NO_MEMORY_TO_DECOMPRESS_TEXT, "ok");
    int refused_for_the_decoder = 0;
    for (int successes = 0;; ++successes) {
        ASSERT_LT(successes, 50) << "the allocations never all succeeded";
        SCOPED_TRACE(testing::Message() << successes << " allocations succeed");
        answers = {ANSWER_OK};
        confirm();
        posix_platform_inject_fault(OPERATION_ALLOCATE, "", 1, successes);
        if (prepare_installation())
            break;
        ASSERT_EQ(prompts_among(lines).size(), 1u);
        refused_for_the_decoder += prompts_among(lines).back() == no_memory;
        EXPECT_EQ(installer_state.abort_flag, 1);
        EXPECT_EQ(snapshot_tree(drives), before);
        finish_run();
    }
    // The decoder's state, its input and the four buffers.
    EXPECT_GE(refused_for_the_decoder, 6);
    tick_until_done();
    EXPECT_EQ(installer_state.finished_flag, 1);
    EXPECT_TRUE(files_of_tree(drive) == (tree{{"Plotter/", ""}, {"Plotter/plot.exe", code_like_bytes(3000000)}}));
}

// The decoding that started before the removal stops with it.
TEST_F(compressed_worker_test, a_removal_cancelled_stops_the_decoding_and_writes_nothing)
{
    write_file(drive + "/Plotter/old", "old");
    contents.records = {{"\\Plotter\\plot.exe", code_like_bytes(6000000)}};
    answers = {ANSWER_CANCEL};
    confirm();
    posix_platform_inject_fault(OPERATION_DELETE_FILE, "\\Plotter\\old", FAIL_ALWAYS);
    ASSERT_TRUE(prepare_installation());
    tick_until_done();
    EXPECT_EQ(prompts_among(lines).size(), 1u);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/old", "old"}}));
    expect_aborted();
}

// The whole decoding begins with the dialogue, before the first question,
// on its own thread; a run that ends before the first deletion, cancelled
// or refused, stops it where it is and joins it, with nothing changed.
TEST_F(compressed_worker_test, a_run_ended_before_the_first_deletion_stops_the_whole_decoding)
{
    write_file(drive + "/Plotter/old.txt", "old");
    // Some tens of milliseconds of decoding: the dialogue ends first.
    contents.records = {{"\\Plotter\\plot.exe", code_like_bytes(24000000)}};
    ASSERT_TRUE(write_installer_file(installer, TEST_STUB, contents));
    const tree before = snapshot_tree(drives);
    struct ended_run {
        const char* what;
        std::vector<int> answers;  // the dialogue's
        bool full_drive;
        startup_outcome outcome;
    };
    const ended_run runs[] = {
        {"the drive question cancelled", {ANSWER_CANCEL}, false, STARTUP_CANCELLED},
        {"No to the confirmation", {ANSWER_YES, ANSWER_NO}, false, STARTUP_CANCELLED},
        {"refused for the drive's room", {ANSWER_YES, ANSWER_YES, ANSWER_OK}, true, STARTUP_CANCELLED},
    };
    struct run_record_of_test {
        const std::vector<int>* answers;
        size_t asked;
        int threads_at_first_question;
    };
    for (const ended_run& run : runs) {
        SCOPED_TRACE(run.what);
        installer_state = installer_state_record{};
        run_record_of_test record{&run.answers, 0, -1};
        posix_platform_callbacks callbacks;
        callbacks.prompt = [](const char*, const char*, unsigned, void* context) {
            run_record_of_test& seen = *static_cast<run_record_of_test*>(context);
            if (seen.asked == 0)
                seen.threads_at_first_question = posix_running_threads();
            const size_t asked = seen.asked++;
            return asked < seen.answers->size() ? (*seen.answers)[asked] : ANSWER_CANCEL;
        };
        callbacks.context = &record;
        posix_platform_configure(drives.c_str(), 'C', installer.c_str(), callbacks);
        if (run.full_drive)
            posix_platform_set_free_space(0, 4096);
        EXPECT_EQ(run_installer([](void*) { FAIL() << "the installation ran"; }, nullptr), run.outcome);
        EXPECT_EQ(record.asked, run.answers.size());
        EXPECT_EQ(record.threads_at_first_question, 1);
        EXPECT_EQ(posix_running_threads(), 0);
        EXPECT_EQ(snapshot_tree(drives), before);
        finish_run();
    }
}

// The copy bar counts the data written, the index being read in no time;
// with no data it is full at once.
TEST_F(compressed_worker_test, the_copy_bar_counts_the_data_written)
{
    const std::string success = "status \"Plotter has been successfully installed. You can now close this window.\"";
    contents.records = {
        {"\\Plotter\\a", std::string(100, 'a')}, {"\\Plotter\\b", std::string(300, 'b')}, {"\\Plotter\\c", ""}};
    ASSERT_TRUE(confirm_and_list());
    install_tick();
    EXPECT_EQ(lines,
              (text_lines{"bar removal navy 100", "bar copy red 0", "status \"00 %  Writing  C:\\Plotter\\a ...\"",
                          "bar removal navy 100", "bar copy red 25", "status \"25 %  Writing  C:\\Plotter\\b ...\"",
                          "bar removal navy 100", "bar copy red 100", "status \"100 %  Writing  C:\\Plotter\\c ...\"",
                          "bar removal navy 100", "bar copy navy 100", success}));
    EXPECT_EQ(installer_state.finished_flag, 1);
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""},
                                          {"Plotter/a", std::string(100, 'a')},
                                          {"Plotter/b", std::string(300, 'b')},
                                          {"Plotter/c", ""}}));
    finish_run();

    remove_tree(drive + "/Plotter");
    contents.records.clear();
    ASSERT_TRUE(confirm_and_list());
    install_tick();
    EXPECT_EQ(lines, (text_lines{"bar removal navy 100", "bar copy navy 100", success}));
    EXPECT_EQ(installer_state.finished_flag, 1);
    EXPECT_TRUE(files_of_tree(drive).empty());
}

}  // namespace
