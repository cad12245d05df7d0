/*
 * Writes an installer as stub, optional seal block, archive and trailer, in one forward pass
 * through a byte_sink. The file's size stands near its front, so every length must be known
 * beforehand: write_installer first compresses a compressed payload into a temporary file, then
 * write_archive works out the sizes and put_installer writes. Bytes go through put, which sends
 * them to the sink and the seal's digest, or to the compressor while pass.compressing is set. The
 * seal is written without its checksum and patched last. A step that fails sets *error and returns
 * false, which ends the pass.
 */
#include "archive_writer.h"

#include "archive_stdio.h"
#include "seal.h"
#include "x86_filter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

namespace {

const size_t COPY_BUFFER_SIZE = 1 << 20;

// An empty source_path means that the data is held in memory. For a host file this is the size the
// caller noted, and put_host_file fails if the file no longer has it.
uint64_t record_data_length(const archive_record& record)
{
    return record.source_path.empty() ? record.data.size() : record.source_size;
}

// The records' data on its way into one zstd frame, in a temporary file.
// A compressed archive's index: each record's name and data length.
uint64_t payload_index_size(const archive_contents& contents)
{
    // Must agree byte for byte with what put_installer writes for the index: names of 5 and 7
    // bytes take (4 + 5 + 4) + (4 + 7 + 4) = 28.
    uint64_t size = 0;
    for (const archive_record& record : contents.records)
        size += counted_string_size(record.name.size()) + ARCHIVE_INTEGER_SIZE;
    return size;
}

// Owns the compressor's context and the temporary file, but has no destructor: release_payload
// must be called on every way out.
struct payload_writer {
    ZSTD_CCtx* context = nullptr;
    FILE* frame = nullptr;
    // Compressed bytes in the temporary file; it stays 0 for an uncompressed payload.
    uint64_t frame_size = 0;
    bool filtered = false;
    x86_filter_state filter;
    std::vector<unsigned char> stage;  // taken, not yet filtered and compressed
    size_t staged = 0;
    std::vector<unsigned char> output;
    // Counts the records' bytes before compression, as total does, so the two can be compared for
    // progress.
    uint64_t taken = 0;
    uint64_t total = 0;
};

// The state of one walk over the data. A compressed installer takes two, one that feeds the
// compressor and one that writes the file. Both are initialised by position, so a change in the
// order of the fields must be made in the initialisers too.
struct write_pass {
    const byte_sink& sink;
    const write_progress& progress;
    uint64_t written;
    uint64_t total;
    // Used to read host files and the frame; empty until a step that needs it gives it its size.
    std::vector<char> buffer;
    std::string* error;
    // The directory of the last host file, kept open: files come sorted by
    // directory, and opening by name within it spares the kernel a walk of
    // the whole path for every file.
    std::string directory_path;
    // Opened by open_host_file and closed by whoever made the pass.
    int directory = -1;
    seal_record seal;                       // where the seal block goes: after the stub, of length 0 when unsealed
    seal_digest* digest;                    // when sealed: every byte written goes through it
    payload_writer* compressing = nullptr;  // while the records' data goes to the compressor instead
};

int open_host_file(write_pass& pass, const std::string& path)
{
    // A bare name and a file directly under the root have no directory worth keeping open, so they
    // are opened as they stand.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pass.directory < 0 || path.compare(0, slash, pass.directory_path) != 0 || pass.directory_path.size() != slash) {
        if (pass.directory >= 0)
            close(pass.directory);
        pass.directory_path = path.substr(0, slash);
        pass.directory = open(pass.directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The descriptor is now -1, so the next file tries to open its directory afresh, and errno
        // still tells the caller why this one failed.
        if (pass.directory < 0)
            return -1;
    }
    return openat(pass.directory, path.c_str() + slash + 1, O_RDONLY | O_CLOEXEC);
}

bool compress_bytes(write_pass& pass, const void* data, size_t size);

bool put(write_pass& pass, const void* data, size_t size)
{
    if (size == 0)
        return true;
    // Bytes for the compressor are not part of the installer yet: they count neither as written
    // nor for the seal. They come back through here as the finished frame, in the second pass.
    if (pass.compressing)
        return compress_bytes(pass, data, size);
    // The message is made from errno, so a sink that fails should leave it set.
    if (!pass.sink.write(data, size, pass.sink.context)) {
        *pass.error = std::string("cannot write the installer: ") + strerror(errno);
        return false;
    }
    // The digest takes the bytes in file order and only once the sink has accepted them.
    if (pass.digest)
        add_to_seal_digest(pass.digest, data, size);
    pass.written += size;
    if (pass.progress.report)
        pass.progress.report(pass.written, pass.total, pass.progress.context);
    return true;
}

bool put_integer(write_pass& pass, uint32_t value)
{
    std::string bytes;
    append_archive_integer(bytes, value);
    return put(pass, bytes.data(), bytes.size());
}

// Copies exactly size bytes of a host file. Asking one byte more than is
// left tells a file that grew from one that ends where it should, in the
// same read.
bool put_host_file(write_pass& pass, const std::string& path, uint64_t size)
{
    const int file = open_host_file(pass, path);
    if (file < 0) {
        *pass.error = path + ": cannot open: " + strerror(errno);
        return false;
    }
    uint64_t remaining = size;
    bool ok = true;
    for (;;) {
        // With 10 bytes left, 11 are asked for: 10 back means that the file ends where it should,
        // 11 that it grew. When a full buffer or more is left there is no room for the extra byte,
        // and a later read makes the check.
        const size_t wanted = remaining < pass.buffer.size() ? static_cast<size_t>(remaining) + 1 : pass.buffer.size();
        const ssize_t got = read(file, pass.buffer.data(), wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *pass.error = path + ": cannot read: " + strerror(errno);
            ok = false;
            break;
        }
        if (static_cast<uint64_t>(got) > remaining) {
            *pass.error = path + ": grew while it was being packed";
            ok = false;
            break;
        }
        // The end of the file; whether it came too early is judged from remaining after the loop.
        if (got == 0)
            break;
        if (!put(pass, pass.buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        remaining -= static_cast<uint64_t>(got);
        // The read came back short with nothing left to copy, so the end was reached. If it filled
        // the buffer exactly, another round asks for one byte more to make sure.
        if (remaining == 0 && static_cast<size_t>(got) < wanted)
            break;
    }
    close(file);
    // Looks at ok first so that the message of an earlier failure is not replaced.
    if (ok && remaining != 0) {
        *pass.error = path + ": shrank while it was being packed";
        ok = false;
    }
    return ok;
}

// The length fits 32 bits: a name counts towards the file's size, which write_archive has held to
// LARGEST_INSTALLER_SIZE before anything is written.
bool put_string(write_pass& pass, const std::string& text)
{
    return put_integer(pass, static_cast<uint32_t>(text.size())) && put(pass, text.data(), text.size());
}

bool put_data_length(write_pass& pass, const archive_record& record)
{
    return put_integer(pass, static_cast<uint32_t>(record_data_length(record)));
}

// Serves both kinds of archive: in a compressed one the bytes go to the compressor during the
// first pass, otherwise straight into the record.
bool put_record_data(write_pass& pass, const archive_record& record)
{
    if (record.source_path.empty())
        return put(pass, record.data.data(), record.data.size());
    return put_host_file(pass, record.source_path, record.source_size);
}

// Feeds the compressor; flushed, with end, until the frame is complete.
bool compress_chunk(write_pass& pass, const unsigned char* data, size_t size, ZSTD_EndDirective directive)
{
    payload_writer& payload = *pass.compressing;
    ZSTD_inBuffer input{data, size, 0};
    for (;;) {
        // Each round starts with an empty output buffer, since the last one was written to the
        // temporary file in full.
        ZSTD_outBuffer output{payload.output.data(), payload.output.size(), 0};
        const size_t left = ZSTD_compressStream2(payload.context, &output, &input, directive);
        if (ZSTD_isError(left)) {
            *pass.error = std::string("cannot compress the files: ") + ZSTD_getErrorName(left);
            return false;
        }
        if (output.pos && fwrite(payload.output.data(), 1, output.pos, payload.frame) != output.pos) {
            *pass.error = std::string("cannot write the compressed files to a temporary file: ") + strerror(errno);
            return false;
        }
        payload.frame_size += output.pos;
        // When ending the frame, zstd returns how much it still has to flush, and 0 means
        // complete. Otherwise its result is only a hint, and the chunk is done once all its input
        // is consumed.
        if (directive == ZSTD_e_end ? left == 0 : input.pos == input.size)
            return true;
    }
}

// Filters what is staged, but the bytes that wait for what follows them,
// and compresses it.
bool compress_staged(write_pass& pass, bool last)
{
    payload_writer& payload = *pass.compressing;
    // Without the filter everything staged is ready and nothing is held back.
    size_t ready = payload.staged;
    if (payload.filtered)
        ready = x86_filter(&payload.filter, payload.stage.data(), payload.staged, false, last);
    if (!compress_chunk(pass, payload.stage.data(), ready, last ? ZSTD_e_end : ZSTD_e_continue))
        return false;
    // The bytes held back move to the front, so that the next ones follow them directly: of
    // 1048576 staged with 1048572 ready, 4 move and count as staged again. The two ranges may
    // overlap, hence memmove.
    memmove(payload.stage.data(), payload.stage.data() + ready, payload.staged - ready);
    payload.staged -= ready;
    return true;
}

// Collects the data in stage and compresses only when that is full, so many small records share
// one step. Record boundaries are not marked, and the filter sees one continuous stream. What is
// left at the end waits for the last call of compress_staged.
bool compress_bytes(write_pass& pass, const void* data, size_t size)
{
    payload_writer& payload = *pass.compressing;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size != 0) {
        const size_t room = payload.stage.size() - payload.staged;
        const size_t taken = size < room ? size : room;
        memcpy(payload.stage.data() + payload.staged, bytes, taken);
        payload.staged += taken;
        bytes += taken;
        size -= taken;
        payload.taken += taken;
        if (payload.staged == payload.stage.size() && !compress_staged(pass, false))
            return false;
    }
    // Counts bytes as soon as they are staged, so the report can run a little ahead of the
    // compressor.
    if (pass.progress.report_compression)
        pass.progress.report_compression(payload.taken, payload.total, pass.progress.context);
    return true;
}

bool set_compression(ZSTD_CCtx* context, const archive_contents& contents, uint64_t total)
{
    const payload_compression& options = contents.compression;
    // The pledged size goes into the frame's header, and zstd fails if the data turns out longer
    // or shorter. The frame gets no checksum of its own; the seal, which write_installer demands
    // for a compressed payload, runs over the frame's bytes as they are written.
    bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level)) &&
               !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1)) &&
               !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0)) &&
               !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, total));
    // A larger window finds repeats further apart, but the reader needs memory for the same
    // window, so the limit is shared with it through PAYLOAD_WINDOW_LOG_MAX.
    if (set && options.long_window)
        set = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG_MAX)) &&
              !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1));
    // Without workers in the library, zstd compresses on this thread.
    if (set && options.workers)
        ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, static_cast<int>(options.workers));
    return set;
}

// Compresses every record's data, back to back in the records' order, into
// one zstd frame in a temporary file, left at its start for copying.
bool compress_payload(write_pass& pass, const archive_contents& contents, payload_writer& payload)
{
    // Needed before the first byte is compressed, because set_compression pledges it.
    for (const archive_record& record : contents.records)
        payload.total += record_data_length(record);
    payload.filtered = contents.payload == PAYLOAD_ZSTD_X86;
    payload.stage.resize(COPY_BUFFER_SIZE);
    payload.output.resize(ZSTD_CStreamOutSize());
    payload.frame = tmpfile();
    payload.context = ZSTD_createCCtx();
    // When the temporary file is there, the context or its settings failed, and errno would say
    // nothing about that. The caller releases whatever was made.
    if (!payload.frame || !payload.context || !set_compression(payload.context, contents, payload.total)) {
        *pass.error = std::string("cannot start compressing: ") +
                      (payload.frame ? "the compressor refuses its settings" : strerror(errno));
        return false;
    }
    // Records that are host files are read through this buffer.
    pass.buffer.resize(COPY_BUFFER_SIZE);
    // From here until it is reset, put diverts everything to the compressor.
    pass.compressing = &payload;
    bool compressed = true;
    for (const archive_record& record : contents.records)
        if (!(compressed = put_record_data(pass, record)))
            break;
    // Needed even when nothing is staged: this call ends the frame, without which it could not be
    // decompressed.
    compressed = compressed && compress_staged(pass, true);
    pass.compressing = nullptr;
    // Flushing brings out write errors that stdio had held back, such as a full disk, and
    // put_frame reads from wherever the file is left.
    if (compressed && (fflush(payload.frame) != 0 || fseeko(payload.frame, 0, SEEK_SET) != 0)) {
        *pass.error = std::string("cannot write the compressed files to a temporary file: ") + strerror(errno);
        compressed = false;
    }
    return compressed;
}

// Also right for a payload that was never used, whose pointers are null. Closing a tmpfile deletes
// it, and resetting the struct keeps a second call from freeing anything twice.
void release_payload(payload_writer& payload)
{
    if (payload.context)
        ZSTD_freeCCtx(payload.context);
    if (payload.frame)
        fclose(payload.frame);
    payload = payload_writer();
}

// The compressed frame, copied from its temporary file.
bool put_frame(write_pass& pass, payload_writer& payload)
{
    // This is the second pass, whose buffer may not have been sized yet.
    pass.buffer.resize(COPY_BUFFER_SIZE);
    for (uint64_t left = payload.frame_size; left != 0;) {
        const size_t chunk = left < pass.buffer.size() ? static_cast<size_t>(left) : pass.buffer.size();
        // frame_size counts exactly what was written, so a short read is an error here and not the
        // end of the data.
        if (fread(pass.buffer.data(), 1, chunk, payload.frame) != chunk) {
            *pass.error = "cannot read the compressed files back from their temporary file";
            return false;
        }
        if (!put(pass, pass.buffer.data(), chunk))
            return false;
        left -= chunk;
    }
    return true;
}

bool append_to_string(const void* data, size_t size, void* context)
{
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
    return true;
}

bool patch_string(uint64_t offset, const void* data, size_t size, void* context)
{
    std::string& out = *static_cast<std::string*>(context);
    // A patch may only replace bytes already written; it never makes the string longer.
    if (offset + size > out.size())
        return false;
    out.replace(static_cast<size_t>(offset), size, static_cast<const char*>(data), size);
    return true;
}

}  // namespace

// Only a stub that cannot be opened is an error. The fields are cleared first, so an empty stub
// gives cleared fields and true.
bool stub_pe_signing_fields(const installer_stub& stub, pe_signing_fields* fields, std::string* error)
{
    *fields = pe_signing_fields{};
    // The const_cast is harmless, as the stream is opened for reading only.
    FILE* stream = stub.path.empty() ? fmemopen(const_cast<char*>(stub.bytes.data()), stub.bytes.size(), "rb")
                                     : fopen(stub.path.c_str(), "rb");
    if (!stream) {
        // fmemopen refuses an empty buffer: an empty stub has no headers.
        if (stub.path.empty())
            return true;
        *error = stub.path + ": cannot open: " + strerror(errno);
        return false;
    }
    const uint64_t size = stub_size(stub);
    // The size is capped before it is narrowed, so that a huge file cannot wrap round to a small
    // one.
    read_pe_signing_fields(stdio_archive_source(stream),
                           static_cast<uint32_t>(size < LARGEST_INSTALLER_SIZE ? size : LARGEST_INSTALLER_SIZE),
                           fields);
    fclose(stream);
    return true;
}

namespace {

// Starts the seal's checksum before the first byte is written.
bool begin_seal(write_pass& pass, const installer_stub& stub)
{
    pe_signing_fields pe;
    if (!stub_pe_signing_fields(stub, &pe, pass.error))
        return false;
    // The digest runs along as the bytes are written, so what it leaves out must be known now. The
    // checksum's place follows from the seal's start and length, which write_archive has already
    // set.
    pass.digest = begin_seal_digest(seal_exclusions(seal_checksum_offset(pass.seal), pe));
    if (!pass.digest) {
        *pass.error = "no memory for the seal's checksum";
        return false;
    }
    return true;
}

// Writes the seal block with its checksum still empty (the checksum leaves
// those bytes out), to be patched once the rest is written.
bool put_seal_placeholder(write_pass& pass)
{
    // Large enough for the longest seal; only seal.length bytes of it are written. That length is
    // fixed beforehand, so the patch later covers exactly the same bytes.
    unsigned char block[SEAL_LONGEST];
    pass.seal.checksum = 0;
    encode_seal(pass.seal, block);
    return put(pass, block, pass.seal.length);
}

bool patch_seal_checksum(write_pass& pass)
{
    // The trailer must have gone through put by now, or the checksum would not cover it.
    pass.seal.checksum = finish_seal_digest(pass.digest);
    // Tells write_archive that the digest is finished, so that it is not finished twice.
    pass.digest = nullptr;
    unsigned char block[SEAL_LONGEST];
    encode_seal(pass.seal, block);
    // Goes to the sink directly rather than through put: these bytes were counted when the
    // placeholder was written.
    if (!pass.sink.patch(pass.seal.start, block, pass.seal.length, pass.sink.context)) {
        *pass.error = std::string("cannot write the installer's seal: ") + strerror(errno);
        return false;
    }
    return true;
}

bool write_to_file(const void* data, size_t size, void* context)
{
    return fwrite(data, 1, size, static_cast<FILE*>(context)) == size;
}

bool patch_file(uint64_t offset, const void* data, size_t size, void* context)
{
    FILE* stream = static_cast<FILE*>(context);
    // The stream returns to this place after the patch, so that a later write continues the file
    // instead of overwriting it. A stream that cannot tell its position fails here.
    const off_t end = ftello(stream);
    return end >= 0 && fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           fwrite(data, 1, size, stream) == size && fseeko(stream, end, SEEK_SET) == 0;
}

// Stub, archive and trailer, in file order.
bool put_installer(write_pass& pass, const installer_stub& stub, const archive_contents& contents,
                   payload_writer& payload)
{
    if (!stub.path.empty()) {
        // The second pass starts without a buffer, and put_host_file needs one to read the stub.
        pass.buffer.resize(COPY_BUFFER_SIZE);
        if (!put_host_file(pass, stub.path, stub.path_size))
            return false;
    } else if (!put(pass, stub.bytes.data(), stub.bytes.size())) {
        return false;
    }
    if (stub.sealed && !put_seal_placeholder(pass))
        return false;

    // The final size, known before the archive begins; write_archive has checked that it fits. It
    // is written here and again as the trailer's last integer.
    const uint32_t file_size = static_cast<uint32_t>(pass.total);
    const std::string header = archive_header_body(contents);
    if (!put_integer(pass, file_size) || !put(pass, header.data(), header.size()))
        return false;
    // A compressed archive's records are its index of names and lengths,
    // and the frame of their data follows it.
    const bool compressed = is_compressed_payload(contents.payload);
    // The length of the index comes first, so a reader can tell where the names end and the frame
    // begins.
    if (compressed && !put_integer(pass, static_cast<uint32_t>(payload_index_size(contents))))
        return false;
    for (const archive_record& record : contents.records) {
        // Allocated only at the first host file; an installer held wholly in memory does without
        // it.
        if (!record.source_path.empty() && pass.buffer.empty())
            pass.buffer.resize(COPY_BUFFER_SIZE);
        // In a compressed archive the record stops after its length, as its data is in the frame.
        if (!put_string(pass, record.name) || !put_data_length(pass, record) ||
            (!compressed && !put_record_data(pass, record)))
            return false;
    }
    if (compressed && !put_frame(pass, payload))
        return false;
    // The archive's own length, without stub, seal and trailer: 1000 bytes in all with a stub of
    // 600 and a seal of 48 leave 1000 - 8 - 600 - 48 = 344.
    const uint32_t archive_length =
        static_cast<uint32_t>(pass.total - ARCHIVE_TRAILER_SIZE - pass.seal.start - pass.seal.length);
    if (!put_integer(pass, archive_length) || !put_integer(pass, file_size))
        return false;
    // Last of all, since the checksum depends on every byte before it.
    return !stub.sealed || patch_seal_checksum(pass);
}

}  // namespace

void append_archive_integer(std::string& out, uint32_t value)
{
    // The most significant byte comes first: 300 becomes 00 00 01 2C.
    unsigned char bytes[ARCHIVE_INTEGER_SIZE];
    encode_archive_integer(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

namespace {

void append_archive_string(std::string& out, const std::string& text)
{
    append_archive_integer(out, static_cast<uint32_t>(text.size()));
    out += text;
}

}  // namespace

// Leaves out the file size that precedes these fields in the archive, which put_installer writes
// itself. The recreate directory is there only when the flag calls for it, so a reader must look
// at the flag first.
std::string archive_header_body(const archive_contents& contents)
{
    std::string body;
    append_archive_string(body, contents.product_name);
    append_archive_string(body, contents.target_directory);
    append_archive_integer(body, contents.recreate_flag);
    if (has_recreate_directory(contents.recreate_flag))
        append_archive_string(body, contents.recreate_directory);
    return body;
}

// For a host file this is the size the caller noted, not a fresh look at the disk; put_host_file
// later fails if the two differ.
uint64_t stub_size(const installer_stub& stub)
{
    return stub.path.empty() ? stub.bytes.size() : stub.path_size;
}

namespace {

// Adds up what put_installer will write, seal aside. The two must change together, because the sum
// is stored in the file as its size. frame_size matters only for a compressed payload.
uint64_t unsealed_file_size(const installer_stub& stub, const archive_contents& contents, uint64_t frame_size)
{
    uint64_t size =
        stub_size(stub) + archive_header_size(contents.product_name.size(), contents.target_directory.size(),
                                              has_recreate_directory(contents.recreate_flag),
                                              contents.recreate_directory.size());
    if (is_compressed_payload(contents.payload))
        return size + ARCHIVE_INTEGER_SIZE + payload_index_size(contents) + frame_size + ARCHIVE_TRAILER_SIZE;
    for (const archive_record& record : contents.records)
        size += record_size(record.name.size(), record_data_length(record));
    return size + ARCHIVE_TRAILER_SIZE;
}

// The seal block's length for this stub and contents; 0 when not sealed.
uint32_t seal_block_length(const installer_stub& stub, const archive_contents& contents, uint64_t frame_size)
{
    if (!stub.sealed)
        return 0;
    // Signing pads a file to a multiple of 8 before its certificate table;
    // a sealed file already is one, so its trailer stays the table's neighbour.
    const uint32_t least = seal_least_length(stub.code_page, contents.payload, contents.registration);
    // With a least length of 40 and 1003 other bytes, unpadded is 1043, which is 3 past a multiple
    // of 8; 5 more make the seal 45 and the file 1048. The outer remainder turns a padding of 8
    // into 0 when the size already fits.
    const uint64_t unpadded = unsealed_file_size(stub, contents, frame_size) + least;
    return least +
           static_cast<uint32_t>((CERTIFICATE_ALIGNMENT - unpadded % CERTIFICATE_ALIGNMENT) % CERTIFICATE_ALIGNMENT);
}

}  // namespace

namespace {
bool write_archive(const byte_sink& sink, const installer_stub& stub, const archive_contents& contents,
                   const write_progress& progress, std::string* error, payload_writer& payload);
}  // namespace

// For a compressed payload the frame's real size must be passed, so the exact result is known only
// after compressing.
uint64_t installer_file_size(const installer_stub& stub, const archive_contents& contents, uint64_t frame_size)
{
    return unsealed_file_size(stub, contents, frame_size) + seal_block_length(stub, contents, frame_size);
}

bool write_installer(const byte_sink& sink, const installer_stub& stub, const archive_contents& contents,
                     const write_progress& progress, std::string* error, uint64_t* written_size)
{
    const bool compressed = is_compressed_payload(contents.payload);
    if (compressed && !stub.sealed) {
        *error = "a compressed installer must be sealed: the seal says that it is compressed";
        return false;
    }
    if (contents.registration.requested && !stub.sealed) {
        *error = "an installer that registers the product must be sealed: the seal holds the registration";
        return false;
    }
    payload_writer payload;
    if (compressed) {
        // This pass writes nothing to the sink, because put diverts its bytes; its counts can
        // therefore stay 0.
        write_pass compressing{sink, progress,      0,      0, std::vector<char>(), error, std::string(),
                               -1,   seal_record(), nullptr};
        const bool done = compress_payload(compressing, contents, payload);
        if (compressing.directory >= 0)
            close(compressing.directory);
        if (!done) {
            release_payload(payload);
            return false;
        }
    }
    const bool written = write_archive(sink, stub, contents, progress, error, payload);
    // Must come before release_payload, which sets frame_size back to 0. On failure *written_size
    // is left as it was.
    if (written && written_size)
        *written_size = installer_file_size(stub, contents, payload.frame_size);
    release_payload(payload);
    return written;
}

namespace {

bool write_archive(const byte_sink& sink, const installer_stub& stub, const archive_contents& contents,
                   const write_progress& progress, std::string* error, payload_writer& payload)
{
    const uint64_t file_size = installer_file_size(stub, contents, payload.frame_size);
    // Checked before the first byte goes out, so an installer that is too large leaves the sink
    // untouched. It also lets the sizes below be narrowed to 32 bits.
    if (file_size > LARGEST_INSTALLER_SIZE) {
        *error = "the installer would be " + std::to_string(file_size) + " bytes, more than the " +
                 std::to_string(LARGEST_INSTALLER_SIZE) + " (2 GiB - 1) that the format can describe";
        return false;
    }
    if (stub.sealed && !sink.patch) {
        *error = "a sealed installer needs a sink that can be patched";
        return false;
    }
    seal_record seal;
    // The seal block follows the stub directly, so the stub's size is the seal's offset in the
    // file.
    seal.start = static_cast<uint32_t>(stub_size(stub));
    seal.length = seal_block_length(stub, contents, payload.frame_size);
    seal.code_page = stub.code_page;
    seal.payload = contents.payload;
    seal.registration = contents.registration;
    write_pass pass{sink, progress, 0, file_size, std::vector<char>(), error, std::string(), -1, seal, nullptr};
    if (stub.sealed && !begin_seal(pass, stub))
        return false;
    const bool written = put_installer(pass, stub, contents, payload);
    if (pass.directory >= 0)
        close(pass.directory);
    // Still set only when the write failed before the checksum was patched; the digest is then
    // finished and its result dropped.
    if (pass.digest)
        finish_seal_digest(pass.digest);
    return written;
}

}  // namespace

// The stream stays the caller's to close. Patches use offsets from the file's start, so a sealed
// installer needs a seekable stream with the installer beginning at 0.
byte_sink stream_sink(FILE* stream)
{
    return byte_sink{write_to_file, stream, patch_file};
}

std::string build_installer_bytes(const std::string& stub, const archive_contents& contents, bool sealed,
                                  uint32_t code_page)
{
    std::string file;
    installer_stub in_memory;
    in_memory.bytes = stub;
    // Sealed whenever the contents demand it, as write_installer would refuse them otherwise, even
    // if the caller did not ask for it.
    in_memory.sealed = sealed || is_compressed_payload(contents.payload) || contents.registration.requested;
    in_memory.code_page = code_page;
    std::string error;
    // The error is dropped: after a failure the string holds what was written until then, which is
    // nothing if the installer was refused at the start.
    write_installer(byte_sink{append_to_string, &file, patch_string}, in_memory, contents, write_progress(), &error);
    return file;
}

bool write_installer_file(const std::string& path, const std::string& stub, const archive_contents& contents)
{
    FILE* out = fopen(path.c_str(), "wb");
    if (!out)
        return false;
    installer_stub in_memory;
    in_memory.bytes = stub;
    in_memory.sealed = is_compressed_payload(contents.payload) || contents.registration.requested;
    std::string error;
    const bool written = write_installer(stream_sink(out), in_memory, contents, write_progress(), &error);
    // fclose stands first so that the file is closed in either case, and a write error that shows
    // only when the buffer is flushed counts as a failure. A file that was only partly written is
    // left in place.
    return fclose(out) == 0 && written;
}
