// The streaming archive writer: host files copied in chunks give the same
// bytes as data held in memory, and sizes are checked before a byte is written.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// The byte_sink callback: appends each chunk to the std::string passed as context. It returns true
// throughout, so a sink failure plays no part in these tests.
bool collect(const void* data, size_t size, void* context)
{
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
    return true;
}

TEST(archive_writer, streamed_files_and_stub_give_the_same_bytes_as_data_in_memory)
{
    const temp_tree work = make_temp_tree();
    archive_contents in_memory;
    in_memory.product_name = "Plotter";
    in_memory.target_directory = "\\Plotter";
    in_memory.recreate_flag = 1;
    in_memory.recreate_directory = "\\Plotter\\cache";
    // One record of 2500003 bytes with a distinct ending, so a lost or repeated tail would show,
    // and one of no bytes at all.
    in_memory.records = {{"\\Plotter\\big.bin", std::string(2500000, 'b') + "end"}, {"\\Plotter\\empty", ""}};

    archive_contents streamed = in_memory;
    for (size_t i = 0; i < streamed.records.size(); ++i) {
        archive_record& record = streamed.records[i];
        record.source_path = work.path + "/file" + std::to_string(i);
        write_file(record.source_path, record.data);
        record.source_size = record.data.size();
        // The bytes now lie in the file just written. Had the writer taken data instead of
        // source_path, the comparison below would fail.
        record.data = "not used";
    }
    installer_stub stub;
    stub.path = work.path + "/stub";
    write_file(stub.path, TEST_STUB);
    stub.path_size = strlen(TEST_STUB);

    std::string bytes, error;
    uint64_t last_reported = 0;
    write_progress progress;
    // Keeps the latest figure, which must end up equal to the installer's full length.
    progress.report = [](uint64_t written, uint64_t, void* context) { *static_cast<uint64_t*>(context) = written; };
    progress.context = &last_reported;
    ASSERT_TRUE(write_installer(byte_sink{collect, &bytes}, stub, streamed, progress, &error)) << error;
    EXPECT_EQ(bytes, build_installer_bytes(TEST_STUB, in_memory));
    EXPECT_EQ(installer_file_size(stub, streamed), bytes.size());
    EXPECT_EQ(last_reported, bytes.size());
    remove_tree(work.path);
}

TEST(archive_writer, refuses_an_installer_past_2_gib_before_writing_a_byte)
{
    archive_contents contents;
    contents.target_directory = "\\Plotter";
    archive_record huge;
    huge.name = "\\Plotter\\huge";
    huge.source_path = "/nonexistent";
    // This record alone uses up the whole allowance, so whatever the archive adds around it goes
    // over.
    huge.source_size = LARGEST_INSTALLER_SIZE;
    contents.records.push_back(huge);
    std::string bytes, error;
    EXPECT_FALSE(write_installer(byte_sink{collect, &bytes}, installer_stub(), contents, write_progress(), &error));
    // The sink received nothing, and the message names the size rather than the source path that
    // does not exist: the refusal came before the file was needed.
    EXPECT_EQ(bytes, "");
    EXPECT_NE(error.find("more than the 2147483647 (2 GiB - 1) that the format can describe"), std::string::npos)
        << error;
}

}  // namespace
