// Compressed payloads: the x86 branch filter, the reader's walk of the index
// and its checks of the frame, the decoder's bytes against the records', and
// the version 3 seal that records how the data is stored.
#include "archive_cases.h"
#include "archive_reader.h"
#include "code_page.h"
#include "name_rules.h"
#include "payload.h"
#include "resealing.h"
#include "seal.h"
#include "test_support.h"
#include "x86_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

namespace {

// The filter changes bytes in place, so it needs a pointer it may write through. For an empty
// string &bytes[0] is still valid. The pointer is good only until the string is resized.
unsigned char* byte_data(std::string& bytes)
{
    return reinterpret_cast<unsigned char*>(&bytes[0]);
}

// Takes its data by value, so the caller's string keeps its bytes while the copy is changed. The
// last argument says that no more data follows, so the filter must finish everything and return
// the full size.
std::string filtered(std::string data, bool restore)
{
    x86_filter_state state;
    EXPECT_EQ(x86_filter(&state, byte_data(data), data.size(), restore, true), data.size());
    return data;
}

// Filters or restores the data fed in pieces that end at cuts, as a stream
// is: what a call holds back comes again, first, with the next piece.
std::string filtered_in_pieces(const std::string& data, const std::vector<size_t>& cuts, bool restore)
{
    // One state serves all pieces: a converted field depends on the call's position in the whole
    // stream, and a fresh state would count from 0 again.
    x86_filter_state state;
    std::string out, pending;
    size_t from = 0;
    // Runs once more than there are cuts, for the piece after the last one. The cuts must be in
    // ascending order and within the data, or to - from would wrap around. Two equal cuts give an
    // empty piece.
    for (size_t piece = 0; piece <= cuts.size(); ++piece) {
        const bool last = piece == cuts.size();
        const size_t to = last ? data.size() : cuts[piece];
        pending += data.substr(from, to - from);
        from = to;
        const size_t ready = x86_filter(&state, byte_data(pending), pending.size(), restore, last);
        // An E8 or E9 with its field takes five bytes, so a call may have to wait for the rest
        // with at most four in hand. The last call has nothing to wait for and must leave none.
        EXPECT_LE(pending.size() - ready, last ? 0u : 4u);
        out += pending.substr(0, ready);
        // Bytes that are ready have been converted and must not pass through the filter again; the
        // rest stay at the front for the next piece.
        pending.erase(0, ready);
    }
    EXPECT_EQ(state.position, data.size());
    return out;
}

// Bytes where calls and jumps start often, and their fields often end in
// 00 or FF: most of them are converted.
std::string branchy_bytes(size_t size, unsigned seed)
{
    // The standard fixes the numbers mt19937 gives for a seed, so a failure can be repeated
    // anywhere. A distribution from the library would not promise that, hence the plain remainder
    // below.
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        // Of eight picks one each goes to E8, E9, 00 and FF, and the other four draw a byte at
        // random.
        const unsigned pick = random() % 8;
        c = static_cast<char>(pick == 0 ? 0xE8 : pick == 1 ? 0xE9 : pick == 2 ? 0x00 : pick == 3 ? 0xFF : random());
    }
    return data;
}

// The field becomes the call's target: the position just after the instruction plus the distance
// it held. A call at 0 with the distance -5 gives 5 - 5 = 0, and a jump at 1 with 10 hex gives 6 +
// 10 hex = 16 hex. In the 25-bit row 00FFFFFF + 5 is 01000004, whose bit 24 is set, so it is
// stored as FF000004.
TEST(x86_filter, converts_exactly_the_calls_whose_targets_lie_within_16_mib)
{
    // Most rows give std::string a length because their bytes include zeros, at which a plain
    // literal would end.
    struct conversion {
        const char* what;
        std::string original;
        std::string converted;
    };
    // One row a case, laid out by hand.
    // clang-format off
    const conversion cases[] = {
        {"a call back to position 0", std::string("\xE8\xFB\xFF\xFF\xFF", 5), std::string("\xE8\x00\x00\x00\x00", 5)},
        {"a jump forward, one byte in", std::string("\x90\xE9\x10\x00\x00\x00", 6), std::string("\x90\xE9\x16\x00\x00\x00", 6)},
        {"a field ending in neither 00 nor FF", "\xE8\x12\x34\x56\x78", "\xE8\x12\x34\x56\x78"},
        {"an E8 inside a converted field is no call", std::string("\xE8\xE8\x00\x00\x00\xE8", 6),
         std::string("\xE8\xED\x00\x00\x00\xE8", 6)},
        {"kept to 25 bits, sign-extended", std::string("\xE8\xFF\xFF\xFF\x00", 5), std::string("\xE8\x04\x00\x00\xFF", 5)},
        {"fewer than four bytes after the last E8", std::string("\x90\xE8\x00\x00\x00", 5), std::string("\x90\xE8\x00\x00\x00", 5)},
    };
    // clang-format on
    for (const conversion& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(filtered(test.original, false), test.converted);
        EXPECT_EQ(filtered(test.converted, true), test.original);
    }

    // Every call of a function holds its address once filtered.
    std::vector<size_t> calls;
    const std::string code = filtered(code_like_bytes(70000, &calls), false);
    // Without enough calls the comparison of targets below would show little.
    ASSERT_GT(calls.size(), 1000u);
    std::set<uint32_t> targets;
    for (const size_t call : calls) {
        uint32_t target = 0;
        // The field is stored with its lowest byte first, so it is put together from its last byte
        // to its first.
        for (int index = 3; index >= 0; --index)
            target = target << 8 | static_cast<unsigned char>(code[call + 1 + index]);
        targets.insert(target);
    }
    // Before filtering, calls of one function hold different distances. Afterwards they hold the
    // same address, so more than a thousand calls shrink to just the functions' addresses.
    EXPECT_EQ(targets, std::set<uint32_t>(std::begin(CODE_LIKE_FUNCTIONS), std::end(CODE_LIKE_FUNCTIONS)));
}

TEST(x86_filter, restoring_gives_back_the_original_however_the_data_is_cut)
{
    // The short samples end before a field is complete: no byte after the opcode, then three of
    // the four.
    std::vector<std::string> samples = {"", "\xE8", "\xE9\x01\x02\x03", code_like_bytes(5000)};
    for (unsigned seed = 1; seed <= 4; ++seed)
        samples.push_back(branchy_bytes(3000 + seed, seed));
    // E8 and E9 in each of the last five places.
    for (size_t from_end = 1; from_end <= 5; ++from_end) {
        // Only with the opcode fifth from the end do four bytes follow it. That one, at position
        // 19, is converted from 0 to 24; the other four must stay as they are.
        std::string tail(24, '\0');
        tail[tail.size() - from_end] = static_cast<char>(from_end % 2 ? 0xE8 : 0xE9);
        samples.push_back(tail);
    }
    for (const std::string& data : samples) {
        SCOPED_TRACE(testing::Message() << data.size() << " bytes");
        const std::string whole = filtered(data, false);
        EXPECT_EQ(filtered(whole, true), data);
        // Pieces of 1 and 4 bytes are shorter than an instruction, so each call or jump is spread
        // over several pieces; 5 is exactly its length, and 4096 cuts only the longest sample.
        for (const size_t cut : {size_t{1}, size_t{4}, size_t{5}, size_t{4096}}) {
            std::vector<size_t> cuts;
            for (size_t at = cut; at < data.size(); at += cut)
                cuts.push_back(at);
            EXPECT_EQ(filtered_in_pieces(data, cuts, false), whole) << "pieces of " << cut;
            EXPECT_EQ(filtered_in_pieces(whole, cuts, true), data) << "pieces of " << cut;
        }
    }

    // Every cut into two pieces and into three, empty pieces included.
    const std::string dense = branchy_bytes(40, 9);
    const std::string whole = filtered(dense, false);
    // With 40 bytes this makes 861 pairs of cuts. ASSERT is used so that a fault stops at its
    // first cut and does not print hundreds of them.
    for (size_t first = 0; first <= dense.size(); ++first) {
        for (size_t second = first; second <= dense.size(); ++second) {
            SCOPED_TRACE(testing::Message() << "cut at " << first << " and " << second);
            ASSERT_EQ(filtered_in_pieces(dense, {first, second}, false), whole);
            ASSERT_EQ(filtered_in_pieces(whole, {first, second}, true), dense);
        }
        ASSERT_EQ(filtered_in_pieces(dense, {first}, false), whole) << "cut at " << first;
    }
}

// A compressed installer's bytes as the reader sees them.
class compressed_reader_test : public ::testing::Test {
protected:
    std::unique_ptr<memory_source> file;
    archive_header header;

    // Gives null when the reader accepts the bytes, else its reason. Each call replaces both the
    // source and the header, so values needed from an earlier archive must be copied out first.
    const char* load(const std::string& bytes)
    {
        file.reset(new memory_source(bytes));
        return read_archive_header(file->source(), &header);
    }
    // Puts Windows-1252 back even when an ASSERT leaves a test early.
    void TearDown() override { set_name_code_page(find_code_page(1252)); }

    // The whole payload, read size bytes at a time; *damage says why the
    // decoder stopped, when it did before the end.
    std::string decode(size_t size, const char** damage, uint32_t payload)
    {
        // The compressed frame lies between the end of the index and the end of the archive. The
        // payload kind is a parameter of its own, so a test can ask for plain zstd on a filtered
        // archive and see the bytes before they are restored.
        payload_decoder* decoder = open_payload_decoder(
            file->source(), payload, header.records_end,
            static_cast<int64_t>(header.archive_start) + header.archive_length, header.payload_size);
        EXPECT_NE(decoder, nullptr);
        std::string data, buffer(size, '\0');
        while (decoder) {
            const size_t got = read_payload(decoder, &buffer[0], size, damage);
            EXPECT_LE(got, size);
            // Short only by what the filter holds back, or at the end.
            if (got && data.size() + got < header.payload_size) {
                // The filter may keep up to four bytes for the next call, so a read of 1000 may
                // give 996 but no fewer, unless it reaches the end of the payload.
                EXPECT_GE(got + 4, size);
            }
            data.append(buffer, 0, got);
            // A read of nothing means the end or damage. The second condition ends the loop if the
            // decoder gives more than the index promises, so a test fails and does not run on.
            if (got == 0 || data.size() > header.payload_size)
                break;
        }
        close_payload_decoder(decoder);
        return data;
    }
    std::string decode(size_t size, const char** damage) { return decode(size, damage, header.payload); }
};

// Works on a copy, so sound contents can be passed in and only the payload kind differs.
archive_contents compressed(archive_contents contents, uint32_t payload = PAYLOAD_ZSTD_X86)
{
    contents.payload = payload;
    return contents;
}

// Each set of records is built with and without the filter and with both window settings. The
// index is walked first, then the whole payload is decoded with several read sizes.
TEST_F(compressed_reader_test, every_records_data_reads_back_exactly_through_the_index_and_the_decoder)
{
    struct contents_case {
        const char* what;
        std::vector<archive_record> records;
    };
    // A zstd block holds at most 131072 bytes, so those records end just where a block does, and
    // 200000 bytes need more than one. Empty files, and no records at all, must still give a
    // payload that decodes to nothing.
    const contents_case cases[] = {
        {"code, noise, empty files and one of exactly one zstd block",
         {{"\\Plotter\\empty.txt", ""},
          {"\\Plotter\\plot.exe", code_like_bytes(200000)},
          {"\\Plotter\\block.bin", branchy_bytes(131072, 5)},
          {"\\Plotter\\also empty", ""},
          {"\\Plotter\\read.me", "hi"}}},
        {"one record of exactly one zstd block", {{"\\Plotter\\block.bin", code_like_bytes(131072)}}},
        {"only empty files", {{"\\Plotter\\a", ""}, {"\\Plotter\\b", ""}}},
        {"no records", {}},
    };
    for (const contents_case& test : cases) {
        for (const uint32_t payload : {PAYLOAD_ZSTD, PAYLOAD_ZSTD_X86}) {
            for (const bool long_window : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << test.what << ", payload " << payload << (long_window ? ", long window" : ""));
                archive_contents contents = compressed(sound_archive_contents(), payload);
                contents.records = test.records;
                contents.compression.long_window = long_window;
                const std::string bytes = build_installer_bytes(TEST_STUB, contents);
                ASSERT_EQ(load(bytes), nullptr);
                EXPECT_TRUE(header.layout.sealed);
                EXPECT_EQ(header.layout.seal.payload, payload);
                EXPECT_EQ(header.payload, payload);
                const std::string data = joined_record_data(contents);
                EXPECT_EQ(header.payload_size, data.size());

                // The index: names and lengths, no data between them.
                for (const archive_record& record : contents.records) {
                    // The index has to be walked in order, each record skipped before the next is
                    // read. Since no data lies between the names, stored_length is 0 and
                    // data_start is where the reader already stands.
                    record_header read;
                    ASSERT_TRUE(read_record_header(file->source(), header, &read)) << read.damage;
                    EXPECT_EQ(read.name, record.name);
                    EXPECT_EQ(read.data_length, record.data.size());
                    EXPECT_EQ(read.stored_length, 0u);
                    EXPECT_EQ(read.data_start, archive_position(file->source()));
                    ASSERT_TRUE(skip_record_data(file->source(), read));
                }
                EXPECT_TRUE(archive_finished(file->source(), header));
                EXPECT_EQ(archive_position(file->source()), header.records_end);

                for (const size_t size : {size_t{PAYLOAD_READ_LEAST}, size_t{1000}, size_t{131072}, size_t{1} << 20}) {
                    // A text that is not null, so the check below fails unless the decoder itself
                    // sets damage to null.
                    const char* damage = "unset";
                    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of
                    // kilobytes.
                    EXPECT_TRUE(decode(size, &damage) == data) << "read " << size << " bytes at a time";
                    EXPECT_EQ(damage, nullptr);
                }
                // The frame holds the data as the filter left it, from the payload's first byte.
                const char* damage = "unset";
                // The filter ran over the records' data joined together, with positions counted
                // from the first record's first byte, so the expected bytes come from filtering
                // the joined data and not each record.
                EXPECT_TRUE(decode(1 << 20, &damage, PAYLOAD_ZSTD) ==
                            (payload == PAYLOAD_ZSTD_X86 ? filtered(data, false) : data));
            }
        }
    }
}

// Each frame ends in one of three ways: the reader refuses it with a reason, the decoder stops
// with its damage, or, with neither expected, the data must come back whole.
TEST_F(compressed_reader_test, a_frame_the_installer_could_not_decode_whole_is_refused_for_its_reason)
{
    const std::string data = joined_record_data(compressed_frame_contents());
    for (const compressed_frame_case& test : COMPRESSED_FRAMES) {
        SCOPED_TRACE(test.what);
        const char* reason = load(compressed_frame_bytes(test));
        if (test.reason) {
            EXPECT_STREQ(reason, test.reason);
            continue;
        }
        ASSERT_EQ(reason, nullptr) << reason;
        const char* damage = "unset";
        const std::string decoded = decode(1 << 20, &damage);
        // EXPECT_STREQ takes two null pointers as equal and a null and a text as different, so
        // this covers sound and damaged frames alike.
        EXPECT_STREQ(damage, test.damage);
        if (!test.damage) {
            EXPECT_EQ(decoded, data);
        }
    }
}

TEST_F(compressed_reader_test, the_index_is_walked_within_its_own_length)
{
    struct index_case {
        const char* what;
        int32_t change;  // added to the index's length
        const char* reason;
    };
    const index_case cases[] = {
        {"one byte longer: the frame's first byte is taken for the index", 1, "a record's name length is damaged"},
        {"one byte shorter: the last data length is cut", -1, "a record's data length is damaged"},
        {"past the archive's end", 1 << 20, "the index of the records runs past the end of the archive"},
    };
    const archive_contents contents = compressed(sound_archive_contents());
    for (const index_case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string bytes = build_installer_bytes(TEST_STUB, contents);
        // Loaded unchanged first, because the position and length of the index are worked out from
        // this header.
        ASSERT_EQ(load(bytes), nullptr);
        // Right after the header, before the first name.
        const size_t field = header.archive_start + ARCHIVE_INTEGER_SIZE + archive_header_body(contents).size();
        // What lies between the length field and the end of the records is the index, so this is
        // the value the field holds before the change.
        const int64_t length = header.records_end - static_cast<int64_t>(field + ARCHIVE_INTEGER_SIZE);
        store_archive_integer(bytes, field, static_cast<uint32_t>(length + test.change));
        // Without a new seal the reader could refuse the file for its changed bytes, and the check
        // of the index would not be reached.
        ASSERT_TRUE(reseal_installer(bytes));
        EXPECT_STREQ(load(bytes), test.reason);
    }
}

// A version 3 seal records a code page only when the names need one: with
// none, the file is read on any Windows; with one, only on a Windows of it.
// Every padding keeps both fields in place.
TEST_F(compressed_reader_test, a_version_3_seal_records_the_payload_and_a_code_page_or_none)
{
    struct reading {
        uint32_t recorded;
        uint32_t system;
        const char* reason;
    };
    // 0 stands for no code page recorded, and such a file opens under each of the systems tried.
    // The last row differs from the one before it only in the system's page, so the refusal comes
    // from that alone.
    const reading cases[] = {
        {0, 1252, nullptr},
        {0, 932, nullptr},
        {0, 437, nullptr},
        {932, 932, nullptr},
        {932, 1252, OTHER_CODE_PAGE_REASON},
    };
    for (const reading& test : cases) {
        SCOPED_TRACE("recorded " + std::to_string(test.recorded) + ", read in " + std::to_string(test.system));
        archive_contents contents = compressed(sound_archive_contents());
        std::set<uint32_t> seal_lengths;
        // Lengthens the first record a byte at a time, which should take the seal through each of
        // its eight padded lengths.
        for (size_t grown = 0; grown < 8; ++grown) {
            contents.records[0].data = "MZ plot" + std::string(grown, '!');
            const std::string bytes = build_installer_bytes(TEST_STUB, contents, true, test.recorded);
            // Switched only around the load, so that the installer is built under 1252 in each
            // round.
            set_name_code_page(find_code_page(test.system));
            const char* reason = load(bytes);
            set_name_code_page(find_code_page(1252));
            EXPECT_STREQ(reason, test.reason) << grown;
            // Checked for the refused row as well: the seal's fields are filled in even when the
            // reader turns the file down for its page.
            EXPECT_EQ(header.layout.seal.code_page, test.recorded);
            EXPECT_EQ(header.layout.seal.payload, PAYLOAD_ZSTD_X86);
            seal_lengths.insert(header.layout.seal.length);
        }
        EXPECT_EQ(seal_lengths.size(), 8u) << "every padding";
        // The set is sorted, so its first element is the shortest seal, the one without padding.
        EXPECT_EQ(*seal_lengths.begin(), seal_least_length(test.recorded, PAYLOAD_ZSTD_X86));
    }
}

// Changes that the seal would catch, sealed anew: whatever of them the
// reader lets through, the decoder gives the records' data or says why not,
// and never more bytes than the index adds up to.
TEST_F(compressed_reader_test, a_changed_byte_sealed_anew_is_refused_or_decoded_within_the_indexs_size)
{
    archive_contents contents = compressed(sound_archive_contents());
    // Adds calls for the filter to convert, so that changed bytes reach the restoring step too.
    contents.records.push_back({"\\Plotter\\code.bin", code_like_bytes(3000)});
    const std::string sound = build_installer_bytes(TEST_STUB, contents);
    ASSERT_EQ(load(sound), nullptr);
    // Copied because each load below overwrites the header.
    const size_t archive_start = static_cast<size_t>(header.archive_start);
    size_t refused = 0, damaged = 0, decoded = 0;
    for (size_t offset = archive_start; offset < sound.size(); ++offset) {
        // Flips the lowest bit, the highest bit and all eight; since none of the masks is 0, the
        // byte differs each time.
        for (const unsigned char change : {0x01, 0x80, 0xFF}) {
            std::string bytes = sound;
            bytes[offset] = static_cast<char>(bytes[offset] ^ change);
            // The result is not looked at: whatever bytes come out, load decides what becomes of
            // them.
            reseal_installer(bytes);
            if (load(bytes)) {
                ++refused;
                continue;
            }
            const char* damage = nullptr;
            // The read size runs from the least allowed to 99 above it, so the ends of reads fall
            // in different places.
            const std::string data = decode(PAYLOAD_READ_LEAST + offset % 100, &damage);
            // The header is the changed archive's own, so the limit is what its index adds up to,
            // not the size of the sound data.
            EXPECT_LE(data.size(), header.payload_size) << "offset " << offset;
            if (damage) {
                ++damaged;
            } else {
                ++decoded;
                // Only the length is checked, because a changed byte may decode to other data
                // without the decoder noticing.
                EXPECT_EQ(data.size(), header.payload_size) << "offset " << offset;
            }
        }
    }
    std::cout << "of " << 3 * (sound.size() - archive_start) << " changes: " << refused << " refused by the reader, "
              << damaged << " by the decoder, " << decoded << " decoded\n";
    // Makes sure that both the reader and the decoder were put to work, since the loop would also
    // pass if one of them had met no bad input.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(damaged, 0u);
}

}  // namespace
