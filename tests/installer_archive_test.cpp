// The archive reader: the two size checks, the record walk and the directory
// checks that refuse a damaged or hostile installer before any prompt; and
// load_archive, which reads the installer's own file through the platform.
#include "archive.h"
#include "archive_stdio.h"
#include "own_archive.h"
#include "platform_posix.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

archive_contents sample_contents()
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
    contents.records = {{"\\Plotter\\bin\\plot.exe", "MZ plot"}, {"\\Plotter\\empty.txt", ""}};
    return contents;
}

// Reads the bytes as an installer file. Returns read_archive_header()'s
// verdict.
struct loaded_archive {
    std::string bytes;
    FILE* stream = nullptr;
    archive_source source;
    archive_header header;
};

const char* load(loaded_archive& archive)
{
    archive.stream = fmemopen(&archive.bytes[0], archive.bytes.size(), "rb");
    archive.source = stdio_archive_source(archive.stream);
    return read_archive_header(archive.source, &archive.header);
}

class archive_test : public ::testing::Test {
protected:
    loaded_archive archive;
    void TearDown() override
    {
        if (archive.stream)
            fclose(archive.stream);
    }
};

TEST_F(archive_test, reads_the_header_and_stops_on_the_first_record)
{
    const archive_contents contents = sample_contents();
    archive.bytes = build_installer_bytes(TEST_STUB, contents);
    ASSERT_EQ(load(archive), nullptr);

    EXPECT_STREQ(archive.header.product_name, "Plotter");
    EXPECT_STREQ(archive.header.target_directory, "\\Plotter");
    EXPECT_EQ(archive.header.archive_start, static_cast<int32_t>(strlen(TEST_STUB)));
    EXPECT_EQ(archive.header.archive_length, static_cast<int32_t>(archive.bytes.size() - strlen(TEST_STUB) - 8));

    char name[NAME_BUFFER_SIZE];
    ASSERT_TRUE(read_archive_string(archive.source, name, sizeof name));
    EXPECT_STREQ(name, "\\Plotter\\bin\\plot.exe");
}

TEST_F(archive_test, only_a_recreate_flag_of_exactly_one_brings_the_recreate_directory)
{
    for (const uint32_t flag : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flag);
        archive_contents contents = sample_contents();
        contents.recreate_flag = flag;
        contents.recreate_directory = "\\Plotter\\cache";
        std::string bytes = build_installer_bytes(TEST_STUB, contents);
        if (archive.stream)
            fclose(archive.stream);
        archive.bytes = bytes;
        ASSERT_EQ(load(archive), nullptr);
        EXPECT_EQ(archive.header.recreate_flag, flag);
        EXPECT_STREQ(archive.header.recreate_directory, flag == 1 ? "\\Plotter\\cache" : "");
    }
}

TEST_F(archive_test, an_archive_without_records_is_accepted_and_finished_at_once)
{
    archive_contents contents = sample_contents();
    contents.records.clear();
    archive.bytes = build_installer_bytes(TEST_STUB, contents);
    ASSERT_EQ(load(archive), nullptr);
    EXPECT_TRUE(archive_finished(archive.source, archive.header));
}

TEST_F(archive_test, names_that_fill_their_buffers_exactly_are_read_whole)
{
    archive_contents contents = sample_contents();
    contents.product_name = std::string(NAME_BUFFER_SIZE - 1, 'p');
    contents.target_directory = "\\" + std::string(NAME_BUFFER_SIZE - 2, 't');
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\" + std::string(RECREATE_BUFFER_SIZE - 2, 'r');
    contents.records = {{"\\" + std::string(NAME_BUFFER_SIZE - 2, 'n'), "x"}};
    archive.bytes = build_installer_bytes(TEST_STUB, contents);
    ASSERT_EQ(load(archive), nullptr);
    EXPECT_EQ(strlen(archive.header.product_name), NAME_BUFFER_SIZE - 1u);
    EXPECT_EQ(strlen(archive.header.target_directory), NAME_BUFFER_SIZE - 1u);
    EXPECT_EQ(strlen(archive.header.recreate_directory), RECREATE_BUFFER_SIZE - 1u);
}

// Each case damages a sound installer file, through its contents or its
// bytes; every one must be refused.
struct damage_case {
    const char* what;
    void (*change_contents)(archive_contents& contents);
    void (*change_bytes)(std::string& bytes);
};

// One row a case, laid out by hand.
// clang-format off
const damage_case DAMAGE_CASES[] = {
    {"trailer cut off", nullptr, [](std::string& b) { b.resize(b.size() - 1); }},
    {"last four bytes changed", nullptr, [](std::string& b) { b[b.size() - 1] ^= 1; }},
    {"a byte appended after the trailer", nullptr, [](std::string& b) { b += 'x'; }},
    {"only the trailer left", nullptr, [](std::string& b) { b = b.substr(b.size() - 8); }},
    {"shorter than a trailer", nullptr, [](std::string& b) { b = "MZ"; }},
    {"header's size copy wrong", nullptr, [](std::string& b) { b[strlen(TEST_STUB) + 3] ^= 1; }},
    {"archive length past the file's start", nullptr,
     [](std::string& b) { store_archive_integer(b, b.size() - 8, static_cast<uint32_t>(b.size())); }},
    {"archive length of 2^31 or more", nullptr, [](std::string& b) { store_archive_integer(b, b.size() - 8, 0x80000010u); }},
    // The last record's data, "MZ plot", follows its data length.
    {"record data runs past the archive", nullptr, [](std::string& b) { store_archive_integer(b, b.find("MZ plot") - 4, 8); }},
    {"record data length of 2^31 or more", nullptr,
     [](std::string& b) { store_archive_integer(b, b.find("MZ plot") - 4, 0xFFFFFFF9u); }},
    {"record name length runs past the archive", nullptr,
     [](std::string& b) { store_archive_integer(b, b.find("\\Plotter\\bin") - 4, 5000); }},
    {"archive body truncated, trailer rewritten", nullptr,
     [](std::string& b) {
         // Drop the last record's data but keep both size fields consistent.
         const size_t cut = b.find("MZ plot");
         const size_t removed = 7;
         b.erase(cut, removed);
         restamp_installer_sizes(b);
     }},
    {"record name too long for its buffer",
     [](archive_contents& c) { c.records[0].name = "\\" + std::string(NAME_BUFFER_SIZE - 1, 'n'); }, nullptr},
    {"records end before the archive does", [](archive_contents& c) { c.records.push_back({"", ""}); },
     [](std::string& b) {
         // Leave two stray bytes of the empty last record inside the archive.
         b.erase(b.size() - 14, 6);
         restamp_installer_sizes(b);
     }},
    {"product name too long for its buffer",
     [](archive_contents& c) { c.product_name = std::string(NAME_BUFFER_SIZE, 'p'); }, nullptr},
    {"target directory too long for its buffer",
     [](archive_contents& c) { c.target_directory = "\\" + std::string(NAME_BUFFER_SIZE, 't'); }, nullptr},
    {"recreate directory too long for its buffer",
     [](archive_contents& c) {
         c.recreate_flag = 1;
         c.recreate_directory = "\\" + std::string(RECREATE_BUFFER_SIZE - 1, 'r');
     },
     nullptr},
    {"empty target directory", [](archive_contents& c) { c.target_directory = ""; }, nullptr},
    {"target is the drive root", [](archive_contents& c) { c.target_directory = "\\"; }, nullptr},
    {"target with a drive letter", [](archive_contents& c) { c.target_directory = "C:\\Plotter"; }, nullptr},
    {"target with a UNC prefix",
     [](archive_contents& c) { c.target_directory = "\\\\server\\share\\Plotter"; }, nullptr},
    {"target climbing out with ..", [](archive_contents& c) { c.target_directory = "\\Plotter\\..\\Windows"; },
     nullptr},
    {"recreate directory is the drive root",
     [](archive_contents& c) {
         c.recreate_flag = 1;
         c.recreate_directory = "\\.";
     },
     nullptr},
};
// clang-format on

TEST_F(archive_test, refuses_every_damaged_or_unsafe_file)
{
    for (const damage_case& test : DAMAGE_CASES) {
        SCOPED_TRACE(test.what);
        archive_contents contents = sample_contents();
        if (test.change_contents)
            test.change_contents(contents);
        std::string bytes = build_installer_bytes(TEST_STUB, contents);
        if (test.change_bytes)
            test.change_bytes(bytes);
        if (archive.stream)
            fclose(archive.stream);
        archive.bytes = bytes;
        EXPECT_NE(load(archive), nullptr);
    }
}

// The installer's own file, read through the platform and the read buffer:
// load_archive fills installer_state, and records read back whole, small
// reads and reads larger than the buffer alike, wherever they fall.
TEST(own_archive, load_archive_fills_the_state_and_the_records_read_back_whole)
{
    const temp_tree work = make_temp_tree();
    archive_contents contents = sample_contents();
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Plotter\\cache";
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);
    contents.records = {{"\\Plotter\\a", "small"},
                        {"\\Plotter\\large", large},
                        {"\\Plotter\\b", "after"},
                        {"\\Plotter\\c", std::string(65536, 'c')}};
    const std::string path = write_test_installer(work.path, contents);
    posix_platform_configure(work.path.c_str(), 'C', path.c_str(), posix_platform_callbacks{});
    installer_state = installer_state_record{};

    ASSERT_TRUE(open_archive_stream());
    ASSERT_EQ(load_archive(), nullptr);
    EXPECT_STREQ(installer_state.product_name, "Plotter");
    EXPECT_STREQ(installer_state.target_directory, "\\Plotter");
    EXPECT_EQ(installer_state.recreate_flag, 1u);
    EXPECT_STREQ(installer_state.recreate_directory, "\\Plotter\\cache");
    EXPECT_EQ(installer_state.archive_start, static_cast<int32_t>(strlen(TEST_STUB)));
    EXPECT_EQ(installer_state.archive_length,
              static_cast<int32_t>(read_file(path).size() - strlen(TEST_STUB) - ARCHIVE_TRAILER_SIZE));

    const archive_source& stream = installer_state.archive_stream;
    archive_header header;
    header.archive_start = installer_state.archive_start;
    header.archive_length = installer_state.archive_length;
    for (const archive_record& record : contents.records) {
        SCOPED_TRACE(record.name);
        char name[NAME_BUFFER_SIZE];
        uint32_t length = 0;
        ASSERT_FALSE(archive_finished(stream, header));
        ASSERT_TRUE(read_archive_string(stream, name, sizeof name));
        EXPECT_EQ(name, record.name);
        ASSERT_TRUE(read_archive_integer(stream, &length));
        std::string data(length, '\0');
        ASSERT_TRUE(read_archive_bytes(stream, &data[0], length));
        EXPECT_TRUE(data == record.data);
    }
    EXPECT_TRUE(archive_finished(stream, header));
    // Only the trailer is left.
    char past_end[ARCHIVE_TRAILER_SIZE + 1];
    EXPECT_FALSE(read_archive_bytes(stream, past_end, sizeof past_end));

    close_archive_stream();
    installer_state = installer_state_record{};
    posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
    remove_tree(work.path);
}

}  // namespace
