// The resource section of a Windows program, read and rebuilt on Linux:
// mkinstall gives each installer's copy of the stub an icon and version
// information, and --list reads them back. No resource compiler is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t {
    RESOURCE_ICON = 3,
    RESOURCE_GROUP_ICON = 14,
    RESOURCE_VERSION = 16,
    RESOURCE_MANIFEST = 24,
};

// The little-endian integer of count bytes (at most 8) at offset, which
// the caller has checked lies inside bytes: PE and resource structures.
uint64_t little_endian_at(const std::string& bytes, uint64_t offset, int count);

// A resource's type or name: a number, or a UTF-16 name when text is not empty.
struct resource_id {
    uint16_t number = 0;
    std::u16string text;
};

struct resource {
    resource_id type;
    resource_id name;
    uint16_t language = 0;
    uint32_t code_page = 0;  // as the data entry says; Windows ignores it
    std::string data;
};

// Every resource of a program image. False, with *why, when the image is no
// PE program, has no resource section or a damaged resource tree.
bool read_pe_resources(const std::string& image, std::vector<resource>* resources, std::string* why);

// The image with its resource section holding exactly resources: the
// section grows or shrinks in place, the sections after it (the base
// relocations) move with it, and the headers follow (section sizes, image
// size, the resource directory entry, the checksum). Bytes after the last
// section stay after it. False, with *why, when the image cannot be
// rewritten safely: no resource section, a symbol table, a certificate
// table, or anything that points into the sections that would move.
bool rebuild_pe_resources(const std::string& image, const std::vector<resource>& resources, std::string* rebuilt,
                          std::string* why);
