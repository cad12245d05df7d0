// The archive reader: the two size checks, the record walk and the directory
// checks that refuse a damaged or hostile installer before any prompt; and
// load_archive, which reads the installer's own file through the platform.
#include "archive_reader.h"
#include "archive_cases.h"
#include "archive_stdio.h"
#include "archive.h"
#include "platform_faults.h"
#include "platform_posix.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds installer files from a sound set of contents, alters them case by case and compares what
// the reader reports with what was put in. The archive_test cases go through load(), which opens a
// memory stream on the bytes and leaves the header and the read position for the test to examine.
// The own_archive cases write a real file and share the global installer_state, so their order is
// fixed: configure the platform, clear the state, open the stream, load, then close and reset. A
// null reason means the file was accepted, a text why it was refused.
archive_contents sample_contents()
{
    return sound_archive_contents();
}

// Reads the bytes as an installer file. Returns read_archive_header()'s
// verdict.
struct loaded_archive {
    // The stream reads out of this string's storage, so it must be filled before load() and left
    // unchanged for as long as that stream is read.
    std::string bytes;
    FILE* stream = nullptr;
    archive_source source;
    archive_header header;
};

// On acceptance the stream stands just behind the header, so a caller can go on reading the first
// record without seeking.
const char* load(loaded_archive& archive)
{
    archive.stream = fmemopen(&archive.bytes[0], archive.bytes.size(), "rb");
    archive.source = stdio_archive_source(archive.stream);
    return read_archive_header(archive.source, &archive.header);
}

class archive_test : public ::testing::Test {
protected:
    loaded_archive archive;
    // Runs even when a failed ASSERT has left the test body early; the stream is still null if
    // that happened before load().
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
    // The length covers what lies between the stub and the 8 trailing bytes: with 100 bytes after
    // the stub it is 92.
    EXPECT_EQ(archive.header.archive_length, static_cast<int32_t>(archive.bytes.size() - strlen(TEST_STUB) - 8));

    char name[NAME_BUFFER_SIZE];
    ASSERT_TRUE(read_archive_string(archive.source, name, sizeof name));
    EXPECT_STREQ(name, "\\Plotter\\bin\\plot.exe");
}

TEST_F(archive_test, only_a_recreate_flag_of_exactly_one_brings_the_recreate_directory)
{
    // 2 and 0xFFFFFFFF are the telling values: a reader that tested for nonzero would take both as
    // announcing a directory.
    for (const uint32_t flag : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flag);
        archive_contents contents = sample_contents();
        contents.recreate_flag = flag;
        contents.recreate_directory = "\\Plotter\\cache";
        std::string bytes = build_installer_bytes(TEST_STUB, contents);
        // load() overwrites the stream pointer, so the previous round's stream is closed here,
        // before the bytes it reads from are replaced. TearDown closes the last one.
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
    // Without records the header's end is the archive's end, so archive_finished() must hold
    // before any record is read.
    contents.records.clear();
    archive.bytes = build_installer_bytes(TEST_STUB, contents);
    ASSERT_EQ(load(archive), nullptr);
    EXPECT_TRUE(archive_finished(archive.source, archive.header));
}

TEST_F(archive_test, names_that_fill_their_buffers_exactly_are_read_whole)
{
    archive_contents contents = sample_contents();
    // One character less than the buffer leaves room for just the terminating zero.
    contents.product_name = std::string(NAME_BUFFER_SIZE - 1, 'p');
    archive.bytes = build_installer_bytes(TEST_STUB, contents);
    ASSERT_EQ(load(archive), nullptr);
    EXPECT_EQ(strlen(archive.header.product_name), NAME_BUFFER_SIZE - 1u);

    // Paths that long are read whole, then refused: Windows' ANSI calls
    // could not reach them.
    struct path_case {
        const char* what;
        void (*change)(archive_contents& contents);
        const char* reason;
    };
    // Each path comes to its buffer's size less one: the leading backslash and size - 2 letters
    // for the two directories.
    const path_case paths[] = {
        {"target", [](archive_contents& c) { c.target_directory = "\\" + std::string(NAME_BUFFER_SIZE - 2, 't'); },
         "the target directory is not a safe place to empty"},
        {"recreate",
         [](archive_contents& c) {
             // Without a flag of 1 the reader would leave the recreate directory empty, and there
             // would be nothing to refuse.
             c.recreate_flag = 1;
             c.recreate_directory = "\\" + std::string(RECREATE_BUFFER_SIZE - 2, 'r');
         },
         "the recreate directory is not a safe place to empty"},
        {"record",
         [](archive_contents& c) {
             // A backslash and 255 letters make 256 characters, three times that 768. One more
             // backslash and NAME_BUFFER_SIZE - 770 letters bring the name to NAME_BUFFER_SIZE -
             // 1.
             const std::string component(255, 'n');
             c.records = {{"\\" + component + "\\" + component + "\\" + component + "\\" +
                               std::string(NAME_BUFFER_SIZE - 1 - 3 * 256 - 1, 'n'),
                           "x"}};
         },
         "a record's name is longer than the 260 characters Windows allows a path, with the drive and the terminating zero"},
    };
    for (const path_case& test : paths) {
        SCOPED_TRACE(test.what);
        // Starting again from sound contents keeps one case's change from causing the next one's
        // refusal.
        contents = sample_contents();
        test.change(contents);
        archive.bytes = build_installer_bytes(TEST_STUB, contents);
        EXPECT_STREQ(load(archive), test.reason);
    }
}

TEST_F(archive_test, refuses_every_damaged_or_hostile_file_for_the_reason_it_names)
{
    for (const refused_archive& test : REFUSED_ARCHIVES) {
        SCOPED_TRACE(test.what);
        if (archive.stream)
            fclose(archive.stream);
        archive.bytes = refused_archive_bytes(test);
        const char* reason = load(archive);
        // Has to stop the test here: building a std::string from a null reason below would be
        // undefined behaviour.
        ASSERT_NE(reason, nullptr);
        // Compares only the beginning, so a table entry may give the first words of a longer
        // reason: "the file" would match "the file cannot be read".
        EXPECT_EQ(std::string(reason).compare(0, strlen(test.reason), test.reason), 0) << reason;
    }
}

TEST_F(archive_test, record_names_that_windows_writes_as_named_stay_accepted)
{
    archive_contents contents = sound_archive_contents();
    contents.recreate_flag = RECREATE_FLAG_PRESENT;
    contents.recreate_directory = "\\Plotter Data";
    contents.records.insert(contents.records.end(), ALLOWED_RECORDS.begin(), ALLOWED_RECORDS.end());
    archive.bytes = build_installer_bytes(TEST_STUB, contents);
    EXPECT_EQ(load(archive), nullptr);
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
    // i * 7 alone repeats every 256 bytes; i / 251 breaks that period, so data taken from a wrong
    // offset shows. Byte 0 is 0, byte 256 is 1 and byte 65536 is 5.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);
    // The short record behind the large one shows whether the position is still right after a long
    // read.
    contents.records = {{"\\Plotter\\a", "small"},
                        {"\\Plotter\\large", large},
                        {"\\Plotter\\b", "after"},
                        {"\\Plotter\\c", std::string(65536, 'c')}};
    const std::string path = write_test_installer(work.path, contents);
    posix_platform_configure(work.path.c_str(), 'C', path.c_str(), posix_platform_callbacks{});
    // The state is global: it is cleared here and again at the end so that no test sees another's
    // header or stream.
    installer_state = installer_state_record{};

    ASSERT_TRUE(open_archive_stream());
    ASSERT_EQ(load_archive(), nullptr);
    const archive_header& header = installer_state.header;
    EXPECT_STREQ(header.product_name, "Plotter");
    EXPECT_STREQ(header.target_directory, "\\Plotter");
    EXPECT_EQ(header.recreate_flag, 1u);
    EXPECT_STREQ(header.recreate_directory, "\\Plotter\\cache");
    EXPECT_EQ(header.archive_start, static_cast<int32_t>(strlen(TEST_STUB)));
    EXPECT_EQ(header.archive_length,
              static_cast<int32_t>(read_file(path).size() - strlen(TEST_STUB) - ARCHIVE_TRAILER_SIZE));

    const archive_source& stream = installer_state.archive_stream;
    // Records can only be walked in file order, and each one's data must be consumed whole, since
    // the next header is read from where it ends.
    for (const archive_record& record : contents.records) {
        SCOPED_TRACE(record.name);
        record_header read;
        ASSERT_TRUE(read_record_header(stream, header, &read)) << read.damage;
        EXPECT_EQ(read.name, record.name);
        EXPECT_EQ(read.data_start, archive_position(stream));
        std::string data(read.data_length, '\0');
        ASSERT_TRUE(read_archive_bytes(stream, &data[0], read.data_length));
        // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 bytes.
        EXPECT_TRUE(data == record.data);
    }
    EXPECT_TRUE(archive_finished(stream, header));
    record_header after;
    EXPECT_FALSE(read_record_header(stream, header, &after));
    // read_record_header() returns false both at the end and on a bad record; a null damage is
    // what marks the regular end.
    EXPECT_EQ(after.damage, nullptr);
    // Only the trailer is left.
    char past_end[ARCHIVE_TRAILER_SIZE + 1];
    // Asks for one byte more than the trailer holds. If the walk had stopped even a byte early,
    // this read would succeed.
    EXPECT_FALSE(read_archive_bytes(stream, past_end, sizeof past_end));

    // Comes before the state is cleared, because installer_state holds the stream to close.
    close_archive_stream();
    installer_state = installer_state_record{};
    posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
    remove_tree(work.path);
}

// The reader's and the seal's memory is the installer's, through the
// platform: when it runs out, the file is refused, never taken as sound.
TEST(own_archive, running_out_of_memory_while_checking_refuses_the_file)
{
    struct memory_case {
        const char* name;
        bool sealed;
        // With 2, both allocations that keep the names succeed and the first one for comparing
        // fails. With 4 the names are done and the seal's own allocation fails. The numbers follow
        // the reader's order of allocations and must change with it.
        int successes;  // allocations that succeed first
        const char* reason;
    };
    // Keeping the names takes two allocations, comparing them two more.
    const memory_case cases[] = {
        {"keeping the records' names", false, 0, "there is not enough memory to check the records' names"},
        {"comparing the records' names", false, 2, "there is not enough memory to check the records' names"},
        {"the seal's checksum", true, 4, "the file cannot be read"},
    };
    for (const memory_case& test : cases) {
        SCOPED_TRACE(test.name);
        const temp_tree work = make_temp_tree();
        const std::string path = work.path + "/install.exe";
        write_file(path, build_installer_bytes(TEST_STUB, sample_contents(), test.sealed));
        posix_platform_configure(work.path.c_str(), 'C', path.c_str(), posix_platform_callbacks{});
        installer_state = installer_state_record{};
        ASSERT_TRUE(open_archive_stream());
        // Set after the stream is open, so that the successes are counted from load_archive()'s
        // first allocation.
        posix_platform_inject_fault(OPERATION_ALLOCATE, "", 1, test.successes);
        EXPECT_STREQ(load_archive(), test.reason);
        close_archive_stream();
        installer_state = installer_state_record{};
        posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
        remove_tree(work.path);
    }
}

// The worked example of docs/FORMAT.md: a 25-byte header ("Demo", "\Demo",
// no recreate directory) and one record of 21 bytes ("\Demo\a.txt", "hi").
TEST(archive_layout, sizes_match_the_worked_example)
{
    // Lengths are passed without terminating zeros: 4 + 5 characters leave 16 bytes for the
    // header's other parts. The recreate directory adds 4 bytes and its 11 characters, 40 in all.
    EXPECT_EQ(archive_header_size(strlen("Demo"), strlen("\\Demo"), false, 0), 25u);
    EXPECT_EQ(archive_header_size(strlen("Demo"), strlen("\\Demo"), true, strlen("\\Demo\\Cache")), 25u + 4 + 11);
    // 11 characters of name and 2 bytes of data leave 8 bytes of fixed cost per record.
    EXPECT_EQ(record_size(strlen("\\Demo\\a.txt"), strlen("hi")), 21u);
}

}  // namespace
