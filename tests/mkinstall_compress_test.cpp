// mkinstall --compress: the tree packed as one zstd frame behind the branch
// filter, which install-cli installs and --list, --verify and --extract read
// back as the same tree, the same bytes whatever the number of workers; --verify and --extract refuse a frame that
// cannot be decoded whole, and --extract then writes nothing.
#include "archive_cases.h"
#include "archive_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

class compress_test : public mkinstall_work_test {
protected:
    // A product of code, an empty file, a file of exactly one zstd block and
    // one of many, nested; ASCII names, so that no code page is recorded.
    void write_product()
    {
        write_file(source + "/bin/plot.exe", code_like_bytes(300000));
        write_file(source + "/bin/empty.dat", "");
        write_file(source + "/data/block.bin", code_like_bytes(131072));
        write_file(source + "/data/large.bin", code_like_bytes(600000));
        write_file(source + "/README.txt", "Plotter\r\n");
    }
    cli_result pack()
    {
        return mkinstall(
            {"-o", output, "--name", "Plotter", "--target", "\\Plotter", "--stub", stub, "--compress", source});
    }
};

// The frame's size, as the reader finds it.
int64_t frame_size(const std::string& path)
{
    const memory_source file(read_file(path));
    archive_header header;
    EXPECT_EQ(read_archive_header(file.source(), &header), nullptr);
    return static_cast<int64_t>(header.archive_start) + header.archive_length - header.records_end;
}

TEST_F(compress_test, a_compressed_installer_installs_and_reads_back_as_the_tree_it_was_packed_from)
{
    write_product();
    const cli_result packed = pack();
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    const std::string payload =
        "compressed (zstd, x86 branch filter), " + std::to_string(frame_size(output)) + " bytes";
    EXPECT_LT(frame_size(output), 1031081);

    const cli_result listed = mkinstall({"--list", output});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "product   Plotter\n"
              "target    \\Plotter\n"
              "seal      XXH3-64 checksum of the whole file, matches\n"
              "payload   " +
                  payload +
                  "\n"
                  "signature none\n"
                  "         9  \\Plotter\\README.txt\n"
                  "         0  \\Plotter\\bin\\empty.dat\n"
                  "    300000  \\Plotter\\bin\\plot.exe\n"
                  "    131072  \\Plotter\\data\\block.bin\n"
                  "    600000  \\Plotter\\data\\large.bin\n"
                  "5 files, 1031081 bytes\n");

    const cli_result verified = mkinstall({"--verify", output});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_EQ(verified.out, output + ": the installer accepts it: 5 files, 1031081 bytes\n" +
                                "seal: XXH3-64 checksum of the whole file, matches\n" + "payload: " + payload + "\n" +
                                "signature: none\n");

    const cli_result extracted = mkinstall({"--extract", output, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_TRUE(files_of_tree(work.path + "/unpacked/Plotter") == files_of_tree(source));

    const std::string drives = work.path + "/drives";
    write_file(drives + "/C/Plotter/old.txt", "old");
    const cli_result installed = run_install_cli({"--drives", drives, "--answers", "yes,yes", output});
    EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_TRUE(files_of_tree(drives + "/C/Plotter") == files_of_tree(source));
}

// zstd's output with workers depends on its job size, never on how many
// workers share the jobs. mkinstall's own settings make one job of a
// payload this small; level 3 without the long window makes jobs of about
// a megabyte, so that two and three workers really compress at once.
TEST_F(compress_test, the_packed_bytes_are_the_same_whatever_the_number_of_workers)
{
    write_product();
    write_file(source + "/data/more.bin", code_like_bytes(3000000));
    std::map<std::string, std::string> packed;
    for (const char* workers : {"1", "2"}) {
        const cli_result result = mkinstall({"-o", output, "--name", "Plotter", "--target", "\\Plotter", "--stub", stub,
                                             "--compress", "--workers", workers, source});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        packed[workers] = read_file(output);
    }
    EXPECT_TRUE(packed["1"] == packed["2"]);
    const cli_result verified = mkinstall({"--verify", output});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;

    archive_contents contents = compressed_frame_contents();
    contents.payload = PAYLOAD_ZSTD_X86;
    contents.records.push_back({"\\Plotter\\large.bin", code_like_bytes(6000000)});
    std::string single;
    for (const unsigned workers : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        contents.compression.workers = workers;
        const std::string bytes = build_installer_bytes(TEST_STUB, contents);
        if (single.empty())
            single = bytes;
        EXPECT_TRUE(bytes == single);
    }
    write_file(output, single);
    const cli_result extracted = mkinstall({"--extract", output, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_TRUE(read_file(work.path + "/unpacked/Plotter/large.bin") == contents.records.back().data);
}

// --workers and --compress-level shape --compress: each in its range, and
// only with it. A level of one's own packs an installer that reads back
// whole.
TEST_F(compress_test, workers_and_level_are_in_their_ranges_and_only_for_a_compressed_installer)
{
    write_product();
    const auto before = snapshot_tree(work.path);
    const struct {
        std::vector<std::string> options;
        const char* message;
    } refused[] = {
        {{"--compress", "--workers", "0"}, "--workers takes a number from 1 to 64"},
        {{"--compress", "--workers", "65"}, "--workers takes a number from 1 to 64"},
        {{"--compress", "--workers", "-1"}, "--workers takes a number from 1 to 64"},
        {{"--compress", "--workers", "2x"}, "--workers takes a number from 1 to 64"},
        {{"--compress", "--workers"}, "missing value after --workers"},
        {{"--workers", "2"}, "--workers compresses: give --compress too"},
        {{"--compress", "--compress-level", "0"}, "--compress-level takes a number from 1 to 22"},
        {{"--compress", "--compress-level", "23"}, "--compress-level takes a number from 1 to 22"},
        {{"--compress", "--compress-level", "+5"}, "--compress-level takes a number from 1 to 22"},
        {{"--compress-level", "19"}, "--compress-level compresses: give --compress too"},
    };
    const std::vector<std::string> common = {"-o",       output,      "--name", "Plotter",
                                             "--target", "\\Plotter", "--stub", stub};
    for (const auto& test : refused) {
        SCOPED_TRACE(test.message);
        std::vector<std::string> arguments = common;
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        if (test.options.back() != "--workers")
            arguments.push_back(source);
        const cli_result result = mkinstall(arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }

    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), {"--compress", "--compress-level", "1", "--workers", "1", source});
    const cli_result packed = mkinstall(arguments);
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    const cli_result extracted = mkinstall({"--extract", output, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_TRUE(files_of_tree(work.path + "/unpacked/Plotter") == files_of_tree(source));
}

// A changed byte breaks the seal; a frame sealed anew that cannot be decoded
// whole is found as its data is read. --extract writes nothing of either.
TEST_F(compress_test, verify_and_extract_refuse_a_frame_that_cannot_be_decoded_whole)
{
    write_product();
    ASSERT_EQ(pack().exit_status, 0);
    std::string changed = read_file(output);
    changed[changed.size() - 100] ^= 0x01;
    const std::string installer = work.path + "/damaged.exe";
    write_file(installer, changed);
    const cli_result verified = mkinstall({"--verify", installer});
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_NE(verified.err.find("the seal's checksum does not match the file"), std::string::npos) << verified.err;

    for (const compressed_frame_case& test : COMPRESSED_FRAMES) {
        SCOPED_TRACE(test.what);
        write_file(installer, compressed_frame_bytes(test));
        const auto before = snapshot_tree(work.path);
        const cli_result checked = mkinstall({"--verify", installer});
        const cli_result unpacked = mkinstall({"--extract", installer, work.path + "/unpacked"});
        if (!test.reason && !test.damage) {
            EXPECT_EQ(checked.exit_status, 0) << checked.err;
            EXPECT_EQ(unpacked.exit_status, 0) << unpacked.err;
            EXPECT_EQ(files_of_tree(work.path + "/unpacked"),
                      (std::map<std::string, std::string>{{"Plotter/", ""},
                                                          {"Plotter/bin/", ""},
                                                          {"Plotter/bin/plot.exe", "MZ plot"},
                                                          {"Plotter/empty.txt", ""}}));
            remove_tree(work.path + "/unpacked");
            continue;
        }
        const std::string why = test.reason ? test.reason : test.damage;
        EXPECT_EQ(checked.exit_status, 1);
        EXPECT_EQ(checked.out, "");
        EXPECT_NE(checked.err.find(why), std::string::npos) << checked.err;
        EXPECT_EQ(unpacked.exit_status, 1);
        EXPECT_NE(unpacked.err.find(why), std::string::npos) << unpacked.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

}  // namespace
