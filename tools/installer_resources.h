// What mkinstall adds to an installer's copy of the stub: an icon from a
// .ico file (its images, and the group icon that Explorer shows) and
// version information. Built here, rebuilt into the stub by pe_resources.
#pragma once

#include "pe_resources.h"

#include <cstdint>
#include <string>
#include <vector>

// One image of an icon file.
struct icon_image {
    unsigned width = 0, height = 0;  // pixels; a directory's 0 stands for 256
    unsigned char colors = 0;        // as the directory says
    uint16_t planes = 0, bit_count = 0;
    bool png = false;
    std::string data;  // the image as the file holds it, which is what RT_ICON holds
};

// Reads a Windows icon file: its header, its directory and every image, a
// bitmap (whose header and pixel rows must fit) or a PNG (whose header must
// give the directory's size). False, with *why, for anything else.
bool read_icon_file(const std::string& bytes, std::vector<icon_image>* images, std::string* why);

// Four numbers of at most 65535, "1.2.3.4"; false for anything else.
bool parse_version_number(const std::string& text, uint16_t parts[4]);

struct version_fields {
    uint16_t version[4] = {0, 0, 0, 0};
    uint32_t code_page = 1252;  // of the string table, the installer's
    // UTF-8, stored as UTF-16; an empty value is left out.
    std::string product_name, company, description, original_filename;
};

// The resources Windows reads them from (language US English, as the
// installer's own texts): the images as icons 1 to N and group icon 1,
// version information 1.
std::vector<resource> icon_resources(const std::vector<icon_image>& images);
resource version_resource(const version_fields& fields);

// The stub's resources with those replaced: an icon replaces every icon
// and group icon, version information the earlier one; the rest (the
// manifest) stays as it is.
std::vector<resource> with_installer_resources(const std::vector<resource>& stub_resources,
                                               const std::vector<resource>& added);

// What --list shows of an installer's resources: the version strings,
// UTF-8, by key ("ProductVersion", "CompanyName", ...), and the sizes of
// the first group icon's images ("16x16"); empty when it has none.
struct shown_resources {
    std::vector<std::pair<std::string, std::string>> version_strings;
    std::vector<std::string> icon_sizes;
};
shown_resources describe_resources(const std::vector<resource>& resources);

// UTF-8 and UTF-16 for the version strings.
std::u16string utf8_to_utf16(const std::string& utf8);
std::string utf16_to_utf8(const std::u16string& utf16);
