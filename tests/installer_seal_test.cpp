// Signed and sealed installer files: the PE fields signing rewrites, the
// logical end before a certificate table, the seal's checksum, and sweeps of
// every single-byte change and every truncation of a small sealed file.
#include "archive_reader.h"
#include "archive_stdio.h"
#include "archive.h"
#include "code_page.h"
#include "name_rules.h"
#include "payload.h"
#include "pe_signing.h"
#include "platform_posix.h"
#include "seal.h"
#include "startup.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

const uint32_t PE_OFFSET = 0x40;
const uint32_t OPTIONAL_HEADER = PE_OFFSET + 4 + 20;

void store_little_endian(std::string& bytes, size_t offset, uint32_t value, int count = 4)
{
    for (int index = 0; index < count; ++index)
        bytes[offset + index] = static_cast<char>(value >> (8 * index));
}

// A Windows program's headers and nothing else: the DOS header, "PE\0\0", the
// COFF header and an optional header with 16 empty data directories.
std::string pe_headers(bool plus)
{
    const uint32_t optional_size = plus ? 0xF0 : 0xE0;
    std::string bytes(OPTIONAL_HEADER + optional_size, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    store_little_endian(bytes, 0x3C, PE_OFFSET);
    bytes.replace(PE_OFFSET, 4, std::string("PE\0\0", 4));
    store_little_endian(bytes, PE_OFFSET + 4, plus ? 0x8664 : 0x14C, 2);
    store_little_endian(bytes, PE_OFFSET + 4 + 16, optional_size, 2);
    store_little_endian(bytes, OPTIONAL_HEADER, plus ? 0x20B : 0x10B, 2);
    store_little_endian(bytes, OPTIONAL_HEADER + (plus ? 108 : 92), 16);
    return bytes;
}

// The CheckSum lies at the same place in both kinds of optional header.
uint32_t checksum_field()
{
    return OPTIONAL_HEADER + 64;
}

uint32_t certificate_entry(bool plus = false)
{
    return OPTIONAL_HEADER + (plus ? 144 : 128);
}

// What signing does, in small: a certificate table of one entry appended,
// the entry pointed at it and the CheckSum rewritten.
void sign_in_place(std::string& bytes, bool plus = false)
{
    const uint32_t table_start = static_cast<uint32_t>(bytes.size());
    std::string table(24, '\x5A');
    store_little_endian(table, 0, static_cast<uint32_t>(table.size()));
    bytes += table;
    store_little_endian(bytes, certificate_entry(plus), table_start);
    store_little_endian(bytes, certificate_entry(plus) + 4, static_cast<uint32_t>(table.size()));
    store_little_endian(bytes, checksum_field(), 0x1234ABCD);
}

archive_contents small_contents()
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
    contents.records = {{"\\Plotter\\plot.exe", "MZ plot"}, {"\\Plotter\\read.me", "hi"}};
    return contents;
}

// The installer bytes, with the last record's data grown until the file's
// length is a multiple of 8, as signing needs it to stay unpadded.
std::string aligned_installer(const std::string& stub, archive_contents contents, bool sealed)
{
    std::string bytes = build_installer_bytes(stub, contents, sealed);
    while (bytes.size() % 8 != 0) {
        contents.records.back().data += '!';
        bytes = build_installer_bytes(stub, contents, sealed);
    }
    return bytes;
}

TEST(pe_signing_test, finds_the_two_fields_of_pe32_and_pe32_plus_headers)
{
    for (const bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        std::string bytes = pe_headers(plus);
        const memory_source file(bytes);
        pe_signing_fields fields;
        read_pe_signing_fields(file.source(), static_cast<uint32_t>(bytes.size()), &fields);
        ASSERT_TRUE(fields.found);
        EXPECT_EQ(fields.checksum_offset, checksum_field());
        EXPECT_EQ(fields.certificate_entry_offset, certificate_entry(plus));
        EXPECT_EQ(fields.certificate_offset, 0u);
        // The headers must lie wholly below the limit.
        read_pe_signing_fields(file.source(), certificate_entry(plus) + 7, &fields);
        EXPECT_FALSE(fields.found);
    }
}

TEST(pe_signing_test, anything_short_of_pe_headers_with_five_directories_has_no_fields)
{
    struct damage {
        const char* what;
        uint32_t offset;
        uint32_t value;
        int count;
    };
    const damage cases[] = {
        {"no MZ", 0, 'X', 1},
        {"e_lfanew past the end", 0x3C, 0x7FFFFFF0, 4},
        {"no PE signature", PE_OFFSET, 'Q', 1},
        {"unknown optional header magic", OPTIONAL_HEADER, 0x107, 2},
        {"four data directories", OPTIONAL_HEADER + 92, 4, 4},
        {"optional header too small for directory 4", PE_OFFSET + 4 + 16, 128 + 7, 2},
    };
    for (const damage& test : cases) {
        SCOPED_TRACE(test.what);
        std::string bytes = pe_headers(false);
        store_little_endian(bytes, test.offset, test.value, test.count);
        const memory_source file(bytes);
        pe_signing_fields fields;
        read_pe_signing_fields(file.source(), static_cast<uint32_t>(bytes.size()), &fields);
        EXPECT_FALSE(fields.found);
    }
    const memory_source tiny("MZ");
    pe_signing_fields fields;
    read_pe_signing_fields(tiny.source(), 2, &fields);
    EXPECT_FALSE(fields.found);
}

TEST(pe_signing_test, the_logical_end_is_the_start_of_a_sound_table_that_ends_the_file)
{
    struct table_case {
        const char* what;
        uint32_t entry_offset_delta;  // added to the table's true start
        uint32_t entry_size_delta;    // added to its true size
        uint32_t first_length;        // the first WIN_CERTIFICATE's length
        certificate_table_state expected;
    };
    const table_case cases[] = {
        {"sound", 0, 0, 24, CERTIFICATE_TABLE_AT_END},
        {"two entries, the first padded", 0, 0, 12, CERTIFICATE_TABLE_AT_END},
        {"ends before the file's end", 0, static_cast<uint32_t>(-8), 16, CERTIFICATE_TABLE_BAD},
        {"runs past the file's end", 0, 8, 24, CERTIFICATE_TABLE_BAD},
        {"starts elsewhere", static_cast<uint32_t>(-8), 8, 24, CERTIFICATE_TABLE_BAD},
        {"an entry longer than the table", 0, 0, 32, CERTIFICATE_TABLE_BAD},
        {"an entry shorter than its header", 0, 0, 4, CERTIFICATE_TABLE_BAD},
    };
    for (const table_case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string bytes = pe_headers(false) + std::string(64, 'x');
        const uint32_t start = static_cast<uint32_t>(bytes.size());
        std::string table(24, '\0');
        store_little_endian(table, 0, test.first_length);
        if (test.first_length == 12)
            store_little_endian(table, 16, 8);  // the second entry, after padding to 8
        bytes += table;
        store_little_endian(bytes, certificate_entry(), start + test.entry_offset_delta);
        store_little_endian(bytes, certificate_entry() + 4, 24 + test.entry_size_delta);
        const memory_source file(bytes);
        pe_signing_fields fields;
        read_pe_signing_fields(file.source(), static_cast<uint32_t>(bytes.size()), &fields);
        ASSERT_TRUE(fields.found);
        uint32_t logical_end = 0;
        EXPECT_EQ(locate_logical_end(file.source(), fields, static_cast<uint32_t>(bytes.size()), &logical_end),
                  test.expected);
        if (test.expected == CERTIFICATE_TABLE_AT_END) {
            EXPECT_EQ(logical_end, start);
        }
    }
    // An empty entry: no table, the file's size.
    const memory_source unsigned_file(pe_headers(false));
    pe_signing_fields fields;
    read_pe_signing_fields(unsigned_file.source(), static_cast<uint32_t>(unsigned_file.bytes.size()), &fields);
    uint32_t logical_end = 0;
    EXPECT_EQ(locate_logical_end(unsigned_file.source(), fields, 1000, &logical_end), NO_CERTIFICATE_TABLE);
    EXPECT_EQ(logical_end, 1000u);
}

// The reader over bytes held in memory.
class signed_archive_test : public ::testing::Test {
protected:
    std::string bytes;
    FILE* stream = nullptr;
    archive_header header;

    const char* load()
    {
        if (stream)
            fclose(stream);
        stream = fmemopen(&bytes[0], bytes.size(), "rb");
        return read_archive_header(stdio_archive_source(stream), &header);
    }
    void TearDown() override
    {
        if (stream)
            fclose(stream);
    }
};

TEST_F(signed_archive_test, sealed_and_signed_files_are_read_up_to_their_logical_end)
{
    // Unsealed, sealed, and sealed with the names' code page (version 2).
    const uint32_t NO_SEAL = UINT32_MAX;
    for (const bool plus : {false, true}) {
        for (const uint32_t code_page : {NO_SEAL, 0u, 1252u}) {
            const bool sealed = code_page != NO_SEAL;
            SCOPED_TRACE(std::string(plus ? "PE32+" : "PE32") + (sealed ? ", sealed" : "") +
                         (sealed && code_page ? " with code page " + std::to_string(code_page) : ""));
            bytes = build_installer_bytes(pe_headers(plus), small_contents(), sealed, sealed ? code_page : 0);
            if (sealed) {
                EXPECT_EQ(bytes.size() % 8, 0u) << "signing would pad it";
            } else
                bytes = aligned_installer(pe_headers(plus), small_contents(), false);
            const uint32_t logical_end = static_cast<uint32_t>(bytes.size());
            ASSERT_EQ(load(), nullptr);
            EXPECT_FALSE(header.layout.signed_file);
            EXPECT_EQ(header.layout.sealed, sealed);

            sign_in_place(bytes, plus);
            ASSERT_EQ(load(), nullptr);
            const installer_file_layout& layout = header.layout;
            EXPECT_TRUE(layout.signed_file);
            EXPECT_EQ(layout.sealed, sealed);
            EXPECT_EQ(layout.seal.code_page, sealed ? code_page : 0);
            EXPECT_EQ(layout.logical_end, logical_end);
            EXPECT_EQ(header.archive_start + header.archive_length + 8, static_cast<int32_t>(logical_end));
            EXPECT_STREQ(header.product_name, "Plotter");
            char name[NAME_BUFFER_SIZE];
            ASSERT_TRUE(read_archive_string(stdio_archive_source(stream), name, sizeof name));
            EXPECT_STREQ(name, "\\Plotter\\plot.exe");
        }
    }
}

TEST_F(signed_archive_test, a_certificate_entry_that_does_not_end_the_file_or_lies_in_the_archive_is_refused)
{
    bytes = build_installer_bytes(pe_headers(false), small_contents(), true);
    sign_in_place(bytes);
    bytes += std::string(8, '\0');  // the table no longer ends the file
    EXPECT_NE(load(), nullptr);

    // Signing after the size fields were stamped: they now disagree.
    bytes = build_installer_bytes(pe_headers(false), small_contents(), true);
    sign_in_place(bytes);
    store_archive_integer(bytes, bytes.size() - 24 - 4, static_cast<uint32_t>(bytes.size()));
    EXPECT_NE(load(), nullptr);

    // A stub that ends before the certificate entry: the entry is bytes of
    // the first record's data, aimed at a sound table at the end. (Zero
    // bytes, which an entry holds, are refused in any stored string; the
    // optional header's directory count falls on the record's name, its
    // checksum on the target directory.)
    archive_contents contents = small_contents();
    contents.product_name = std::string(8, 'e');
    contents.records[0].data = std::string(48, 'd');
    const std::string stub = pe_headers(false).substr(0, certificate_entry() - 85);
    bytes = aligned_installer(stub, contents, false);
    sign_in_place(bytes);
    EXPECT_STREQ(load(), "the certificate table entry lies in the archive");
}

TEST_F(signed_archive_test, a_present_seal_that_is_malformed_is_refused)
{
    struct damage {
        const char* what;
        uint32_t code_page;  // of the sound file: version 2 when not 0
        int from_core;       // offset from the 24-byte core (before it: the code page, the payload)
        uint32_t value;
        uint32_t payload = PAYLOAD_STORED;  // of the sound file: version 3 when compressed
        const char* publisher = nullptr;    // of the sound file: version 4, registering, when given
    };
    const int CODE_PAGE_FIELD = -static_cast<int>(SEAL_CODE_PAGE_SIZE);
    const int PAYLOAD_FIELD = CODE_PAGE_FIELD - static_cast<int>(SEAL_PAYLOAD_SIZE);
    const int FLAGS_FIELD = PAYLOAD_FIELD - 12;
    const int COUNT_FIELD = PAYLOAD_FIELD - static_cast<int>(SEAL_REGISTRATION_SIZE);
    const uint32_t V4_LEAST = SEAL_CORE_SIZE + SEAL_CODE_PAGE_SIZE + SEAL_PAYLOAD_SIZE + SEAL_REGISTRATION_SIZE;
    const damage cases[] = {
        {"version 2 without a code page", 0, 8, 2},
        {"version 0", 0, 8, 0},
        {"version 3", 1252, 8, 3},
        {"length below the core", 0, 12, 23},
        {"length past the padding a seal may have", 0, 12, 32},
        {"padding that is not zero", 0, 12, SEAL_CORE_SIZE + 7},
        {"a damaged magic", 0, 4, 0x4C0D0A00},
        {"version 2 length below the code page", 1252, 12, 27},
        {"version 2 length past the padding a seal may have", 1252, 12, 36},
        {"version 2 padding that is not zero", 1252, 12, SEAL_CORE_SIZE + SEAL_CODE_PAGE_SIZE + 7},
        {"version 1 over a code page, taken for padding", 1252, 8, 1},
        {"a code page of 0", 1252, CODE_PAGE_FIELD, 0},
        {"version 3 with a stored payload", 0, PAYLOAD_FIELD, PAYLOAD_STORED, PAYLOAD_ZSTD_X86},
        {"version 3 with payload 3", 1252, PAYLOAD_FIELD, 3, PAYLOAD_ZSTD},
        {"version 3 length below the payload", 0, 12, 28, PAYLOAD_ZSTD},
        {"version 3 length past the padding a seal may have", 0, 12, 40, PAYLOAD_ZSTD},
        {"version 3 padding that is not zero", 0, 12, SEAL_CORE_SIZE + 8 + 7, PAYLOAD_ZSTD_X86},
        {"version 2 over a payload, taken for padding", 0, 8, 2, PAYLOAD_ZSTD},
        {"version 1 over a payload and a code page", 1252, 8, 1, PAYLOAD_ZSTD},
        {"version 4 with payload 3", 0, PAYLOAD_FIELD, 3, PAYLOAD_STORED, "Vendor"},
        {"version 4 with an unknown flag", 1252, FLAGS_FIELD, SEAL_FLAG_ICON | 2, PAYLOAD_ZSTD, "Vendor"},
        {"version 4 with a publisher count past the block", 0, COUNT_FIELD, 7, PAYLOAD_STORED, "Vendor"},
        {"version 4 with a publisher count short of its bytes", 0, COUNT_FIELD, 5, PAYLOAD_STORED, "Vendor"},
        {"version 4 with a zero byte in the publisher", 0, COUNT_FIELD - 4, 0x56006E64, PAYLOAD_STORED, "Vendor"},
        {"version 4 length below its fields", 0, 12, V4_LEAST - 1, PAYLOAD_STORED, ""},
        {"version 4 length past the padding a seal may have", 0, 12, V4_LEAST + 6 + 8, PAYLOAD_STORED, "Vendor"},
        {"version 4 padding that is not zero", 1252, 12, V4_LEAST + 6 + 7, PAYLOAD_ZSTD_X86, "Vendor"},
        {"version 3 over a registration", 0, 8, 3, PAYLOAD_ZSTD, ""},
        {"version 4 over a payload", 0, 8, 4, PAYLOAD_ZSTD},
    };
    for (const damage& test : cases) {
        SCOPED_TRACE(test.what);
        // Sound, and without padding: the byte before the seal is the stub's.
        archive_contents contents = small_contents();
        contents.payload = test.payload;
        contents.registration.requested = test.publisher != nullptr;
        if (test.publisher)
            strcpy(contents.registration.publisher, test.publisher);
        do {
            bytes = build_installer_bytes(TEST_STUB, contents, true, test.code_page);
            contents.records.back().data += '!';
            ASSERT_EQ(load(), nullptr);
        } while (header.layout.seal.length != seal_least_length(test.code_page, test.payload, contents.registration));
        const uint32_t core = header.archive_start - SEAL_CORE_SIZE;
        store_archive_integer(bytes, static_cast<size_t>(static_cast<int64_t>(core) + test.from_core), test.value);
        bytes[header.layout.seal.start - 1] = 'x';
        EXPECT_STREQ(load(), "the seal is damaged");
    }
}

// A version 2 seal records the names' code page, whatever the padding; the
// reader refuses a file of another code page before it judges any name,
// with a reason of its own, and only once the seal holds.
TEST_F(signed_archive_test, the_recorded_code_page_must_be_the_systems_before_any_name_is_read)
{
    archive_contents contents = small_contents();
    // In 932 a file and a directory: ア and ヂ, whose trail bytes are 'A' and
    // 'a'. Read as Windows-1252 they are one name, and the file is refused.
    contents.records = {{"\\Plotter\\\x83\x41", "file"}, {"\\Plotter\\\x83\x61\\x", "below"}};
    struct reading {
        uint32_t recorded;   // 0: unsealed; UINT32_MAX: sealed, version 1
        uint32_t system;     // name_code_page()
        const char* reason;  // nullptr: accepted
    };
    const reading cases[] = {
        {932, 932, nullptr},
        {932, 1252, OTHER_CODE_PAGE_REASON},
        {932, 936, OTHER_CODE_PAGE_REASON},
        {UINT32_MAX, 932, nullptr},
        {0, 932, nullptr},
        {UINT32_MAX, 1252, "a record's name is a directory that another record's name needs"},
        {0, 1252, "a record's name is a directory that another record's name needs"},
    };
    for (const reading& test : cases) {
        SCOPED_TRACE("recorded " + std::to_string(test.recorded) + ", read in " + std::to_string(test.system));
        const bool sealed = test.recorded != 0;
        const uint32_t recorded = test.recorded == UINT32_MAX ? 0 : test.recorded;
        std::set<uint32_t> seal_lengths;
        for (size_t grown = 0; grown < 8; ++grown) {
            contents.records[0].data = "file" + std::string(grown, '!');
            bytes = build_installer_bytes(TEST_STUB, contents, sealed, recorded);
            set_name_code_page(find_code_page(test.system));
            const char* reason = load();
            set_name_code_page(find_code_page(1252));
            if (test.reason)
                EXPECT_STREQ(reason, test.reason) << grown;
            else
                EXPECT_EQ(reason, nullptr) << reason;
            EXPECT_EQ(header.layout.seal.code_page, recorded);
            seal_lengths.insert(header.layout.seal.length);
        }
        if (sealed) {
            EXPECT_EQ(seal_lengths.size(), 8u) << "every padding";
            EXPECT_EQ(*seal_lengths.begin(), seal_least_length(recorded, PAYLOAD_STORED));
        }
    }

    // A damaged number is no other code page: the seal tells.
    bytes = build_installer_bytes(TEST_STUB, contents, true, 932);
    ASSERT_EQ(load(), OTHER_CODE_PAGE_REASON);
    bytes[header.archive_start - SEAL_CORE_SIZE - 1] = '\xA5';  // 933
    EXPECT_STREQ(load(), "the seal's checksum does not match the file");
}

// What the sweeps see of one variant of the file: the prompts of run_startup
// (every one answered Cancel), and whether the drives stayed unchanged.
struct startup_result {
    startup_outcome outcome;
    std::vector<std::string> prompts;
    bool disk_unchanged;
};

class seal_sweep_test : public ::testing::Test {
protected:
    temp_tree work;
    std::string drives;
    std::string installer;

    void SetUp() override
    {
        work = make_temp_tree();
        drives = work.path + "/drives";
        installer = work.path + "/install.exe";
        write_file(drives + "/C/Plotter/plot.exe", "MZ old");
    }
    void TearDown() override
    {
        close_archive_stream();
        installer_state = installer_state_record{};
        posix_platform_configure("", 0, nullptr, posix_platform_callbacks{});
        set_name_code_page(find_code_page(1252));
        remove_tree(work.path);
    }

    startup_result start(const std::string& bytes, uint32_t system_code_page = 1252)
    {
        write_file(installer, bytes);
        startup_result result{};
        posix_platform_callbacks callbacks;
        callbacks.context = &result.prompts;
        callbacks.prompt = [](const char* text, const char* caption, unsigned style, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(prompt_line(style, caption, text, "cancel"));
            return static_cast<int>(ANSWER_CANCEL);
        };
        installer_state = installer_state_record{};
        posix_platform_configure(drives.c_str(), 'C', installer.c_str(), callbacks);
        posix_platform_set_code_page(system_code_page);
        const auto before = snapshot_tree(drives);
        result.outcome = run_startup();
        result.disk_unchanged = snapshot_tree(drives) == before;
        close_archive_stream();
        return result;
    }

    // Every single-byte change and every cut of a sound sealed file.
    void sweep(const std::string& sealed);

    static bool refused(const startup_result& result)
    {
        return result.outcome == STARTUP_REFUSED &&
               result.prompts == std::vector<std::string>{prompt_line(PROMPT_ERROR_NOTICE, "",
                                                                      "Sorry but this file is corrupted", "cancel")};
    }
};

const unsigned char CHANGES[] = {0x01, 0x80, 0xFF};

TEST_F(seal_sweep_test, every_changed_byte_and_every_cut_of_a_sealed_file_is_refused_before_the_first_prompt)
{
    // Version 1, and version 2 with the system's code page: a changed code
    // page is another one, but the seal does not hold. Version 3 for each
    // compressed payload, with and without a code page: the index and the
    // frame are under the seal too. Version 4 for each payload: the
    // registration's count, flags and version are read before the checksum.
    for (const bool registers : {false, true}) {
        for (const uint32_t payload : {PAYLOAD_STORED, PAYLOAD_ZSTD, PAYLOAD_ZSTD_X86}) {
            for (const uint32_t code_page : {0u, 1252u}) {
                SCOPED_TRACE(testing::Message() << "payload " << payload << ", code page " << code_page
                                                << (registers ? ", registering" : ""));
                archive_contents contents = small_contents();
                contents.payload = payload;
                if (registers) {
                    contents.registration.requested = true;
                    contents.registration.icon = code_page != 0;
                    strcpy(contents.registration.publisher, "Plot Co");
                    const uint16_t version[4] = {1, 2, 3, 4};
                    memcpy(contents.registration.version, version, sizeof version);
                }
                sweep(build_installer_bytes(pe_headers(false), contents, true, code_page));
            }
        }
    }
}

// A file recorded for another code page: the notice, nothing changed; and on
// a system whose code page has no tables, every recorded code page is
// another one.
TEST_F(seal_sweep_test, a_file_for_another_code_page_gets_its_notice_before_the_first_prompt)
{
    struct system_case {
        uint32_t recorded;
        uint32_t system;
        const char* notice;  // nullptr: the dialogue starts
    };
    const system_case cases[] = {
        {932, 1252,
         "Sorry but this installer was made for Windows code page 932, and this Windows uses code page 1252"},
        {1252, 1250,
         "Sorry but this installer was made for Windows code page 1252, and this Windows uses code page 1250"},
        {1252, 437,
         "Sorry but this installer was made for Windows code page 1252, and this Windows uses code page 437"},
        {932, 932, nullptr},
        {0, 437, nullptr},
    };
    for (const system_case& test : cases) {
        SCOPED_TRACE(std::to_string(test.recorded) + " on " + std::to_string(test.system));
        const startup_result result =
            start(build_installer_bytes(pe_headers(false), small_contents(), true, test.recorded), test.system);
        EXPECT_TRUE(result.disk_unchanged);
        ASSERT_EQ(result.prompts.size(), 1u);
        if (test.notice) {
            EXPECT_EQ(result.outcome, STARTUP_REFUSED);
            EXPECT_EQ(result.prompts[0], prompt_line(PROMPT_ERROR_NOTICE, "", test.notice, "cancel"));
        } else {
            EXPECT_EQ(result.outcome, STARTUP_CANCELLED);
            EXPECT_NE(result.prompts[0].find("Install Plotter in current drive C: ?"), std::string::npos)
                << result.prompts[0];
        }
    }
}

void seal_sweep_test::sweep(const std::string& sealed)
{
    const startup_result whole = start(sealed);
    ASSERT_EQ(whole.outcome, STARTUP_CANCELLED);
    ASSERT_EQ(whole.prompts.size(), 1u);
    const std::string first_prompt = whole.prompts[0];

    const std::set<size_t> pe_fields = {checksum_field(),        checksum_field() + 1,    checksum_field() + 2,
                                        checksum_field() + 3,    certificate_entry(),     certificate_entry() + 1,
                                        certificate_entry() + 2, certificate_entry() + 3, certificate_entry() + 4,
                                        certificate_entry() + 5, certificate_entry() + 6, certificate_entry() + 7};
    for (size_t offset = 0; offset < sealed.size(); ++offset) {
        for (const unsigned char change : CHANGES) {
            std::string bytes = sealed;
            bytes[offset] = static_cast<char>(bytes[offset] ^ change);
            const startup_result result = start(bytes);
            EXPECT_TRUE(result.disk_unchanged) << "offset " << offset;
            if (!pe_fields.count(offset)) {
                EXPECT_TRUE(refused(result)) << "offset " << offset << " ^ " << int(change);
                continue;
            }
            // Harmless: the CheckSum is not read; a changed certificate entry
            // points at no table that ends the file.
            if (offset < certificate_entry()) {
                EXPECT_EQ(result.prompts, std::vector<std::string>{first_prompt}) << "offset " << offset;
            } else
                EXPECT_TRUE(refused(result)) << "offset " << offset;
        }
    }
    for (size_t length = 0; length < sealed.size(); ++length)
        EXPECT_TRUE(refused(start(sealed.substr(0, length)))) << "cut to " << length;
}

// The same sweep without a seal: the structure checks alone let through any
// change to the program image and the file's data, and most changes to the
// names; only the seal catches those.
TEST_F(seal_sweep_test, without_a_seal_changes_to_the_image_and_the_data_pass_the_structure_checks)
{
    const archive_contents contents = small_contents();
    const std::string stub = pe_headers(false);
    const std::string unsealed = build_installer_bytes(stub, contents);
    const size_t header_end = stub.size() + 4 + archive_header_body(contents).size();
    // Where each record's data lies.
    std::vector<std::pair<size_t, size_t>> data_ranges;
    size_t position = header_end;
    for (const archive_record& record : contents.records) {
        position += 4 + record.name.size() + 4;
        data_ranges.push_back({position, position + record.data.size()});
        position += record.data.size();
    }
    const auto in_data = [&](size_t offset) {
        for (const auto& range : data_ranges)
            if (offset >= range.first && offset < range.second)
                return true;
        return false;
    };

    size_t accepted = 0;
    std::string accepted_map;  // one character per byte: '.' always refused, 'x' some change accepted
    for (size_t offset = 0; offset < unsealed.size(); ++offset) {
        bool any_accepted = false;
        for (const unsigned char change : CHANGES) {
            std::string bytes = unsealed;
            bytes[offset] = static_cast<char>(bytes[offset] ^ change);
            const startup_result result = start(bytes);
            EXPECT_TRUE(result.disk_unchanged);
            any_accepted = any_accepted || !refused(result);
        }
        accepted_map += any_accepted ? 'x' : '.';
        accepted += any_accepted;
        // A certificate entry made non-empty points at no table: refused.
        const bool in_entry = offset >= certificate_entry() && offset < certificate_entry() + 8;
        if (offset < stub.size() && !in_entry) {
            EXPECT_TRUE(any_accepted) << "program image byte " << offset;
        }
        if (in_data(offset)) {
            EXPECT_TRUE(any_accepted) << "data byte " << offset;
        }
        if (offset + 8 >= unsealed.size()) {
            EXPECT_FALSE(any_accepted) << "trailer byte " << offset;
        }
    }
    std::cout << "unsealed: " << accepted << " of " << unsealed.size()
              << " byte positions take a change that only a seal catches:\n";
    for (size_t line = stub.size(); line < accepted_map.size(); line += 64)
        std::cout << "  " << line << ": " << accepted_map.substr(line, 64) << "\n";
    for (size_t length = 0; length < unsealed.size(); ++length)
        EXPECT_TRUE(refused(start(unsealed.substr(0, length)))) << "cut to " << length;
}

}  // namespace
