// Feeds arbitrary installer files to the archive reader: it must never read
// or write out of bounds, and whatever it accepts must satisfy its promises.
// A sealed input is sealed anew first, so that mutations reach the index and
// the compressed frame behind the checksum; an accepted compressed payload
// is decoded whole. The names' code page is Windows-1252, as on a Western
// Windows.
#include "archive_reader.h"
#include "archive_stdio.h"
#include "code_page.h"
#include "name_rules.h"
#include "payload.h"
#include "resealing.h"

#include <cstdlib>
#include <string>

namespace {

// The decoder gives at most the records' lengths added up, never more than
// asked, and all of them unless it says why not.
void decode_whole_payload(const archive_source& source, const archive_header& header)
{
    payload_decoder* decoder =
        open_payload_decoder(source, header.payload, header.records_end,
                             static_cast<int64_t>(header.archive_start) + header.archive_length, header.payload_size);
    if (!decoder)
        abort();
    static unsigned char buffer[1 << 16];
    uint64_t decoded = 0;
    const char* damage = nullptr;
    // Sizes from the least the decoder takes up, so that the filter's
    // held-back bytes meet every boundary.
    for (size_t size = PAYLOAD_READ_LEAST;; size = size % sizeof buffer + 1 + PAYLOAD_READ_LEAST) {
        const size_t got = read_payload(decoder, buffer, size, &damage);
        if (got > size)
            abort();
        decoded += got;
        if (decoded > header.payload_size)
            abort();
        if (got == 0)
            break;
    }
    if (!damage && decoded != header.payload_size)
        abort();
    close_payload_decoder(decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    reseal_installer(bytes);
    FILE* stream = bytes.empty() ? nullptr : fmemopen(&bytes[0], bytes.size(), "rb");
    if (!stream)
        return 0;
    const archive_source source = stdio_archive_source(stream);
    archive_header header;
    if (!read_archive_header(source, &header)) {
        // Accepted: the directories are safe, the strings terminated, and
        // every record can be read back within the archive, under a name
        // Windows writes as named.
        if (!is_safe_install_directory(header.target_directory))
            abort();
        // Names in another code page are never judged by this one's rules.
        const uint32_t recorded = header.layout.seal.code_page;
        if (recorded != 0 && recorded != code_page_number(name_code_page()))
            abort();
        if (has_recreate_directory(header.recreate_flag) && !is_safe_install_directory(header.recreate_directory))
            abort();
        // Only a sealed file can say its payload is compressed.
        if (is_compressed_payload(header.payload) && !header.layout.sealed)
            abort();
        record_header record;
        uint64_t lengths = 0;
        while (read_record_header(source, header, &record)) {
            if (record_name_problem(record.name) || lies_within(header.target_directory, record.name))
                abort();
            if (!skip_record_data(source, record))
                abort();
            if (archive_position(source) > header.archive_start + header.archive_length)
                abort();
            lengths += record.data_length;
        }
        if (record.damage || !archive_finished(source, header) || lengths != header.payload_size)
            abort();
        if (is_compressed_payload(header.payload))
            decode_whole_payload(source, header);
    }
    fclose(stream);
    return 0;
}
