// Feeds arbitrary bytes to the readers mkinstall --list and packing apply to
// a stub and an icon file: the PE resource tree, what --list shows of it,
// and the icon file's checks. None may read out of bounds, and the walk of
// any tree must cost no more than the input holds (a tree whose tables
// share their lower tables once made millions of resources of a small
// file). The first byte picks the reader, so one corpus grows for both.
#include "installer_resources.h"
#include "pe_resources.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    if (data[0] & 1) {
        std::vector<icon_image> images;
        if (read_icon_file(bytes, &images, &why)) {
            size_t held = 0;
            for (const icon_image& image : images)
                held += image.data.size();
            if (held > bytes.size())
                abort();
            icon_resources(images);
        }
        return 0;
    }
    std::vector<resource> resources;
    if (!read_pe_resources(bytes, &resources, &why))
        return 0;
    // Each entry takes 8 bytes of the tree, each byte of data is the image's.
    size_t held = 0;
    for (const resource& each : resources)
        held += each.data.size();
    if (resources.size() > bytes.size() / 8 || held > bytes.size())
        abort();
    describe_resources(resources);
    std::string rebuilt;
    rebuild_pe_resources(bytes, resources, &rebuilt, &why);
    return 0;
}
