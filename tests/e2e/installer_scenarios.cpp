/*
 * Builds the products that the scenarios pack and, from the same archive_contents, the boxes and
 * status text they expect back. A scenario makes its contents first, perhaps passing them through
 * compressed(), then gives them to the prompt functions, so that names and directories in the
 * expected text match what was packed. No state is kept between calls: equal arguments give equal
 * results, the varied bytes included.
 */
#include "installer_scenarios.h"

std::string caption_for(const archive_contents& contents)
{
    return contents.product_name + " installation";
}

expected_box current_drive_prompt(const archive_contents& contents, char drive, const std::string& answer)
{
    return {DRIVE_QUESTION, caption_for(contents),
            "Install " + contents.product_name + " in current drive " + drive + ": ?\n", answer};
}

expected_box other_drive_prompt(const archive_contents& contents, char drive, const std::string& answer)
{
    return {DRIVE_QUESTION, caption_for(contents), "Install " + contents.product_name + " in drive " + drive + ": ?\n",
            answer};
}

expected_box confirmation_prompt(const archive_contents& contents, char drive, const std::string& answer)
{
    // The char becomes a string first, since drive + ":" would be pointer arithmetic. Drive D and
    // \Product give D:\Product, so the directory must bring its own leading backslash.
    const std::string target = std::string(1, drive) + ":" + contents.target_directory;
    // The flag decides, not the directory: a recreate_directory set without its flag adds no line.
    const std::string recreate_line =
        has_recreate_directory(contents.recreate_flag)
            ? "\n* Remove and create  \"" + std::string(1, drive) + ":" + contents.recreate_directory + "\""
            : "";
    return {CONFIRMATION, caption_for(contents),
            "Be sure that " + contents.product_name + " is not running. This procedure will :\n\n" +
                "* Remove contains of  \"" + target + "\"\n* Install software in     \"" + target + "\"" +
                recreate_line + "\n\nDo you want to continue ?",
            answer};
}

expected_box corrupted_box()
{
    return {ERROR_NOTICE, "", "Sorry but this file is corrupted", "ok"};
}

expected_box removal_error(const archive_contents& contents, char drive, const std::string& path,
                           const std::string& answer)
{
    return {REMOVAL_ERROR, caption_for(contents), "CANNOT REMOVE FILE  " + std::string(1, drive) + ":" + path + "\n",
            answer};
}

std::string success_text(const archive_contents& contents)
{
    return contents.product_name + " has been successfully installed. You can now close this window.";
}

archive_record record(const std::string& name, const std::string& data)
{
    archive_record file;
    file.name = name;
    file.data = data;
    return file;
}

archive_contents example_product()
{
    archive_contents contents;
    contents.product_name = "Example";
    contents.target_directory = "\\Product";
    contents.records = {record("\\Product\\bin\\example.exe", "new program"),
                        record("\\Product\\readme.txt", "new readme")};
    return contents;
}

archive_contents ansi_product()
{
    archive_contents contents;
    contents.product_name = "Caf\xe9";
    contents.target_directory = "\\Caf\xe9";
    contents.recreate_flag = 1;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the e
    // of "es" would join \xe9 and make a value too large for a char.
    contents.recreate_directory =
        "\\Caf\xe9\\Donn\xe9"
        "es";
    contents.records = {record("\\Caf\xe9\\menu \xe0 la carte.txt", "cr\xe8me")};
    return contents;
}

archive_contents compressed(archive_contents contents)
{
    contents.payload = PAYLOAD_ZSTD_X86;
    contents.compression.long_window = true;
    return contents;
}

std::string varied_bytes(size_t size, uint32_t seed)
{
    std::string bytes;
    // The last pass can start at size - 1 and add five bytes, four too many; resize() cuts them
    // off.
    bytes.reserve(size + 4);
    // Xorshift never leaves zero, so the low bit is forced on; seeds 2 and 3 thus give the same
    // bytes.
    uint32_t state = seed | 1;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    while (bytes.size() < size) {
        const uint32_t word = next();
        // About five words in six give one plain byte, the rest a five-byte call or jump.
        if (word % 6 != 0) {
            bytes += static_cast<char>(word >> 24);
            continue;
        }
        // A near target ends in 00 or FF and is rewritten; a far one is not.
        const char last[] = {'\x00', '\xff', static_cast<char>(word >> 8)};
        bytes += static_cast<char>(0xE8 | (word >> 3 & 1));
        bytes += static_cast<char>(word >> 16);
        bytes += static_cast<char>(word >> 24);
        bytes += static_cast<char>(next());
        bytes += last[(word >> 4) % 3];
    }
    bytes.resize(size);
    return bytes;
}

size_t zstd_frame_start(const std::string& installer, size_t stub_size)
{
    // Starting at stub_size skips any equal bytes within the stub itself.
    return installer.find("\x28\xb5\x2f\xfd", stub_size);
}
