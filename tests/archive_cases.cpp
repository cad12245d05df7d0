/*
 * Supplies installer images for the archive tests, together with the refusal text expected for
 * each damaged one. The images start from one small sound archive. For a refused archive, a row
 * may alter the contents before build_installer_bytes serialises them, the resulting bytes
 * afterwards, or both. For a compressed case, the sound image keeps its header and record list,
 * while the row's own zstd frame replaces the payload and the sizes and seal are redone around it.
 * Rows that patch bytes compute their offsets from the sound archive's layout, so changing its
 * records can silently move what they hit.
 */
#include "archive_cases.h"

#include <algorithm>

#include "archive_format.h"
#include "archive_reader.h"
#include "name_rules.h"
#include "resealing.h"
#include "test_support.h"

#include <cstring>

namespace {

void set_target(archive_contents& contents, const std::string& target)
{
    contents.target_directory = target;
}

// The flag and the directory are set together, as the flag announces the directory. The sound
// contents set neither, so a row that needs a recreate directory has to come through here.
void set_recreate(archive_contents& contents, const std::string& recreate)
{
    contents.recreate_flag = RECREATE_FLAG_PRESENT;
    contents.recreate_directory = recreate;
}

// The new record goes behind the sound ones and carries data, so last_record and last_data_length
// no longer fit contents changed this way. Rows that use it leave the bytes alone.
void add_record(archive_contents& contents, const std::string& name)
{
    contents.records.push_back({name, "hostile"});
}

// The sound installer's last record: \Plotter\empty.txt, no data.
const size_t LAST_NAME_LENGTH = strlen("\\Plotter\\empty.txt");

// Where the last record begins.
size_t last_record(const std::string& bytes)
{
    // Counts back from the end of the file: over the trailer, then over one record with an 18-byte
    // name and no data. The result is the offset of that record's name length. It holds only while
    // the sound archive's last record is the last one in the file.
    return bytes.size() - ARCHIVE_TRAILER_SIZE - record_size(LAST_NAME_LENGTH, 0);
}

// Where the last record's data length lies.
size_t last_data_length(const std::string& bytes)
{
    // With no data behind it, the record's data length is the last thing before the trailer, and
    // an empty counted string is just its count.
    return bytes.size() - ARCHIVE_TRAILER_SIZE - counted_string_size(0);
}

const std::string NAME_REASON = "a record's name ";
// The longest component that is still allowed: ALLOWED_RECORDS uses it as it stands, and a refused
// row adds one more n to reach 256 bytes. It must be defined above ALLOWED_RECORDS, which reads it
// during static initialisation.
const std::string LONGEST_COMPONENT(255, 'n');

}  // namespace

// The baseline that the tables alter, so it has to be accepted as it stands. Its record names,
// directory and lengths are built into the rows: a parent of the target, a name in another case
// and the patched offsets all refer to them.
archive_contents sound_archive_contents()
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
    // Rows find the first record's data by searching for MZ plot, so these bytes must not occur
    // earlier in the image. The second record has to stay last and without data for last_record
    // and last_data_length to point at the right place.
    contents.records = {{"\\Plotter\\bin\\plot.exe", "MZ plot"}, {"\\Plotter\\empty.txt", ""}};
    return contents;
}

std::string refused_archive_bytes(const refused_archive& test)
{
    archive_contents contents = sound_archive_contents();
    // Either hook may be null. The contents must be changed first because the byte hook works on
    // the finished layout: the header row, for instance, clears the records and then relies on the
    // header ending right at the trailer.
    if (test.change_contents)
        test.change_contents(contents);
    std::string bytes = build_installer_bytes(TEST_STUB, contents);
    if (test.change_bytes)
        test.change_bytes(bytes);
    return bytes;
}

// One row a case, laid out by hand.
// clang-format off
const std::vector<refused_archive> REFUSED_ARCHIVES = {
    // The trailer and the file's size.
    {"cut by one byte", nullptr, [](std::string& b) { b.pop_back(); }, "the file's size does not match its trailer"},
    {"cut to half", nullptr, [](std::string& b) { b.resize(b.size() / 2); },
     "the file's size does not match its trailer"},
    {"a byte appended", nullptr, [](std::string& b) { b += '\0'; }, "the file's size does not match its trailer"},
    {"trailer's file size changed", nullptr, [](std::string& b) { b[b.size() - 1] ^= 0x10; },
     "the file's size does not match its trailer"},
    {"shorter than a trailer", nullptr, [](std::string& b) { b = "MZ"; },
     "the file's size does not match its trailer"},
    {"nothing but a trailer", nullptr,
     [](std::string& b) {
         // The trailer holds the archive length first and the file size second. Storing the true
         // size of this tiny file gets the case past the trailer's size check, so the refusal has
         // to come from the header check. The archive length stays 0.
         b.assign(ARCHIVE_TRAILER_SIZE, '\0');
         store_archive_integer(b, 4, ARCHIVE_TRAILER_SIZE);
     },
     "the archive header's file size does not match the file"},
    {"trailer's archive length past the file's start", nullptr,
     [](std::string& b) { store_archive_integer(b, b.size() - ARCHIVE_TRAILER_SIZE, static_cast<uint32_t>(b.size())); },
     "the trailer's archive length is damaged"},
    {"trailer's archive length of 2^31 or more", nullptr,
     [](std::string& b) { store_archive_integer(b, b.size() - ARCHIVE_TRAILER_SIZE, 0x80000010u); },
     "the trailer's archive length is damaged"},
    {"trailer's archive length one more", nullptr, [](std::string& b) { b[b.size() - 5] ^= 0x01; },
     "the archive header's file size does not match the file"},
    {"header's size copy changed", nullptr, [](std::string& b) { b[strlen(TEST_STUB) + 3] ^= 0x01; },
     "the archive header's file size does not match the file"},

    // The header's strings.
    {"product name too long for its buffer", [](archive_contents& c) { c.product_name.assign(NAME_BUFFER_SIZE, 'p'); },
     nullptr, "the product name is too long for its buffer"},
    {"target directory too long for its buffer",
     [](archive_contents& c) { set_target(c, "\\" + std::string(NAME_BUFFER_SIZE - 1, 't')); }, nullptr,
     "the target directory is too long for its buffer"},
    {"recreate directory too long for its buffer",
     [](archive_contents& c) { set_recreate(c, "\\" + std::string(RECREATE_BUFFER_SIZE - 1, 'r')); }, nullptr,
     "the recreate directory is too long for its buffer"},
    {"product name running past the file", nullptr,
     [](std::string& b) { store_archive_integer(b, strlen(TEST_STUB) + ARCHIVE_INTEGER_SIZE, 1000); }, "the product name is cut short"},
    {"a zero byte in the product name", [](archive_contents& c) { c.product_name = std::string("Plot\0ter", 8); },
     nullptr, "the product name holds a zero byte"},
    // "\Pro" and a zero: read as "\Pro", an unrelated directory.
    {"a zero byte ending the target directory",
     [](archive_contents& c) { set_target(c, std::string("\\Pro\0", 5)); }, nullptr,
     "the target directory holds a zero byte"},
    {"a zero byte in the recreate directory",
     [](archive_contents& c) { set_recreate(c, std::string("\\Plotter\0Data", 13)); }, nullptr,
     "the recreate directory holds a zero byte"},
    // The target's count takes in the recreate flag; the flag is then read
    // from the trailer.
    {"header running past the archive", [](archive_contents& c) { c.records.clear(); },
     [](std::string& b) {
         // With the records cleared, the header ends at the trailer. Counting back from there, the
         // recreate flag is the last integer and the target directory is the counted string right
         // before it.
         const size_t archive_end = b.size() - ARCHIVE_TRAILER_SIZE;
         const size_t flag = archive_end - ARCHIVE_INTEGER_SIZE;
         const size_t target = flag - counted_string_size(strlen("\\Plotter"));
         // These four bytes become part of the target's text below. 0x41 is the letter A, so they
         // add no zero byte, which is a reason for refusal of its own.
         store_archive_integer(b, flag, 0x41414141);
         // The count grows from 8 to 12, which turns the target into \PlotterAAAA and leaves the
         // reader at the trailer when it looks for the flag. Both writes replace bytes in place,
         // so the file's sizes still match.
         store_archive_integer(b, target, strlen("\\Plotter") + ARCHIVE_INTEGER_SIZE);
     },
     "the archive header runs past the end of the archive"},

    // The record walk.
    {"a record's name length of 2^31 or more", nullptr,
     [](std::string& b) { store_archive_integer(b, last_record(b), 0x80000000u); },
     "a record's name length is damaged"},
    {"two stray bytes after the last record", [](archive_contents& c) { c.records.push_back({"", ""}); },
     [](std::string& b) {
         // This is the number of bytes to cut, not the number left over. The empty record consists
         // of two 4-byte lengths, so 8 - 2 = 6 bytes go and two remain, too few for a name length.
         const size_t stray = record_size(0, 0) - 2;
         b.erase(b.size() - ARCHIVE_TRAILER_SIZE - stray, stray);
         // Without new sizes the file would already be refused for not matching its trailer, and
         // the record walk would never see the two bytes.
         restamp_installer_sizes(b);
     },
     "a record's name length is damaged"},
    {"a record's name too long for its buffer",
     [](archive_contents& c) { c.records[0].name = "\\" + std::string(NAME_BUFFER_SIZE - 1, 'n'); }, nullptr,
     "a record's name is too long for its buffer"},
    {"a record's name running past the archive", nullptr,
     // One byte more than the name and the data length that are left.
     [](std::string& b) {
         // After the name length, 18 bytes of name and 4 of data length are left, 22 in all, so
         // the stored value is 23. It still fits the name buffer, so the refusal is about the
         // archive's end and not about the buffer.
         store_archive_integer(b, last_record(b), record_size(LAST_NAME_LENGTH, 0) - ARCHIVE_INTEGER_SIZE + 1);
     },
     "a record's name runs past the end of the archive"},
    {"a record's data length of 2^31 or more", nullptr,
     [](std::string& b) { store_archive_integer(b, b.find("MZ plot") - ARCHIVE_INTEGER_SIZE, 0x80000000u); },
     "a record's data length is damaged"},
    {"a record's data one byte longer", nullptr,
     [](std::string& b) { store_archive_integer(b, last_data_length(b), 1); },
     "a record's data runs past the end of the archive"},
    // The next record's name length is then read one byte early.
    {"a record's data one byte shorter", nullptr,
     [](std::string& b) { store_archive_integer(b, b.find("MZ plot") - ARCHIVE_INTEGER_SIZE, 6); },
     "a record's name is too long for its buffer"},
    {"a record's data cut out, sizes restamped", nullptr,
     [](std::string& b) {
         // The record still claims 7 bytes of data. The reader therefore takes the next record's
         // 4-byte name length and \Pl as data, then reads otte as a name length. That is a huge
         // number, but below 2^31 because letters have no high bit, hence the buffer message and
         // not the one for a damaged length.
         b.erase(b.find("MZ plot"), 7);
         restamp_installer_sizes(b);
     },
     "a record's name is too long for its buffer"},

    // The directories the installer empties.
    {"empty target", [](archive_contents& c) { set_target(c, ""); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target at the drive root", [](archive_contents& c) { set_target(c, "\\"); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target at the drive root, dotted", [](archive_contents& c) { set_target(c, "\\."); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target with a drive letter", [](archive_contents& c) { set_target(c, "C:\\Plotter"); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target with a UNC prefix", [](archive_contents& c) { set_target(c, "\\\\server\\share"); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target climbing out with ..", [](archive_contents& c) { set_target(c, "\\Plotter\\.."); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target ending in a dot", [](archive_contents& c) { set_target(c, "\\Plotter."); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"recreate directory at the drive root", [](archive_contents& c) { set_recreate(c, "\\."); }, nullptr,
     "the recreate directory is not a safe place to empty"},
    {"target named as a device", [](archive_contents& c) { set_target(c, "\\Apps\\LPT1"); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"target longer than Windows' path limit",
     [](archive_contents& c) { set_target(c, "\\" + std::string(LONGEST_PATH, 't')); }, nullptr,
     "the target directory is not a safe place to empty"},
    {"recreate directory longer than Windows' path limit",
     [](archive_contents& c) { set_recreate(c, "\\" + std::string(LONGEST_PATH, 'r')); }, nullptr,
     "the recreate directory is not a safe place to empty"},

    // Record names Windows would not write as named: found before anything
    // is deleted.
    {"a zero byte in a record's name", [](archive_contents& c) { add_record(c, std::string("\\Plotter\\a\0b", 12)); },
     nullptr, "a record's name holds a zero byte"},
    {"an empty record name", [](archive_contents& c) { add_record(c, ""); }, nullptr, "a record's name is empty"},
    {"a record name with a drive letter", [](archive_contents& c) { add_record(c, "C:\\x"); }, nullptr,
     "a record's name carries a drive letter or a colon"},
    {"a record name with a stream", [](archive_contents& c) { add_record(c, "\\Plotter\\x:s"); }, nullptr,
     "a record's name carries a drive letter or a colon"},
    {"a record name starting with two separators",
     [](archive_contents& c) { add_record(c, "\\\\server\\share\\x"); }, nullptr,
     "a record's name starts with two separators"},
    {"a record name with an empty component", [](archive_contents& c) { add_record(c, "\\Plotter\\\\x"); }, nullptr,
     "a record's name has an empty component"},
    {"a record name ending in a separator", [](archive_contents& c) { add_record(c, "\\Plotter\\x\\"); }, nullptr,
     "a record's name has an empty component"},
    {"a record name climbing out with ..", [](archive_contents& c) { add_record(c, "\\Plotter\\..\\..\\x"); },
     nullptr, "a record's name has a component of dots and spaces only"},
    {"a record name with a . component", [](archive_contents& c) { add_record(c, "\\Plotter\\.\\x"); }, nullptr,
     "a record's name has a component of dots and spaces only"},
    {"a record name with a dots-and-spaces component", [](archive_contents& c) { add_record(c, "\\Plotter\\. .\\x"); },
     nullptr, "a record's name has a component of dots and spaces only"},
    {"a record name ending in a dot", [](archive_contents& c) { add_record(c, "\\Plotter\\x."); }, nullptr,
     "a record's name has a component ending in a dot or a space"},
    {"a record name with a component ending in a space", [](archive_contents& c) { add_record(c, "\\Plotter\\x \\y"); },
     nullptr, "a record's name has a component ending in a dot or a space"},
    {"a record name with a component of 256 bytes",
     [](archive_contents& c) { add_record(c, "\\" + LONGEST_COMPONENT + "n"); }, nullptr,
     "a record's name has a component longer than the 255 characters Windows allows"},
    {"a record name with a control character", [](archive_contents& c) { add_record(c, "\\Plotter\\a\x01"); },
     nullptr, "a record's name holds a character that Windows forbids"},
    // Windows-1252 has no character 0x81: install-cli could not write it,
    // and the installer would stop half-way.
    {"a record name with a byte that is no character", [](archive_contents& c) { add_record(c, "\\Plotter\\a\x81"); },
     nullptr, "a record's name holds a byte that is no character in its code page"},
    {"a record name with a question mark", [](archive_contents& c) { add_record(c, "\\Plotter\\a?b"); }, nullptr,
     "a record's name holds a character that Windows forbids"},
    {"a record name with a pipe", [](archive_contents& c) { add_record(c, "\\Plotter\\a|b"); }, nullptr,
     "a record's name holds a character that Windows forbids"},
    // Windows would write these to a device, or not at all, and the
    // installation would fail or end with a file missing.
    {"a record named as a device", [](archive_contents& c) { add_record(c, "\\Plotter\\nul"); }, nullptr,
     "a record's name has a name that Windows keeps for a device"},
    {"a record named as a device with an extension", [](archive_contents& c) { add_record(c, "\\Plotter\\Aux .h"); },
     nullptr, "a record's name has a name that Windows keeps for a device"},
    {"a record below a device name", [](archive_contents& c) { add_record(c, "\\Plotter\\CON\\x.txt"); }, nullptr,
     "a record's name has a name that Windows keeps for a device"},
    {"a record named as the console's input", [](archive_contents& c) { add_record(c, "\\Plotter\\conin$"); },
     nullptr, "a record's name has a name that Windows keeps for a device"},
    {"a record named as a port with a superscript", [](archive_contents& c) { add_record(c, "\\Plotter\\COM\xB9.log"); },
     nullptr, "a record's name has a name that Windows keeps for a device"},
    {"a record name longer than Windows' path limit",
     [](archive_contents& c) { add_record(c, "\\Plotter\\" + std::string(LONGEST_PATH - 8, 'p')); }, nullptr,
     "a record's name is longer than the 260 characters Windows allows a path"},

    // Record names that would stand where a directory is needed.
    {"a record named as the target", [](archive_contents& c) { add_record(c, "\\Plotter"); }, nullptr,
     "a record's name is the target directory or one of its parents"},
    {"a record named as the target in another case", [](archive_contents& c) { add_record(c, "/PLOTTER"); },
     nullptr, "a record's name is the target directory or one of its parents"},
    {"a record named as the target's parent",
     [](archive_contents& c) {
         // The sound target \Plotter has only the drive root above it, so the target has to move
         // one level down before it has a parent that a record can name.
         set_target(c, "\\Apps\\Plotter");
         add_record(c, "\\Apps");
     },
     nullptr, "a record's name is the target directory or one of its parents"},
    {"a record named as the recreate directory",
     [](archive_contents& c) {
         // The record is the parent of the recreate directory and differs from it in case, so this
         // row needs both the walk up the parents and a comparison that ignores case.
         set_recreate(c, "\\Plotter Data\\cache");
         add_record(c, "\\plotter data");
     },
     nullptr, "a record's name is the recreate directory or one of its parents"},
    {"a record named as another record's directory", [](archive_contents& c) { add_record(c, "\\Plotter\\bin"); },
     nullptr, "a record's name is a directory that another record's name needs"},
    {"a record named as another record's directory, in another case",
     [](archive_contents& c) { add_record(c, "\\Plotter\\BIN"); }, nullptr,
     "a record's name is a directory that another record's name needs"},
};
// clang-format on

const std::vector<archive_record> ALLOWED_RECORDS = {
    {"\\Outside\\x.ini", "outside"},
    {"Plotter\\relative.txt", "relative"},
    {"/Plotter/forward/slashes.txt", "slashes"},
    {"\\Plotter\\ leading space", "space"},
    {"\\Plotter\\.hidden", "hidden"},
    {"\\Plotter\\..x", "dots"},
    {"\\Plotter\\Caf\xE9 \xA4\x7F", "ansi"},
    {"\\" + LONGEST_COMPONENT, "longest component"},
    {"\\Plotter\\" + std::string(LONGEST_PATH - 9, 'p'), "longest path"},
    {"\\Plotter\\console.txt", "not a device"},
    {"\\Plotter\\com10", "not a device either"},
    {"\\Plotter\\bin\\plot.exe", "MZ again"},
    {"\\PLOTTER\\BIN\\PLOT.EXE", "MZ last"},
};

// Writes a zstd frame by hand with a single uncompressed block, so that a test controls each
// header field. content_size is separate from data so that the header can state a wrong size. A
// window of 0 asks for a single-segment frame, which carries no window byte. The data must not
// exceed zstd's block limit of 128 KiB; raw_zstd_blocks is for longer data.
std::string raw_zstd_frame(const std::string& data, uint64_t content_size, unsigned char window)
{
    std::string frame("\x28\xB5\x2F\xFD", 4);
    // Both descriptors announce a 4-byte content size; they differ in the single-segment bit.
    // Without that bit a window byte must follow. Its upper five bits are an exponent added to 10
    // and its lower three add eighths: 17 << 3 gives 2^27, and 17 << 3 | 1 gives 2^27 + 2^24.
    frame += window ? '\x80' : '\xA0';
    if (window)
        frame += static_cast<char>(window);
    // Low byte first, as zstd stores its integers. Four rounds write 32 bits, so a content size of
    // 2^32 or more would lose its upper part.
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>(content_size >> shift);
    // The size sits above a two-bit block type and the last-block bit. For 7 bytes of data this is
    // 7 << 3 | 1 = 0x39, stored as 39 00 00.
    const uint32_t block = static_cast<uint32_t>(data.size()) << 3 | 1;  // raw, last
    for (int shift = 0; shift < 24; shift += 8)
        frame += static_cast<char>(block >> shift);
    return frame + data;
}

namespace {

// Four bytes of magic number, one of descriptor, four of content size and three of block header.
// Subtracting 3 gives the offset of the block header. A frame with a window byte is one byte
// longer, so this does not fit it.
const size_t RAW_FRAME_OVERHEAD = 12;  // the single segment's header and the block's

// The stated size and the data agree here, so the rows below start from a valid frame and spoil
// one thing.
std::string sound_frame(const std::string& data)
{
    return raw_zstd_frame(data, data.size());
}

std::string with_reserved_block(const std::string& data)
{
    std::string frame = sound_frame(data);
    // Offset 9 is the low byte of the block header. Setting bits 1 and 2 changes the type and
    // leaves the last-block bit and the size alone: 0x39 becomes 0x3F.
    frame[RAW_FRAME_OVERHEAD - 3] |= 6;  // block type 3
    return frame;
}

// The rows place the limit at a window of 2^27: that one is accepted, and the next larger window a
// frame can state, 2^27 + 2^24, gets this text.
const char* const TOO_LARGE = "the compressed data needs more memory than the installer takes";
// Also expected for a frame that states no content size at all, as there is then nothing to match
// against the records.
const char* const OTHER_SIZE = "the compressed data's size is not the records' lengths added up";

}  // namespace

// The frame holds the data of the records as one run in record order, without separators, so the
// order here must follow the records. For the sound contents the result is the 7 bytes MZ plot,
// because the second record adds nothing.
std::string joined_record_data(const archive_contents& contents)
{
    std::string data;
    for (const archive_record& record : contents.records)
        data += record.data;
    return data;
}

archive_contents compressed_frame_contents()
{
    archive_contents contents = sound_archive_contents();
    contents.payload = PAYLOAD_ZSTD;
    return contents;
}

// Like raw_zstd_frame, but splits the data so that no block exceeds the limit: 300000 bytes become
// blocks of 131072, 131072 and 37856. The stated content size is again the caller's choice.
std::string raw_zstd_blocks(const std::string& data, uint64_t content_size)
{
    // An empty frame supplies the header; its own 3-byte block header is cut off because the loop
    // writes one for each block.
    std::string frame = raw_zstd_frame("", content_size).substr(0, RAW_FRAME_OVERHEAD - 3);
    const size_t largest = 128 << 10;
    // The test for 0 lets empty data through once, since a frame needs a last block even when that
    // block is empty. Data of exactly 131072 bytes gives one block and no empty one after it.
    for (size_t at = 0; at == 0 || at < data.size(); at += largest) {
        const size_t size = std::min(largest, data.size() - at);
        // Only the block that reaches the end of the data gets the last-block bit; a decoder would
        // stop at an earlier one that had it and take the rest for bytes after the frame.
        const uint32_t block = static_cast<uint32_t>(size) << 3 | (at + size == data.size() ? 1 : 0);
        for (int shift = 0; shift < 24; shift += 8)
            frame += static_cast<char>(block >> shift);
        frame.append(data, at, size);
    }
    return frame;
}

std::string compressed_frame_bytes(const compressed_frame_case& test)
{
    return compressed_frame_bytes(test, compressed_frame_contents());
}

// Swaps the payload of a properly built installer for the row's frame. The record list stays as
// built, so its lengths are what the frame's content size is held against. The frame function
// receives the joined data and may use, shorten or ignore it.
std::string compressed_frame_bytes(const compressed_frame_case& test, const archive_contents& contents)
{
    const std::string data = joined_record_data(contents);
    std::string bytes = build_installer_bytes(TEST_STUB, contents);
    // Everything before the frame stays.
    archive_header header;
    {
        // The inner block ends the reader's life before bytes is assigned anew below.
        const memory_source file(bytes);
        // A null result means that the header was accepted. EXPECT is used because the fatal
        // ASSERT macros need a function that returns void.
        EXPECT_EQ(read_archive_header(file.source(), &header), nullptr);
    }
    const size_t archive_start = static_cast<size_t>(header.archive_start);
    // The old frame and the old trailer are both dropped here. The zero bytes only hold the
    // trailer's place until the sizes are stamped, which is why the archive's start is taken from
    // the header read earlier.
    bytes = bytes.substr(0, static_cast<size_t>(header.records_end)) + test.frame(data) +
            std::string(ARCHIVE_TRAILER_SIZE, '\0');
    restamp_installer_sizes(bytes, archive_start);
    // Resealing comes last, when the frame and the sizes have their final bytes. The row's frame
    // is then the only thing that differs from a sound installer.
    reseal_installer(bytes);
    return bytes;
}

// One row a case, laid out by hand.
// clang-format off
const std::vector<compressed_frame_case> COMPRESSED_FRAMES = {
    {"a single segment", sound_frame, nullptr, nullptr},
    {"a window of 2^27, the most there is memory for",
     [](const std::string& d) { return raw_zstd_frame(d, d.size(), 17 << 3); }, nullptr, nullptr},
    {"a window of 2^27 + 2^24", [](const std::string& d) { return raw_zstd_frame(d, d.size(), 17 << 3 | 1); },
     TOO_LARGE, nullptr},
    {"a window of 2^28", [](const std::string& d) { return raw_zstd_frame(d, d.size(), 18 << 3); }, TOO_LARGE, nullptr},
    {"a content size one more than the records", [](const std::string& d) { return sound_frame(d + "x"); },
     OTHER_SIZE, nullptr},
    {"a content size one less than the records", [](const std::string& d) { return sound_frame(d.substr(1)); },
     OTHER_SIZE, nullptr},
    {"no content size in the frame header",
     [](const std::string& d) { return std::string("\x28\xB5\x2F\xFD\x00\x00", 6) + sound_frame(d).substr(RAW_FRAME_OVERHEAD - 3); },
     OTHER_SIZE, nullptr},
    {"a frame that needs a dictionary",
     [](const std::string& d) { std::string f = sound_frame(d); f[4] |= 1; return f.insert(5, 1, '\x07'); },
     nullptr, "the compressed data is damaged"},
    {"no frame", [](const std::string&) { return std::string(); }, "the compressed data is cut short", nullptr},
    {"a frame's first byte changed", [](const std::string& d) { return "\x29" + sound_frame(d).substr(1); },
     "the compressed data is not a zstd frame", nullptr},
    {"a skippable frame",
     [](const std::string&) { return std::string("\x50\x2A\x4D\x18\x08\x00\x00\x00", 8) + std::string(8, 's'); },
     "the compressed data is not a zstd frame", nullptr},
    {"a frame header cut short", [](const std::string& d) { return sound_frame(d).substr(0, 6); },
     "the compressed data's frame header is damaged", nullptr},
    {"a block cut short", [](const std::string& d) { return sound_frame(d).substr(0, RAW_FRAME_OVERHEAD + d.size() - 1); },
     nullptr, "the compressed data is cut short"},
    {"a byte after the frame", [](const std::string& d) { return sound_frame(d) + "x"; }, nullptr,
     "other bytes follow the compressed data"},
    {"a block of the reserved type", with_reserved_block, nullptr, "the compressed data is damaged"},
    {"a block shorter than the header says", [](const std::string& d) { return raw_zstd_frame(d.substr(1), d.size()); },
     nullptr, "the compressed data is damaged"},
    {"a block longer than the header says", [](const std::string& d) { return raw_zstd_frame(d + "x", d.size()); },
     nullptr, "the compressed data is damaged"},
};
// clang-format on
