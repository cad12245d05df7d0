// The icon and version information mkinstall writes into each installer's
// copy of the stub, read back with icoutils' wrestool and binutils' strings
// rather than with mkinstall's own reader; the icons are made by ImageMagick
// and icotool. A bad icon or version is refused before anything is written.
#include "missing_build.h"
#include "resealing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

// A tool of scripts/deps, found on the PATH.
cli_result tool(const std::vector<std::string>& arguments)
{
    return run_program("/usr/bin/env", arguments);
}

// Standard output of a tool that must succeed.
std::string tool_output(const std::vector<std::string>& arguments)
{
    const cli_result result = tool(arguments);
    EXPECT_EQ(result.exit_status, 0) << arguments[0] << ": " << result.err;
    return result.out;
}

// Makes path with ImageMagick's convert; the arguments come before it.
void convert(std::vector<std::string> arguments, const std::string& path)
{
    arguments.insert(arguments.begin(), "convert");
    arguments.push_back(path);
    tool_output(arguments);
}

uint32_t little_endian(const std::string& bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int index = count - 1; index >= 0; --index)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(index)]);
    return value;
}

void store_little_endian(std::string& bytes, size_t at, uint32_t value, int count)
{
    for (int index = 0; index < count; ++index)
        bytes[at + static_cast<size_t>(index)] = static_cast<char>(value >> (8 * index));
}

class resources_test : public mkinstall_work_test {
public:
    std::string icons;  // where the test's icon files are made

    void SetUp() override
    {
        mkinstall_work_test::SetUp();
        icons = work.path + "/icons";
        make_directories(icons);
        write_file(source + "/plot.exe", "MZ new plotter");
        write_file(source + "/doc/read.me", "read me");
    }

    // An icon of several bitmap sizes, the damaged variants' starting point.
    std::string several_sizes()
    {
        const std::string path = icons + "/several.ico";
        convert({"-size", "64x64", "gradient:navy-orange", "-define", "icon:auto-resize=48,32,16"}, path);
        return path;
    }

    // A 256x256 image stored as PNG, as icotool --raw keeps it, with a
    // 32x32 bitmap beside it.
    std::string png_256()
    {
        convert({"-size", "256x256", "gradient:red-blue"}, icons + "/large.png");
        convert({"-size", "32x32", "gradient:red-blue"}, icons + "/small.png");
        const std::string path = icons + "/png256.ico";
        tool_output({"icotool", "-c", "-o", path, "--raw=" + icons + "/large.png", icons + "/small.png"});
        return path;
    }

protected:
    std::vector<std::string> pack_arguments(const std::string& stub_path, const std::vector<std::string>& options)
    {
        std::vector<std::string> arguments = {"-o",       output,      "--name", "Plotter",
                                              "--target", "\\Plotter", "--stub", stub_path};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(source);
        return arguments;
    }

    bool have_windows_stub()
    {
        struct stat status;
        return stat(WIN32_INSTALLER_PATH, &status) == 0;
    }
};

// wrestool rebuilds an icon file from the group and its images, and then
// writes zero bytes past its end (it does so for windres' output too).
std::string without_trailing_zeros(std::string bytes, size_t keep)
{
    if (bytes.size() > keep && bytes.find_first_not_of('\0', keep) == std::string::npos)
        bytes.resize(keep);
    return bytes;
}

TEST_F(resources_test, the_icon_and_version_read_back_with_an_independent_reader_and_the_installer_installs)
{
    if (!have_windows_stub())
        GTEST_SKIP() << missing_build_reason(WIN32_INSTALLER_PATH, "win32");
    const struct {
        const char* what;
        std::string (*make)(resources_test&);
        const char* listed;  // the --list line
    } cases[] = {
        {"one image",
         [](resources_test& test) {
             convert({"-size", "32x32", "gradient:green-white"}, test.icons + "/one.ico");
             return test.icons + "/one.ico";
         },
         "icon      1 image: 32x32\n"},
        {"several sizes", [](resources_test& test) { return test.several_sizes(); },
         "icon      3 images: 48x48, 32x32, 16x16\n"},
        {"paletted images",
         [](resources_test& test) {
             convert({"-size", "48x48", "gradient:red-blue", "-colors", "16", "-define", "icon:auto-resize=48,16"},
                     test.icons + "/paletted.ico");
             return test.icons + "/paletted.ico";
         },
         "icon      2 images: 48x48, 16x16\n"},
        {"a PNG-compressed 256x256 image", [](resources_test& test) { return test.png_256(); },
         "icon      2 images: 256x256, 32x32\n"},
    };
    const std::string stub_before = read_file(WIN32_INSTALLER_PATH);
    const std::string manifest = tool_output({"wrestool", "-x", "--raw", "--type=24", WIN32_INSTALLER_PATH});
    ASSERT_FALSE(manifest.empty());
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string icon = each.make(*this);
        const cli_result packed =
            mkinstall(pack_arguments(WIN32_INSTALLER_PATH, {"--icon", icon, "--product-version", "2.10.0.65535",
                                                            "--company", "Caf\xC3\xA9 Ltd"}));
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(packed.err, "");

        // The group icon is the first (and only) one, and gives back the file.
        const std::string groups = tool_output({"wrestool", "-l", "--type=14", output});
        EXPECT_EQ(groups.compare(0, 36, "--type=14 --name=1 --language=1033 ["), 0) << groups;
        EXPECT_EQ(lines_of(groups).size(), 1u) << groups;
        const std::string given = read_file(icon);
        EXPECT_TRUE(without_trailing_zeros(tool_output({"wrestool", "-x", "--type=14", output}), given.size()) == given)
            << "the installer's icon is not the one given";
        EXPECT_EQ(tool_output({"wrestool", "-x", "--raw", "--type=24", output}), manifest);

        // The version: the fixed numbers 2.10.0.65535 for file and product,
        // then every string with its key, the table in Windows-1252.
        const std::string version = tool_output({"wrestool", "-x", "--raw", "--type=16", output});
        const size_t fixed = version.find("\xBD\x04\xEF\xFE");
        ASSERT_NE(fixed, std::string::npos);
        EXPECT_EQ(little_endian(version, fixed + 8, 4), 0x0002000Au);   // file version 2.10
        EXPECT_EQ(little_endian(version, fixed + 12, 4), 0x0000FFFFu);  // .0.65535
        EXPECT_EQ(little_endian(version, fixed + 16, 4), 0x0002000Au);  // product version
        EXPECT_EQ(little_endian(version, fixed + 20, 4), 0x0000FFFFu);
        write_file(work.path + "/version.bin", version);
        // strings reads ASCII only: it stops at the é, whose UTF-16 is checked after it.
        EXPECT_EQ(tool_output({"strings", "-e", "l", "-n", "3", work.path + "/version.bin"}),
                  "VS_VERSION_INFO\nStringFileInfo\n040904E4\n"
                  "CompanyName\nCaf\n Ltd\n"
                  "FileDescription\nPlotter installation\n"
                  "FileVersion\n2.10.0.65535\n"
                  "OriginalFilename\nsetup.exe\n"
                  "ProductName\nPlotter\n"
                  "ProductVersion\n2.10.0.65535\n"
                  "VarFileInfo\nTranslation\n");
        EXPECT_NE(version.find(std::string("C\0a\0f\0\xE9\0 \0L\0t\0d\0\0\0", 18)), std::string::npos);

        const cli_result listed = mkinstall({"--list", output});
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        EXPECT_EQ(listed.out.substr(0, listed.out.find("seal ")),
                  std::string("product   Plotter\ntarget    \\Plotter\nversion   2.10.0.65535\n"
                              "company   Caf\xC3\xA9 Ltd\n") +
                      each.listed);
        const cli_result verified = mkinstall({"--verify", output});
        EXPECT_EQ(verified.exit_status, 0) << verified.err;

        const std::string drives = work.path + "/drives";
        remove_tree(drives);
        write_file(drives + "/C/Plotter/old.txt", "the earlier installation");
        const cli_result installed = run_install_cli({"--drives", drives, "--answers", "yes,yes", output});
        EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
        EXPECT_EQ(files_of_tree(drives + "/C/Plotter"), files_of_tree(source));
    }
    EXPECT_TRUE(read_file(WIN32_INSTALLER_PATH) == stub_before) << "packing changed the stub";
}

TEST_F(resources_test, the_same_inputs_give_the_same_bytes_and_without_the_options_the_stub_is_copied_as_it_is)
{
    if (!have_windows_stub())
        GTEST_SKIP() << missing_build_reason(WIN32_INSTALLER_PATH, "win32");
    const std::string icon = png_256();
    const std::vector<std::string> options = {"--icon", icon, "--product-version", "1.0.0.1", "--company", "Vendor"};
    ASSERT_EQ(mkinstall(pack_arguments(WIN32_INSTALLER_PATH, options)).exit_status, 0);
    const std::string first = read_file(output);
    ASSERT_EQ(mkinstall(pack_arguments(WIN32_INSTALLER_PATH, options)).exit_status, 0);
    EXPECT_TRUE(read_file(output) == first) << "two packs of the same inputs differ";

    const std::string stub_bytes = read_file(WIN32_INSTALLER_PATH);
    ASSERT_EQ(mkinstall(pack_arguments(WIN32_INSTALLER_PATH, {})).exit_status, 0);
    const std::string plain = read_file(output);
    EXPECT_TRUE(plain.compare(0, stub_bytes.size(), stub_bytes) == 0) << "the stub was not copied as it is";
    EXPECT_EQ(mkinstall({"--list", output}).out.find("version "), std::string::npos);
    EXPECT_GT(first.size(), plain.size());
}

// An installer that already has an icon and version information, used as the
// stub: both are replaced, not added to, and what follows its image (its
// seal and archive) stays after it.
TEST_F(resources_test, a_stub_with_an_icon_and_version_gets_them_replaced)
{
    if (!have_windows_stub())
        GTEST_SKIP() << missing_build_reason(WIN32_INSTALLER_PATH, "win32");
    ASSERT_EQ(
        mkinstall(pack_arguments(WIN32_INSTALLER_PATH, {"--icon", several_sizes(), "--product-version", "1.0.0.0"}))
            .exit_status,
        0);
    const std::string earlier = work.path + "/earlier.exe";
    write_file(earlier, read_file(output));
    const std::string icon = png_256();
    const cli_result packed =
        mkinstall(pack_arguments(earlier, {"--icon", icon, "--product-version", "3.0.0.0", "--company", "Vendor"}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_NE(packed.err.find("already ends in an installer archive"), std::string::npos) << packed.err;
    EXPECT_EQ(tool_output({"wrestool", "-l", "--type=3", output}).find("--name=3"), std::string::npos)
        << "icons of the earlier group remain";
    EXPECT_TRUE(without_trailing_zeros(tool_output({"wrestool", "-x", "--type=14", output}), read_file(icon).size()) ==
                read_file(icon));
    const cli_result listed = mkinstall({"--list", output});
    EXPECT_NE(listed.out.find("version   3.0.0.0\ncompany   Vendor\n"), std::string::npos) << listed.out;
    EXPECT_EQ(mkinstall({"--verify", output}).exit_status, 0);
}

struct refused_case {
    const char* what;
    // Makes the icon file from the good one (several sizes) and returns its
    // path; nullptr: the good one.
    std::string (*icon)(resources_test&, const std::string& good);
    std::vector<std::string> options;  // besides --icon; "@" in a value stands for the work directory
    const char* message;               // on standard error; "@" stands for the work directory
};

std::string with_work(std::string text, const std::string& work)
{
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + work.size()))
        text.replace(at, 1, work);
    return text;
}

// The good icon's bytes changed by change, written beside it.
std::string damaged(resources_test& test, const std::string& good, void (*change)(std::string&))
{
    std::string bytes = read_file(good);
    change(bytes);
    const std::string path = test.icons + "/damaged.ico";
    write_file(path, bytes);
    return path;
}

const size_t FIRST_ENTRY = 6, FIRST_SIZE = FIRST_ENTRY + 8, FIRST_OFFSET = FIRST_ENTRY + 12;

// One row a case, laid out by hand.
// clang-format off
const refused_case REFUSED_CASES[] = {
    {"an empty file", [](resources_test& t, const std::string& g) { return damaged(t, g, [](std::string& b) { b.clear(); }); },
     {}, "@/icons/damaged.ico: is not a well-formed icon file: too short for an icon file's header"},
    {"a cursor", [](resources_test& t, const std::string& g) { return damaged(t, g, [](std::string& b) { b[2] = 2; }); },
     {}, "@/icons/damaged.ico: is not a well-formed icon file: is a cursor file, not an icon file"},
    {"a PNG file", [](resources_test& t, const std::string&) {
         convert({"-size", "16x16", "xc:red"}, t.icons + "/picture.png");
         return t.icons + "/picture.png"; },
     {}, "@/icons/picture.png: is not a well-formed icon file: does not begin as an icon file does"},
    {"no image", [](resources_test& t, const std::string& g) { return damaged(t, g, [](std::string& b) { b[4] = 0; }); },
     {}, "is not a well-formed icon file: holds no image"},
    {"a directory cut short", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { b.resize(FIRST_ENTRY + 20); }); },
     {}, "is not a well-formed icon file: its directory of 3 images runs past the end of the file"},
    {"an image cut short", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { b.resize(b.size() - 1); }); },
     {}, "is not a well-formed icon file: image 3 (16x16) lies outside the file"},
    {"an image inside the directory", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { store_little_endian(b, FIRST_OFFSET, 6, 4); }); },
     {}, "is not a well-formed icon file: image 1 (48x48) lies outside the file"},
    {"an image of no bytes", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { store_little_endian(b, FIRST_SIZE, 0, 4); }); },
     {}, "is not a well-formed icon file: image 1 (48x48) lies outside the file"},
    {"a directory size the bitmap does not have", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { b[FIRST_ENTRY] = 64; }); },
     {}, "image 1 (64x48) is a bitmap of 48x48 pixels, but the directory says 64x48"},
    {"a compressed bitmap", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { store_little_endian(b, little_endian(b, FIRST_OFFSET, 4) + 16, 1, 4); }); },
     {}, "image 1 (48x48) is a compressed bitmap, which icons cannot be"},
    {"a bitmap shorter than its pixels", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) {
             store_little_endian(b, FIRST_SIZE, little_endian(b, FIRST_SIZE, 4) - 4, 4); }); },
     {}, "image 1 (48x48) is a bitmap of 9636 bytes, but its pixels need 9640"},
    {"neither bitmap nor PNG", [](resources_test& t, const std::string& g) {
         return damaged(t, g, [](std::string& b) { b[little_endian(b, FIRST_OFFSET, 4)] = 12; }); },
     {}, "image 1 (48x48) is neither a PNG nor a bitmap with a 40-byte header"},
    {"a PNG of another size than the directory's", [](resources_test& t, const std::string&) {
         std::string bytes = read_file(t.png_256());
         bytes[FIRST_ENTRY] = bytes[FIRST_ENTRY + 1] = static_cast<char>(128);
         write_file(t.icons + "/damaged.ico", bytes);
         return t.icons + "/damaged.ico"; },
     {}, "image 1 (128x128) is a PNG of 256x256 pixels, but the directory says 128x128"},
    {"a missing icon", [](resources_test& t, const std::string&) { return t.icons + "/none.ico"; },
     {}, "--icon @/icons/none.ico: cannot be read: No such file or directory"},
    {"a directory as the icon", [](resources_test& t, const std::string&) { return t.icons; },
     {}, "--icon @/icons: is not a regular file"},
    {"three numbers", nullptr, {"--product-version", "1.2.3"},
     "--product-version 1.2.3: is not four numbers of at most 65535 (X.Y.Z.W)"},
    {"five numbers", nullptr, {"--product-version", "1.2.3.4.5"}, "--product-version 1.2.3.4.5: is not four numbers"},
    {"a number past 65535", nullptr, {"--product-version", "1.2.3.65536"}, "--product-version 1.2.3.65536: is not four numbers"},
    {"an empty number", nullptr, {"--product-version", "1..3.4"}, "--product-version 1..3.4: is not four numbers"},
    {"a sign", nullptr, {"--product-version", "+1.2.3.4"}, "--product-version +1.2.3.4: is not four numbers"},
    {"a space", nullptr, {"--product-version", "1.2.3.4 "}, "--product-version 1.2.3.4 : is not four numbers"},
    {"a letter", nullptr, {"--product-version", "1.2.3.4a"}, "--product-version 1.2.3.4a: is not four numbers"},
    {"a company without a Windows-1252 form", nullptr, {"--product-version", "1.2.3.4", "--company", "Check\xE2\x9C\x93"},
     "--company Check\xE2\x9C\x93: holds \"\xE2\x9C\x93\", which has no form in the Windows ANSI code page"},
    {"an empty company", nullptr, {"--product-version", "1.2.3.4", "--company", ""}, "--company : is empty"},
    {"a company with a line break", nullptr, {"--product-version", "1.2.3.4", "--company", "A\nB"},
     "--company A\nB: holds a control character"},
    {"a company too long", nullptr, {"--product-version", "1.2.3.4", "--company", std::string(1024, 'c')},
     "is 1024 bytes; at most 1023 go into the version information"},
    {"an output name without a Windows-1252 form", nullptr, {"--product-version", "1.2.3.4", "-o", "@/out/setup\xE2\x9C\x93.exe"},
     "-o @/out/setup\xE2\x9C\x93.exe: holds \"\xE2\x9C\x93\""},
    {"an output that is the icon", nullptr, {"-o", "@/icons/several.ico"},
     "@/icons/several.ico: is the icon, and -o names it: the installer would replace it"},
    {"a stub that is no Windows program", nullptr, {"--stub", "@/stub.exe"},
     "@/stub.exe: is not a Windows program (no PE headers): its resources cannot take the icon and version information"},
};
// clang-format on

// Each case packs with the good icon unless it makes its own; the stub is
// the Windows one where it was built (the test stub is no PE program, which
// is a case of its own), so that only the case's fault is refused.
TEST_F(resources_test, a_bad_icon_or_version_is_refused_naming_it_and_nothing_is_written)
{
    for (const refused_case& test : REFUSED_CASES) {
        SCOPED_TRACE(test.what);
        remove_tree(work.path);
        SetUp();
        const std::string good = several_sizes();
        const std::string icon = test.icon ? test.icon(*this, good) : good;
        std::vector<std::string> options = {"--icon", icon};
        for (size_t i = 0; i + 1 < test.options.size(); i += 2)
            options.insert(options.end(), {test.options[i], with_work(test.options[i + 1], work.path)});
        const std::string windows_stub = have_windows_stub() ? WIN32_INSTALLER_PATH : stub;
        std::vector<std::string> arguments = pack_arguments(windows_stub, options);
        write_file(output + ".keep", "an earlier installer");

        const auto before = snapshot_tree(work.path);
        const cli_result result = mkinstall(arguments);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(with_work(test.message, work.path)), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("mkinstall: nothing written\n"), std::string::npos) << result.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

}  // namespace

namespace {

// The file offset of the resource section's raw data in a PE image.
size_t resource_section_offset(const std::string& image)
{
    const size_t coff = little_endian(image, 0x3C, 4) + 4;
    const size_t sections = coff + 20 + little_endian(image, coff + 16, 2);
    for (size_t index = 0; index < little_endian(image, coff + 2, 2); ++index)
        if (image.compare(sections + 40 * index, 6, ".rsrc\0", 6) == 0)
            return little_endian(image, sections + 40 * index + 20, 4);
    ADD_FAILURE() << "no .rsrc";
    return 0;
}

std::string utf16(const std::u16string& text)
{
    std::string bytes;
    for (const char16_t unit : text)
        bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return bytes;
}

}  // namespace

// A crafted file is not packed by mkinstall: its version strings may hold
// what mkinstall refuses, and its resource tree may share tables. --list
// shows the strings escaped and leaves out a tree that shares tables (whose
// walk once multiplied), and --verify accepts the file all the same.
TEST_F(resources_test, a_crafted_stub_is_listed_escaped_and_a_tree_sharing_tables_is_left_out)
{
    if (!have_windows_stub())
        GTEST_SKIP() << missing_build_reason(WIN32_INSTALLER_PATH, "win32");
    const std::u16string company = u"CompanyNameToCraft";
    ASSERT_EQ(mkinstall(pack_arguments(WIN32_INSTALLER_PATH, {"--product-version", "1.2.3.4", "--company",
                                                              std::string(company.begin(), company.end())}))
                  .exit_status,
              0);
    const std::string packed = read_file(output);
    const size_t at = packed.find(utf16(company));
    ASSERT_NE(at, std::string::npos);
    // ESC ] 0 ; BEL (a terminal's title), CR, a C1 CSI, RLO, RLM: as long
    // as the name it replaces.
    std::string crafted = packed;
    crafted.replace(at, 2 * company.size(), utf16(u"Evil\x1B]0;t\x07\r\x9B\u202E\u200Fxxxx"));
    ASSERT_TRUE(reseal_installer(crafted));
    write_file(output, crafted);
    cli_result listed = mkinstall({"--list", output});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("company   Evil\\x1B]0;t\\x07\\x0D\\xC2\\x9B\\xE2\\x80\\xAE\\xE2\\x80\\x8Fxxxx\n"),
              std::string::npos)
        << listed.out;

    // The root's second type (the manifest) pointing at the first's table.
    std::string shared = packed;
    const size_t root = resource_section_offset(shared);
    ASSERT_GE(little_endian(shared, root + 14, 2), 2u);
    store_little_endian(shared, root + 16 + 8 + 4, little_endian(shared, root + 16 + 4, 4), 4);
    ASSERT_TRUE(reseal_installer(shared));
    write_file(output, shared);
    listed = mkinstall({"--list", output});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("company"), std::string::npos) << listed.out;
    EXPECT_EQ(mkinstall({"--verify", output}).exit_status, 0);
}
