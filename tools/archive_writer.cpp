#include "archive_writer.h"

void append_archive_integer(std::string& out, uint32_t value)
{
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void append_archive_string(std::string& out, const std::string& text)
{
    append_archive_integer(out, static_cast<uint32_t>(text.size()));
    out += text;
}

bool write_archive_integer(FILE* out, uint32_t value)
{
    std::string bytes;
    append_archive_integer(bytes, value);
    return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

bool write_archive_string(FILE* out, const std::string& text)
{
    return write_archive_integer(out, static_cast<uint32_t>(text.size())) &&
           fwrite(text.data(), 1, text.size(), out) == text.size();
}

std::string archive_header_body(const archive_contents& contents)
{
    std::string body;
    append_archive_string(body, contents.product_name);
    append_archive_string(body, contents.target_directory);
    append_archive_integer(body, contents.recreate_flag);
    if (contents.recreate_flag == 1)
        append_archive_string(body, contents.recreate_directory);
    return body;
}

std::string build_installer_bytes(const std::string& stub, const archive_contents& contents)
{
    std::string archive_tail = archive_header_body(contents);
    for (const archive_record& record : contents.records) {
        append_archive_string(archive_tail, record.name);
        append_archive_string(archive_tail, record.data);
    }
    const uint32_t archive_length = static_cast<uint32_t>(4 + archive_tail.size());
    const uint32_t file_size = static_cast<uint32_t>(stub.size() + archive_length + 8);

    std::string file = stub;
    append_archive_integer(file, file_size);
    file += archive_tail;
    append_archive_integer(file, archive_length);
    append_archive_integer(file, file_size);
    return file;
}

bool write_installer_file(const std::string& path, const std::string& stub,
                          const archive_contents& contents)
{
    const std::string bytes = build_installer_bytes(stub, contents);
    FILE* out = fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && written;
}
