/*
 * Turns an icon file and version fields into Windows resources, merges them with a stub's own, and
 * reads such resources back for display. Icon bytes are checked image by image, and the images
 * that pass become numbered icons plus a group that refers to them by number. Version fields
 * become nested blocks, built from the innermost outwards because each block records its total
 * length; reading walks the same nesting from the root down. No state is kept between calls: the
 * checks return false with a reason, and the byte readers rely on their callers to have tested
 * sizes first.
 */
#include "installer_resources.h"

#include "pe_resources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const uint32_t ICON_HEADER_SIZE = 6;
const uint32_t ICON_ENTRY_SIZE = 16;
// Two bytes less than an icon file's entry: the 4-byte file offset at the end gives way to the
// 2-byte number of the icon resource.
const uint32_t GROUP_ENTRY_SIZE = 14;
const uint32_t BITMAP_HEADER_SIZE = 40;  // BITMAPINFOHEADER, the one header icons use
// Goes into the resource directory, the string table's key and the translation value, which have
// to agree for the strings to be found.
const uint16_t RESOURCE_LANGUAGE = 0x0409;
const uint32_t FIXED_SIGNATURE = 0xFEEF04BD;
const uint32_t FIXED_STRUCTURE_VERSION = 0x00010000;
const uint32_t FIXED_FLAGS_MASK = 0x3F;
const uint32_t FIXED_OS_WINDOWS_NT = 0x00040004;
const uint32_t FIXED_TYPE_APPLICATION = 1;
// The hex escape ends at P, which is no hex digit. Comparisons pass a length of 8, so the
// literal's terminator takes no part.
const char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";

// Does no range check of its own: callers compare the size with offset plus count beforehand.
uint32_t get(const std::string& bytes, size_t offset, int count)
{
    return static_cast<uint32_t>(little_endian_at(bytes, offset, count));
}

// PNG stores its numbers with the high byte first, unlike the icon and resource formats around it.
uint32_t get_big_endian(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t index = 0; index < 4; ++index)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + index]);
    return value;
}

// Writes the low byte first and drops whatever lies above count bytes. The count may be at most 4,
// as a shift by 32 is undefined.
void append(std::string& bytes, uint32_t value, int count)
{
    for (int index = 0; index < count; ++index)
        bytes.push_back(static_cast<char>(value >> (8 * index)));
}

std::string size_text(unsigned width, unsigned height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// Bitmap rows are padded to whole 32-bit words: 17 pixels of 24 bits are 408 bits, rounded up to
// 13 words, so 52 bytes. With 1 bit per pixel the same formula gives the mask's rows.
uint64_t row_bytes(uint64_t width, uint64_t bits)
{
    return (width * bits + 31) / 32 * 4;
}

// A bitmap image: its header, its colour table, its colour rows and its
// mask rows, each of the directory's size (the height counts both).
bool check_bitmap(const std::string& data, icon_image& image, std::string* why)
{
    if (data.size() < BITMAP_HEADER_SIZE || get(data, 0, 4) != BITMAP_HEADER_SIZE) {
        *why = "is neither a PNG nor a bitmap with a 40-byte header";
        return false;
    }
    // Read as signed, so a negative height, which marks a top-down bitmap, fails the comparison
    // below instead of passing as a huge number.
    const int32_t width = static_cast<int32_t>(get(data, 4, 4)), height = static_cast<int32_t>(get(data, 8, 4));
    const uint16_t planes = static_cast<uint16_t>(get(data, 12, 2)), bits = static_cast<uint16_t>(get(data, 14, 2));
    const uint32_t compression = get(data, 16, 4), colors_used = get(data, 32, 4);
    // The stored height covers colour and mask rows together: a 32x32 image has to say 32 and 64.
    // The message halves it again to compare like with like.
    if (width != static_cast<int32_t>(image.width) || height != 2 * static_cast<int32_t>(image.height)) {
        *why = "is a bitmap of " + std::to_string(width) + "x" + std::to_string(height / 2) +
               " pixels, but the directory says " + size_text(image.width, image.height);
        return false;
    }
    if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        *why = "is a bitmap of " + std::to_string(planes) + " planes of " + std::to_string(bits) +
               " bits, which no icon has";
        return false;
    }
    if (compression != 0) {
        *why = "is a compressed bitmap, which icons cannot be";
        return false;
    }
    // The test of bits comes first so that the shift stays small; above 8 bits a table is optional
    // and its size is merely added to the bytes needed.
    if (bits <= 8 && colors_used > (1u << bits)) {
        *why =
            "has a colour table of " + std::to_string(colors_used) + " colours for " + std::to_string(bits) + " bits";
        return false;
    }
    // A count of 0 means the full table up to 8 bits and none above: 8 bits give 256 colours of 4
    // bytes, 1024 in all. The 64-bit factor keeps a large count from wrapping.
    const uint64_t table = 4ull * (colors_used ? colors_used : bits <= 8 ? 1u << bits : 0u);
    // For 32x32 at 32 bits: 40 for the header, no table, and 32 rows of 128 colour and 4 mask
    // bytes, so 4264. Extra bytes after that are accepted.
    const uint64_t needed =
        BITMAP_HEADER_SIZE + table + (row_bytes(image.width, bits) + row_bytes(image.width, 1)) * image.height;
    if (data.size() < needed) {
        *why =
            "is a bitmap of " + std::to_string(data.size()) + " bytes, but its pixels need " + std::to_string(needed);
        return false;
    }
    // Directories may leave these two at 0. They are filled from the image because the group icon
    // repeats them later; a value the directory does give is kept, even if it differs from the
    // bitmap's.
    if (!image.planes)
        image.planes = planes;
    if (!image.bit_count)
        image.bit_count = bits;
    return true;
}

// A PNG image: its signature, then its IHDR chunk with the directory's size.
bool check_png(const std::string& data, icon_image& image, std::string* why)
{
    // The first chunk follows the 8-byte signature: its length at 8, its type at 12, and its 13
    // bytes of data from 16, beginning with width and height. The size test comes first, as the
    // reads after it need 29 bytes.
    if (data.size() < 8 + 8 + 13 || data.compare(12, 4, "IHDR") != 0 || get_big_endian(data, 8) != 13) {
        *why = "is a PNG without its header chunk";
        return false;
    }
    const uint32_t width = get_big_endian(data, 16), height = get_big_endian(data, 20);
    if (width != image.width || height != image.height) {
        *why = "is a PNG of " + std::to_string(width) + "x" + std::to_string(height) +
               " pixels, but the directory says " + size_text(image.width, image.height);
        return false;
    }
    // The header's own colour depth is not consulted: an entry without values is taken as one
    // plane of 32 bits.
    if (!image.planes)
        image.planes = 1;
    if (!image.bit_count)
        image.bit_count = 32;
    return true;
}

// Rejects the empty string as well as signs and spaces, which strtoul would let through.
bool is_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A version block (VS_VERSIONINFO and its children): its length, the
// value's length, the type (1: text), the key, the value and the children,
// each 32-bit aligned from the block's start.
std::string version_block(const char* key, const std::string& value, uint16_t value_length, bool text,
                          const std::vector<std::string>& children)
{
    // Room for the three 16-bit fields, filled in at the end when the block's size is known.
    std::string block(6, '\0');
    // Widens each byte to one UTF-16 unit, which is right for the plain ASCII keys passed here.
    for (const char* c = key; *c; ++c)
        append(block, static_cast<unsigned char>(*c), 2);
    append(block, 0, 2);
    block.append((4 - block.size() % 4) % 4, '\0');
    block += value;
    // Padding goes before a child, not after it, so neither the child's own length nor the
    // parent's counts trailing padding. Since every child starts at a multiple of 4, alignment
    // within it also holds in the whole resource.
    for (const std::string& child : children) {
        block.append((4 - block.size() % 4) % 4, '\0');
        block += child;
    }
    // For "Translation" with its 4-byte value: 6 bytes of fields, 22 of key and 2 of terminator
    // make 30, padded to 32, so the length written is 36.
    block[0] = static_cast<char>(block.size() & 0xFF);
    block[1] = static_cast<char>(block.size() >> 8);
    block[2] = static_cast<char>(value_length & 0xFF);
    block[3] = static_cast<char>(value_length >> 8);
    block[4] = text ? 1 : 0;
    return block;
}

std::string version_string(const char* key, const std::string& utf8)
{
    std::u16string value = utf8_to_utf16(utf8);
    value.push_back(u'\0');
    std::string bytes;
    for (const char16_t unit : value)
        append(bytes, unit, 2);
    return version_block(key, bytes, static_cast<uint16_t>(value.size()), true, {});
}

char hex_digit(unsigned value)
{
    return "0123456789ABCDEF"[value & 0xF];
}

// A version block read back: its key, value and children, within [at, end).
struct read_block {
    std::u16string key;
    size_t value = 0, value_size = 0;  // in bytes
    size_t children = 0, end = 0;
};

// Reads one block at the given offset, which must not exceed limit, or the subtraction below would
// wrap. On success the value and children offsets lie within the block's end, so callers can read
// the value without further checks. On false the block may be partly filled.
bool parse_block(const std::string& data, size_t at, size_t limit, bool text_values, read_block* block)
{
    if (limit - at < 6)
        return false;
    const size_t length = get(data, at, 2), value_length = get(data, at + 2, 2);
    // A length under 6 could not hold the fields, and refusing it also guarantees that children_of
    // moves forward with every child.
    if (length < 6 || length > limit - at)
        return false;
    block->end = at + length;
    size_t position = at + 6;
    block->key.clear();
    for (;;) {
        // Checked before each unit, so a key without a terminator ends in false at the block's end
        // instead of reading into the next block.
        if (block->end - position < 2)
            return false;
        const char16_t unit = static_cast<char16_t>(get(data, position, 2));
        position += 2;
        if (!unit)
            break;
        block->key.push_back(unit);
    }
    // Rounds up from the block's start. The minimum covers a block that ends right after its key,
    // where the padding would lie beyond the end.
    position = std::min(block->end, at + (position - at + 3) / 4 * 4);
    block->value = position;
    // The length is in units only for text, and only where the caller expects text; the root is
    // read with its length in bytes, since its value is the binary version record.
    block->value_size = text_values && get(data, at + 4, 2) == 1 ? 2 * value_length : value_length;
    if (block->value_size > block->end - position)
        return false;
    block->children = std::min(block->end, at + (position + block->value_size - at + 3) / 4 * 4);
    return true;
}

// The children of a block, in order.
std::vector<read_block> children_of(const std::string& data, const read_block& parent, bool text_values)
{
    std::vector<read_block> children;
    // Needs room for a child's fields before parsing. A child that doesn't parse ends the list,
    // and those before it are still returned.
    for (size_t at = parent.children; at + 6 <= parent.end;) {
        read_block child;
        if (!parse_block(data, at, parent.end, text_values, &child))
            break;
        children.push_back(child);
        // A length leaves out trailing padding, so the next child starts at the following multiple
        // of 4: after a child ending at 90, at 92.
        at = (child.end + 3) / 4 * 4;
    }
    return children;
}

}  // namespace

// On false, images holds those accepted before the bad one, so callers should use it only on true.
bool read_icon_file(const std::string& bytes, std::vector<icon_image>* images, std::string* why)
{
    images->clear();
    if (bytes.size() < ICON_HEADER_SIZE) {
        *why = "too short for an icon file's header";
        return false;
    }
    const uint32_t reserved = get(bytes, 0, 2), type = get(bytes, 2, 2), count = get(bytes, 4, 2);
    if (reserved != 0 || type != 1) {
        *why = type == 2 && reserved == 0 ? "is a cursor file, not an icon file"
                                          : "does not begin as an icon file does (0, then type 1)";
        return false;
    }
    if (count == 0) {
        *why = "holds no image";
        return false;
    }
    // Computed in 64 bits and tested before the loop, which then reads its entries without further
    // checks.
    const uint64_t directory_end = ICON_HEADER_SIZE + uint64_t{ICON_ENTRY_SIZE} * count;
    if (directory_end > bytes.size()) {
        *why = "its directory of " + std::to_string(count) + " images runs past the end of the file";
        return false;
    }
    for (uint32_t index = 0; index < count; ++index) {
        const size_t entry = ICON_HEADER_SIZE + ICON_ENTRY_SIZE * index;
        icon_image image;
        // One byte cannot hold 256, so the directory writes it as 0.
        image.width = get(bytes, entry, 1) ? get(bytes, entry, 1) : 256;
        image.height = get(bytes, entry + 1, 1) ? get(bytes, entry + 1, 1) : 256;
        image.colors = static_cast<unsigned char>(bytes[entry + 2]);
        image.planes = static_cast<uint16_t>(get(bytes, entry + 4, 2));
        image.bit_count = static_cast<uint16_t>(get(bytes, entry + 6, 2));
        const uint32_t size = get(bytes, entry + 8, 4), offset = get(bytes, entry + 12, 4);
        const std::string which =
            "image " + std::to_string(index + 1) + " (" + size_text(image.width, image.height) + ")";
        // The order matters: once the offset is known to be within the file, the subtraction
        // cannot wrap, whereas adding offset and size in 32 bits could. Data overlapping the
        // directory is refused too.
        if (size == 0 || offset < directory_end || offset > bytes.size() || size > bytes.size() - offset) {
            *why = which + " lies outside the file: " + std::to_string(size) + " bytes at " + std::to_string(offset) +
                   ", in a file of " + std::to_string(bytes.size());
            return false;
        }
        image.data = bytes.substr(offset, size);
        // Data shorter than 8 bytes compares unequal and goes on to the bitmap check, which
        // refuses it for its size.
        image.png = image.data.compare(0, 8, PNG_SIGNATURE, 8) == 0;
        std::string problem;
        if (!(image.png ? check_png(image.data, image, &problem) : check_bitmap(image.data, image, &problem))) {
            *why = which + " " + problem;
            return false;
        }
        images->push_back(std::move(image));
    }
    return true;
}

// Numbers before a bad one have already been stored when this returns false.
bool parse_version_number(const std::string& text, uint16_t parts[4])
{
    size_t start = 0;
    for (int index = 0; index < 4; ++index) {
        const size_t dot = text.find('.', start);
        // The first three numbers need a dot after them and the fourth must have none: "1.2.3"
        // fails at the third, "1.2.3.4.5" at the fourth.
        if ((index < 3) != (dot != std::string::npos))
            return false;
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Five digits at most keep strtoul far from overflow; the comparison then refuses 65536 to
        // 99999. Leading zeros are allowed, as in "00012".
        if (!is_digits(part) || part.size() > 5 || strtoul(part.c_str(), nullptr, 10) > 0xFFFF)
            return false;
        parts[index] = static_cast<uint16_t>(strtoul(part.c_str(), nullptr, 10));
        start = dot + 1;
    }
    return true;
}

std::vector<resource> icon_resources(const std::vector<icon_image>& images)
{
    std::vector<resource> resources;
    // The group's data opens with the same three fields as an icon file: 0, type 1 and the number
    // of images.
    std::string group;
    append(group, 0, 2);
    append(group, 1, 2);
    append(group, static_cast<uint32_t>(images.size()), 2);
    for (size_t index = 0; index < images.size(); ++index) {
        const icon_image& image = images[index];
        // The same number names the icon resource and closes its group entry, which is how the two
        // are linked.
        const uint16_t id = static_cast<uint16_t>(index + 1);
        resource icon;
        icon.type.number = RESOURCE_ICON;
        icon.name.number = id;
        icon.language = RESOURCE_LANGUAGE;
        icon.data = image.data;
        resources.push_back(icon);
        append(group, image.width & 0xFF, 1);  // 256 is written as 0
        append(group, image.height & 0xFF, 1);
        append(group, image.colors, 1);
        append(group, 0, 1);
        append(group, image.planes, 2);
        append(group, image.bit_count, 2);
        append(group, static_cast<uint32_t>(image.data.size()), 4);
        append(group, id, 2);
    }
    resource directory;
    directory.type.number = RESOURCE_GROUP_ICON;
    directory.name.number = 1;
    directory.language = RESOURCE_LANGUAGE;
    directory.data = group;
    resources.push_back(directory);
    return resources;
}

// Builds the tree from its leaves: strings, their table, StringFileInfo, then the root, with the
// translation beside them.
resource version_resource(const version_fields& fields)
{
    const uint32_t high = static_cast<uint32_t>(fields.version[0]) << 16 | fields.version[1];
    const uint32_t low = static_cast<uint32_t>(fields.version[2]) << 16 | fields.version[3];
    std::string fixed;
    // Thirteen 32-bit values, 52 bytes. The pair of version words appears twice, for the file's
    // version and for the product's.
    for (const uint32_t value : {FIXED_SIGNATURE, FIXED_STRUCTURE_VERSION, high, low, high, low, FIXED_FLAGS_MASK, 0u,
                                 FIXED_OS_WINDOWS_NT, FIXED_TYPE_APPLICATION, 0u, 0u, 0u})
        append(fixed, value, 4);
    const std::string number = std::to_string(fields.version[0]) + "." + std::to_string(fields.version[1]) + "." +
                               std::to_string(fields.version[2]) + "." + std::to_string(fields.version[3]);
    std::vector<std::string> strings;
    const std::pair<const char*, std::string> values[] = {
        {"CompanyName", fields.company},
        {"FileDescription", fields.description},
        {"FileVersion", number},
        {"OriginalFilename", fields.original_filename},
        {"ProductName", fields.product_name},
        {"ProductVersion", number},
    };
    for (const auto& value : values)
        if (!value.second.empty())
            strings.push_back(version_string(value.first, value.second));
    // The table's key is the language and the code page, in hexadecimal.
    char table_key[9];
    // US English with code page 1252 gives 0x040904E4, and the loop takes its digits from the top
    // down: "040904E4".
    const uint32_t translation = static_cast<uint32_t>(RESOURCE_LANGUAGE) << 16 | (fields.code_page & 0xFFFF);
    for (int index = 0; index < 8; ++index)
        table_key[index] = hex_digit(translation >> (28 - 4 * index));
    table_key[8] = '\0';
    std::string translation_value;
    // The same pair as in the table's key, but as two binary 16-bit values, language first.
    append(translation_value, RESOURCE_LANGUAGE, 2);
    append(translation_value, fields.code_page, 2);

    const std::string table = version_block(table_key, "", 0, true, strings);
    const std::string string_info = version_block("StringFileInfo", "", 0, true, {table});
    const std::string variable = version_block("Translation", translation_value, 4, false, {});
    const std::string variable_info = version_block("VarFileInfo", "", 0, true, {variable});
    resource version;
    version.type.number = RESOURCE_VERSION;
    version.name.number = 1;
    version.language = RESOURCE_LANGUAGE;
    // The key's 15 characters bring the header to 38 bytes, padded to 40; with the 52-byte record,
    // the first child starts at 92.
    version.data = version_block("VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), false,
                                 {string_info, variable_info});
    return version;
}

std::vector<resource> with_installer_resources(const std::vector<resource>& stub_resources,
                                               const std::vector<resource>& added)
{
    const auto adds = [&](uint16_t type) {
        return std::any_of(added.begin(), added.end(),
                           [&](const resource& each) { return each.type.text.empty() && each.type.number == type; });
    };
    // A group icon among the additions decides for single icons as well. The new ones are numbered
    // from 1, so old ones left in place could share their numbers.
    const bool icon = adds(RESOURCE_GROUP_ICON), version = adds(RESOURCE_VERSION);
    std::vector<resource> kept;
    for (const resource& each : stub_resources) {
        // A type given by name is kept whatever its number field holds.
        const bool numbered = each.type.text.empty();
        if (numbered && icon && (each.type.number == RESOURCE_ICON || each.type.number == RESOURCE_GROUP_ICON))
            continue;
        if (numbered && version && each.type.number == RESOURCE_VERSION)
            continue;
        kept.push_back(each);
    }
    kept.insert(kept.end(), added.begin(), added.end());
    return kept;
}

shown_resources describe_resources(const std::vector<resource>& resources)
{
    shown_resources shown;
    for (const resource& each : resources) {
        if (!each.type.text.empty())
            continue;
        // Once a group has given sizes, later ones are passed over; one without entries does not
        // count as the first.
        if (each.type.number == RESOURCE_GROUP_ICON && shown.icon_sizes.empty() && each.data.size() >= 6) {
            const size_t count = get(each.data, 4, 2);
            // The loop ends at the stated count or at the last entry that fits whole, so a count
            // too large for the data does no harm.
            for (size_t index = 0; index < count && 6 + GROUP_ENTRY_SIZE * (index + 1) <= each.data.size(); ++index) {
                const size_t entry = 6 + GROUP_ENTRY_SIZE * index;
                const unsigned width = get(each.data, entry, 1), height = get(each.data, entry + 1, 1);
                shown.icon_sizes.push_back(size_text(width ? width : 256, height ? height : 256));
            }
        }
        if (each.type.number == RESOURCE_VERSION && shown.version_strings.empty()) {
            read_block root;
            // The root has to start at offset 0, which keeps alignment from the data's start equal
            // to alignment from each block's. A resource that does not parse is skipped and a
            // later one may still supply the strings.
            if (!parse_block(each.data, 0, each.data.size(), false, &root))
                continue;
            for (const read_block& info : children_of(each.data, root, false)) {
                if (info.key != u"StringFileInfo")
                    continue;
                for (const read_block& table : children_of(each.data, info, true))
                    for (const read_block& text : children_of(each.data, table, true)) {
                        std::u16string value;
                        for (size_t at = text.value; at + 2 <= text.value + text.value_size; at += 2)
                            value.push_back(static_cast<char16_t>(get(each.data, at, 2)));
                        // The stored length includes the terminator, which is not part of the text
                        // shown.
                        while (!value.empty() && value.back() == u'\0')
                            value.pop_back();
                        shown.version_strings.push_back({utf16_to_utf8(text.key), utf16_to_utf8(value)});
                    }
            }
        }
    }
    return shown;
}

std::u16string utf8_to_utf16(const std::string& utf8)
{
    std::u16string out;
    for (size_t at = 0; at < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[at]);
        const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload: 5 bits for length 2, 4 for 3, 3 for 4. C3 A9
        // gives 3, then 3 shifted by 6 with 0x29 added, U+00E9.
        uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int index = 1; index < length && at + static_cast<size_t>(index) < utf8.size(); ++index)
            code = code << 6 | (static_cast<unsigned char>(utf8[at + static_cast<size_t>(index)]) & 0x3F);
        at += static_cast<size_t>(length);
        // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
        // part 0x3D and lower 10 bits 0x200 give D83D DE00.
        if (code >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string& utf16)
{
    std::string out;
    for (size_t at = 0; at < utf16.size(); ++at) {
        uint32_t code = utf16[at];
        // A high surrogate counts as a pair only if a low one follows; the increment inside the
        // sum then consumes it, so the loop does not see it again.
        if (code >= 0xD800 && code < 0xDC00 && at + 1 < utf16.size() && utf16[at + 1] >= 0xDC00 &&
            utf16[at + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (utf16[++at] - 0xDC00u);
        else if (code >= 0xD800 && code < 0xE000)
            code = 0xFFFD;  // a surrogate without its pair
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | code >> 6));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | code >> 12));
            out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | code >> 18));
            out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}
