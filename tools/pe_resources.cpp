#include "pe_resources.h"

#include <algorithm>
#include <set>

namespace {

const uint32_t DOS_HEADER_NEW_OFFSET = 0x3C;
const uint32_t COFF_HEADER_SIZE = 20;
const uint32_t SECTION_HEADER_SIZE = 40;
const uint16_t PE32_MAGIC = 0x10B;
const uint16_t PE32_PLUS_MAGIC = 0x20B;
const uint32_t RESOURCE_DIRECTORY = 2;
const uint32_t CERTIFICATE_DIRECTORY = 4;
const uint32_t RELOCATION_DIRECTORY = 5;
const uint32_t SECTION_INITIALIZED_DATA = 0x40;
const uint32_t RESOURCE_TABLE_SIZE = 16;
const uint32_t RESOURCE_ENTRY_SIZE = 8;
const uint32_t RESOURCE_DATA_ENTRY_SIZE = 16;
const uint32_t RESOURCE_SUBDIRECTORY = 0x80000000;
const uint32_t RESOURCE_DATA_ALIGNMENT = 8;
const uint16_t RELOCATION_ABSOLUTE = 0;
const uint16_t RELOCATION_HIGHLOW = 3;
const uint16_t RELOCATION_DIR64 = 10;

bool in_range(const std::string& bytes, uint64_t offset, uint64_t size)
{
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

uint64_t get(const std::string& bytes, uint64_t offset, int count)
{
    return little_endian_at(bytes, offset, count);
}

uint32_t get32(const std::string& bytes, uint64_t offset)
{
    return static_cast<uint32_t>(get(bytes, offset, 4));
}

uint16_t get16(const std::string& bytes, uint64_t offset)
{
    return static_cast<uint16_t>(get(bytes, offset, 2));
}

void put(std::string& bytes, uint64_t offset, uint64_t value, int count)
{
    for (int index = 0; index < count; ++index)
        bytes[offset + static_cast<uint64_t>(index)] = static_cast<char>(value >> (8 * index));
}

void append(std::string& bytes, uint64_t value, int count)
{
    bytes.append(static_cast<size_t>(count), '\0');
    put(bytes, bytes.size() - static_cast<size_t>(count), value, count);
}

uint64_t aligned(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

struct section {
    uint32_t header;  // offset of its header in the file
    uint32_t virtual_size, virtual_address, raw_size, raw_offset, characteristics;
};

struct pe_layout {
    uint32_t coff = 0;
    uint32_t optional = 0;
    bool plus = false;
    uint64_t image_base = 0;
    uint32_t section_alignment = 0, file_alignment = 0;
    uint32_t directories = 0;  // offset of the data directories
    uint32_t directory_count = 0;
    uint32_t headers_end = 0;  // the end of the section table
    std::vector<section> sections;
    size_t resources = 0;  // the section that holds the resource tree
};

uint32_t directory_rva(const std::string& image, const pe_layout& pe, uint32_t index)
{
    return index < pe.directory_count ? get32(image, pe.directories + 8 * index) : 0;
}

uint32_t directory_size(const std::string& image, const pe_layout& pe, uint32_t index)
{
    return index < pe.directory_count ? get32(image, pe.directories + 8 * index + 4) : 0;
}

bool power_of_two(uint32_t value)
{
    return value && !(value & (value - 1));
}

// The headers, the section table and the section that begins with the
// resource tree.
bool read_layout(const std::string& image, pe_layout* pe, std::string* why)
{
    *why = "is not a Windows program (no PE headers)";
    if (!in_range(image, 0, 0x40) || image[0] != 'M' || image[1] != 'Z')
        return false;
    const uint32_t signature = get32(image, DOS_HEADER_NEW_OFFSET);
    if (!in_range(image, signature, 4 + COFF_HEADER_SIZE) || image.compare(signature, 4, std::string("PE\0\0", 4)))
        return false;
    pe->coff = signature + 4;
    pe->optional = pe->coff + COFF_HEADER_SIZE;
    const uint16_t section_count = get16(image, pe->coff + 2);
    const uint16_t optional_size = get16(image, pe->coff + 16);
    *why = "has damaged PE headers";
    if (!in_range(image, pe->optional, optional_size) || optional_size < 2)
        return false;
    const uint16_t magic = get16(image, pe->optional);
    if (magic != PE32_MAGIC && magic != PE32_PLUS_MAGIC)
        return false;
    pe->plus = magic == PE32_PLUS_MAGIC;
    const uint32_t count_offset = pe->plus ? 108 : 92;
    if (optional_size < count_offset + 4)
        return false;
    pe->image_base = pe->plus ? get(image, pe->optional + 24, 8) : get32(image, pe->optional + 28);
    pe->section_alignment = get32(image, pe->optional + 32);
    pe->file_alignment = get32(image, pe->optional + 36);
    pe->directory_count = get32(image, pe->optional + count_offset);
    pe->directories = pe->optional + count_offset + 4;
    if (!power_of_two(pe->section_alignment) || !power_of_two(pe->file_alignment) || pe->directory_count > 16 ||
        count_offset + 4 + 8 * pe->directory_count > optional_size)
        return false;
    const uint32_t table = pe->optional + optional_size;
    if (!in_range(image, table, static_cast<uint64_t>(section_count) * SECTION_HEADER_SIZE))
        return false;
    pe->headers_end = table + section_count * SECTION_HEADER_SIZE;
    for (uint32_t index = 0; index < section_count; ++index) {
        const uint32_t header = table + index * SECTION_HEADER_SIZE;
        section found{header,
                      get32(image, header + 8),
                      get32(image, header + 12),
                      get32(image, header + 16),
                      get32(image, header + 20),
                      get32(image, header + 36)};
        if (found.raw_size && !in_range(image, found.raw_offset, found.raw_size))
            return false;
        pe->sections.push_back(found);
    }
    const uint32_t tree = directory_rva(image, *pe, RESOURCE_DIRECTORY);
    *why = "has no resource section";
    if (!tree)
        return false;
    for (size_t index = 0; index < pe->sections.size(); ++index)
        if (pe->sections[index].virtual_address == tree && pe->sections[index].raw_size > 0) {
            pe->resources = index;
            return true;
        }
    *why = "has a resource tree that does not begin a section of its own";
    return false;
}

// The file offset of count bytes at rva, within one section's raw data.
bool file_offset_of(const pe_layout& pe, uint64_t rva, uint64_t count, uint64_t* offset)
{
    for (const section& each : pe.sections) {
        const uint64_t size = std::min(each.virtual_size ? each.virtual_size : each.raw_size, each.raw_size);
        if (rva >= each.virtual_address && rva - each.virtual_address <= size &&
            count <= size - (rva - each.virtual_address)) {
            *offset = each.raw_offset + (rva - each.virtual_address);
            return true;
        }
    }
    return false;
}

// What a walk of a crafted tree may cost is bounded by what the file holds:
// each table is read once (tables that share a lower table would multiply),
// no more entries than the section has room for (overlapping tables), and
// no more data than the image holds (entries that share their data).
struct tree_budget {
    std::set<uint32_t> tables_read;
    uint64_t entries_left = 0;
    uint64_t data_left = 0;
};

struct tree_reader {
    const std::string& image;
    const pe_layout& pe;
    uint32_t start;  // the tree's file offset
    uint32_t size;   // the section's raw size
    std::vector<resource>* resources;
    tree_budget* budget;
};

bool read_id(const tree_reader& tree, uint32_t word, resource_id* id)
{
    if (!(word & RESOURCE_SUBDIRECTORY)) {
        if (word > 0xFFFF)
            return false;
        id->number = static_cast<uint16_t>(word);
        return true;
    }
    const uint32_t at = word & ~RESOURCE_SUBDIRECTORY;
    if (at > tree.size || tree.size - at < 2)
        return false;
    const uint16_t length = get16(tree.image, tree.start + at);
    if (length == 0 || tree.size - at - 2 < 2u * length)
        return false;
    for (uint16_t index = 0; index < length; ++index)
        id->text.push_back(static_cast<char16_t>(get16(tree.image, tree.start + at + 2 + 2u * index)));
    return true;
}

// Level 0: types, 1: names, 2: languages; below them the data entries.
bool read_table(const tree_reader& tree, uint32_t at, int level, resource partial)
{
    if (at > tree.size || tree.size - at < RESOURCE_TABLE_SIZE)
        return false;
    const uint32_t count =
        static_cast<uint32_t>(get16(tree.image, tree.start + at + 12)) + get16(tree.image, tree.start + at + 14);
    if ((tree.size - at - RESOURCE_TABLE_SIZE) / RESOURCE_ENTRY_SIZE < count)
        return false;
    tree_budget& budget = *tree.budget;
    if (!budget.tables_read.insert(at).second || budget.entries_left < count)
        return false;
    budget.entries_left -= count;
    for (uint32_t index = 0; index < count; ++index) {
        const uint32_t entry = tree.start + at + RESOURCE_TABLE_SIZE + index * RESOURCE_ENTRY_SIZE;
        const uint32_t name = get32(tree.image, entry), target = get32(tree.image, entry + 4);
        resource found = partial;
        if (level == 0 && !read_id(tree, name, &found.type))
            return false;
        if (level == 1 && !read_id(tree, name, &found.name))
            return false;
        if (level == 2) {
            if (name > 0xFFFF)
                return false;
            found.language = static_cast<uint16_t>(name);
        }
        // The tree has three levels; a deeper table or an early data entry
        // is damage (and a loop would never end).
        if (level < 2) {
            if (!(target & RESOURCE_SUBDIRECTORY) ||
                !read_table(tree, target & ~RESOURCE_SUBDIRECTORY, level + 1, found))
                return false;
            continue;
        }
        if ((target & RESOURCE_SUBDIRECTORY) || target > tree.size || tree.size - target < RESOURCE_DATA_ENTRY_SIZE)
            return false;
        const uint32_t data_rva = get32(tree.image, tree.start + target);
        const uint32_t data_size = get32(tree.image, tree.start + target + 4);
        found.code_page = get32(tree.image, tree.start + target + 8);
        uint64_t offset = 0;
        if (!file_offset_of(tree.pe, data_rva, data_size, &offset) || budget.data_left < data_size)
            return false;
        budget.data_left -= data_size;
        found.data = tree.image.substr(offset, data_size);
        tree.resources->push_back(std::move(found));
    }
    return true;
}

bool read_tree(const std::string& image, const pe_layout& pe, std::vector<resource>* resources, std::string* why)
{
    const section& holder = pe.sections[pe.resources];
    resources->clear();
    tree_budget budget;
    budget.entries_left = holder.raw_size / RESOURCE_ENTRY_SIZE;
    budget.data_left = image.size();
    tree_reader tree{image, pe, holder.raw_offset, holder.raw_size, resources, &budget};
    if (!read_table(tree, 0, 0, resource())) {
        *why = "has a damaged resource tree";
        return false;
    }
    return true;
}

// Named entries first, by their UTF-16 units; then numbers, ascending: the
// order Windows searches a table in.
bool id_before(const resource_id& left, const resource_id& right)
{
    if (left.text.empty() != right.text.empty())
        return !left.text.empty();
    if (!left.text.empty())
        return left.text < right.text;
    return left.number < right.number;
}

bool same_id(const resource_id& left, const resource_id& right)
{
    return left.text == right.text && left.number == right.number;
}

struct name_group {
    resource_id name;
    std::vector<const resource*> languages;
};
struct type_group {
    resource_id type;
    std::vector<name_group> names;
};

uint32_t table_size(size_t entries)
{
    return RESOURCE_TABLE_SIZE + RESOURCE_ENTRY_SIZE * static_cast<uint32_t>(entries);
}

void append_table(std::string& out, const std::vector<const resource_id*>& ids)
{
    uint16_t named = 0;
    for (const resource_id* id : ids)
        named = static_cast<uint16_t>(named + !id->text.empty());
    append(out, 0, 4);  // characteristics
    append(out, 0, 4);  // no time stamp: the same inputs give the same bytes
    append(out, 0, 4);  // version
    append(out, named, 2);
    append(out, ids.size() - named, 2);
}

// Tables first (types, then names, then languages), then the names' strings,
// the data entries and the data, each piece of data aligned to 8 bytes.
std::string tree_bytes(const std::vector<resource>& resources, uint32_t section_rva)
{
    std::vector<const resource*> sorted;
    for (const resource& each : resources)
        sorted.push_back(&each);
    std::stable_sort(sorted.begin(), sorted.end(), [](const resource* left, const resource* right) {
        if (!same_id(left->type, right->type))
            return id_before(left->type, right->type);
        if (!same_id(left->name, right->name))
            return id_before(left->name, right->name);
        return left->language < right->language;
    });
    std::vector<type_group> types;
    for (const resource* each : sorted) {
        if (types.empty() || !same_id(types.back().type, each->type))
            types.push_back({each->type, {}});
        std::vector<name_group>& names = types.back().names;
        if (names.empty() || !same_id(names.back().name, each->name))
            names.push_back({each->name, {}});
        names.back().languages.push_back(each);
    }

    uint32_t tables = table_size(types.size()), name_tables_at = 0, language_tables_at = 0;
    name_tables_at = tables;
    for (const type_group& type : types)
        tables += table_size(type.names.size());
    language_tables_at = tables;
    for (const type_group& type : types)
        for (const name_group& name : type.names)
            tables += table_size(name.languages.size());
    uint32_t strings = 0;
    for (const type_group& type : types) {
        strings += type.type.text.empty() ? 0 : 2 + 2 * static_cast<uint32_t>(type.type.text.size());
        for (const name_group& name : type.names)
            strings += name.name.text.empty() ? 0 : 2 + 2 * static_cast<uint32_t>(name.name.text.size());
    }
    const uint32_t entries_at = static_cast<uint32_t>(aligned(tables + strings, RESOURCE_DATA_ALIGNMENT));
    uint32_t data_at = entries_at + RESOURCE_DATA_ENTRY_SIZE * static_cast<uint32_t>(sorted.size());

    std::string out, string_bytes, entries, data;
    uint32_t next_name_table = name_tables_at, next_language_table = language_tables_at, next_entry = entries_at;
    const auto id_word = [&](const resource_id& id) -> uint32_t {
        if (id.text.empty())
            return id.number;
        const uint32_t at = tables + static_cast<uint32_t>(string_bytes.size());
        append(string_bytes, id.text.size(), 2);
        for (const char16_t unit : id.text)
            append(string_bytes, unit, 2);
        return at | RESOURCE_SUBDIRECTORY;
    };
    // The three levels are written in order, so each table's children lie
    // where the running counts say.
    std::vector<const resource_id*> ids;
    for (const type_group& type : types)
        ids.push_back(&type.type);
    append_table(out, ids);
    for (const type_group& type : types) {
        append(out, id_word(type.type), 4);
        append(out, next_name_table | RESOURCE_SUBDIRECTORY, 4);
        next_name_table += table_size(type.names.size());
    }
    for (const type_group& type : types) {
        ids.clear();
        for (const name_group& name : type.names)
            ids.push_back(&name.name);
        append_table(out, ids);
        for (const name_group& name : type.names) {
            append(out, id_word(name.name), 4);
            append(out, next_language_table | RESOURCE_SUBDIRECTORY, 4);
            next_language_table += table_size(name.languages.size());
        }
    }
    for (const type_group& type : types)
        for (const name_group& name : type.names) {
            resource_id none;
            ids.assign(name.languages.size(), &none);
            append_table(out, ids);
            for (const resource* each : name.languages) {
                append(out, each->language, 4);
                append(out, next_entry, 4);
                next_entry += RESOURCE_DATA_ENTRY_SIZE;
                append(entries, section_rva + data_at, 4);
                append(entries, each->data.size(), 4);
                append(entries, each->code_page, 4);
                append(entries, 0, 4);
                data += each->data;
                data.append(aligned(data.size(), RESOURCE_DATA_ALIGNMENT) - data.size(), '\0');
                data_at = static_cast<uint32_t>(entries_at + RESOURCE_DATA_ENTRY_SIZE * sorted.size() + data.size());
            }
        }
    out += string_bytes;
    out.append(entries_at - out.size(), '\0');
    out += entries;
    out += data;
    return out;
}

// The sum Windows' CheckSumMappedFile computes: 16-bit words with the carry
// folded back, the checksum field taken as 0, plus the file's length.
uint32_t pe_checksum(const std::string& image, uint32_t checksum_offset)
{
    uint64_t sum = 0;
    for (size_t at = 0; at < image.size(); at += 2) {
        if (at == checksum_offset || at == checksum_offset + 2)
            continue;
        sum += at + 1 < image.size() ? get16(image, at) : static_cast<unsigned char>(image[at]);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + image.size());
}

// Moving the sections after the resources is safe when nothing but their
// own data directory refers to them: no other directory lies there, and no
// relocated pointer points there or is stored there.
bool sections_may_move(const std::string& image, const pe_layout& pe, uint32_t moved_from, std::string* why)
{
    const uint32_t image_size = get32(image, pe.optional + 56);
    for (uint32_t index = 0; index < pe.directory_count; ++index) {
        if (index == RESOURCE_DIRECTORY || index == RELOCATION_DIRECTORY || index == CERTIFICATE_DIRECTORY)
            continue;
        if (directory_rva(image, pe, index) >= moved_from) {
            *why = "has data directory " + std::to_string(index) + " after its resources, which cannot move";
            return false;
        }
    }
    const uint32_t relocations = directory_rva(image, pe, RELOCATION_DIRECTORY);
    const uint32_t size = directory_size(image, pe, RELOCATION_DIRECTORY);
    if (!relocations)
        return true;
    uint64_t table = 0;
    *why = "has damaged base relocations";
    if (!file_offset_of(pe, relocations, size, &table))
        return false;
    for (uint64_t block = 0; block + 8 <= size;) {
        const uint32_t page = get32(image, table + block), length = get32(image, table + block + 4);
        if (length < 8 || length > size - block)
            return false;
        for (uint64_t at = 8; at + 2 <= length; at += 2) {
            const uint16_t entry = get16(image, table + block + at);
            const uint16_t kind = static_cast<uint16_t>(entry >> 12);
            if (kind == RELOCATION_ABSOLUTE)
                continue;
            if (kind != RELOCATION_HIGHLOW && kind != RELOCATION_DIR64) {
                *why = "has base relocations of a kind mkinstall cannot check (" + std::to_string(kind) + ")";
                return false;
            }
            const uint64_t where = static_cast<uint64_t>(page) + (entry & 0xFFF);
            const int width = kind == RELOCATION_DIR64 ? 8 : 4;
            uint64_t offset = 0;
            if (where >= moved_from) {
                *why = "has a relocated pointer stored after its resources";
                return false;
            }
            // A pointer into uninitialised data has no bytes in the file,
            // and cannot lie after the resources either.
            if (!file_offset_of(pe, where, static_cast<uint64_t>(width), &offset))
                continue;
            const uint64_t target = get(image, offset, width) - pe.image_base;
            if (target >= moved_from && target < image_size) {
                *why = "has a pointer into the sections after its resources";
                return false;
            }
        }
        block += length;
    }
    return true;
}

}  // namespace

bool read_pe_resources(const std::string& image, std::vector<resource>* resources, std::string* why)
{
    pe_layout pe;
    return read_layout(image, &pe, why) && read_tree(image, pe, resources, why);
}

bool rebuild_pe_resources(const std::string& image, const std::vector<resource>& resources, std::string* rebuilt,
                          std::string* why)
{
    pe_layout pe;
    std::vector<resource> old;
    if (!read_layout(image, &pe, why) || !read_tree(image, pe, &old, why))
        return false;
    if (get32(image, pe.coff + 8) != 0) {
        *why = "carries a symbol table (strip it)";
        return false;
    }
    if (directory_rva(image, pe, CERTIFICATE_DIRECTORY) || directory_size(image, pe, CERTIFICATE_DIRECTORY)) {
        *why = "is signed";
        return false;
    }
    const section holder = pe.sections[pe.resources];
    const uint32_t raw_end = holder.raw_offset + holder.raw_size;
    const uint32_t old_span =
        static_cast<uint32_t>(aligned(std::max(holder.virtual_size, holder.raw_size), pe.section_alignment));
    // The headers are kept as they are and patched in place, so the raw data
    // replaced must lie after them.
    if (holder.raw_offset < pe.headers_end) {
        *why = "has sections laid out in an order mkinstall cannot rewrite";
        return false;
    }
    for (size_t index = 0; index < pe.sections.size(); ++index) {
        const section& each = pe.sections[index];
        if (index == pe.resources)
            continue;
        const bool raw_after = each.raw_size && each.raw_offset >= raw_end;
        const bool raw_before = !each.raw_size || each.raw_offset + each.raw_size <= holder.raw_offset;
        const bool virtual_after = each.virtual_address >= holder.virtual_address + old_span;
        const bool virtual_before = each.virtual_address + each.virtual_size <= holder.virtual_address;
        if (!(raw_after || raw_before) || !(virtual_after || virtual_before) || (raw_after && !virtual_after)) {
            *why = "has sections laid out in an order mkinstall cannot rewrite";
            return false;
        }
    }
    if (!sections_may_move(image, pe, holder.virtual_address, why))
        return false;

    const std::string tree = tree_bytes(resources, holder.virtual_address);
    const uint32_t new_raw = static_cast<uint32_t>(aligned(tree.size(), pe.file_alignment));
    const uint32_t new_span = static_cast<uint32_t>(aligned(tree.size(), pe.section_alignment));
    const int64_t raw_shift = static_cast<int64_t>(new_raw) - holder.raw_size;
    const int64_t virtual_shift = static_cast<int64_t>(new_span) - old_span;

    std::string out = image.substr(0, holder.raw_offset) + tree;
    out.append(new_raw - tree.size(), '\0');
    out += image.substr(raw_end);
    put(out, holder.header + 8, tree.size(), 4);
    put(out, holder.header + 16, new_raw, 4);
    uint64_t image_end = 0;
    for (size_t index = 0; index < pe.sections.size(); ++index) {
        section each = pe.sections[index];
        if (index == pe.resources) {
            each.virtual_size = static_cast<uint32_t>(tree.size());
        } else {
            if (each.raw_size && each.raw_offset >= raw_end)
                each.raw_offset = static_cast<uint32_t>(each.raw_offset + raw_shift);
            if (each.virtual_address > holder.virtual_address)
                each.virtual_address = static_cast<uint32_t>(each.virtual_address + virtual_shift);
            put(out, each.header + 12, each.virtual_address, 4);
            put(out, each.header + 20, each.raw_offset, 4);
        }
        image_end = std::max<uint64_t>(image_end, static_cast<uint64_t>(each.virtual_address) +
                                                      (each.virtual_size ? each.virtual_size : each.raw_size));
    }
    put(out, pe.optional + 56, aligned(image_end, pe.section_alignment), 4);  // SizeOfImage
    if (holder.characteristics & SECTION_INITIALIZED_DATA)
        put(out, pe.optional + 8, get32(out, pe.optional + 8) + raw_shift, 4);  // SizeOfInitializedData
    put(out, pe.directories + 8 * RESOURCE_DIRECTORY + 4, tree.size(), 4);
    const uint32_t relocations = directory_rva(image, pe, RELOCATION_DIRECTORY);
    if (relocations > holder.virtual_address)
        put(out, pe.directories + 8 * RELOCATION_DIRECTORY, relocations + virtual_shift, 4);
    put(out, pe.optional + 64, pe_checksum(out, pe.optional + 64), 4);
    *rebuilt = std::move(out);
    return true;
}

uint64_t little_endian_at(const std::string& bytes, uint64_t offset, int count)
{
    uint64_t value = 0;
    for (int index = count - 1; index >= 0; --index)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<uint64_t>(index)]);
    return value;
}
