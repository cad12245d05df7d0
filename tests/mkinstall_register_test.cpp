// mkinstall --register: what it stores in the seal for the installer's
// registration of the product, read back by the format's reader and by
// --list and --verify; and what it refuses before anything is written.
#include "archive_reader.h"
#include "code_page.h"
#include "missing_build.h"
#include "name_rules.h"
#include "seal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Runs the real mkinstall as a separate process and judges it by exit status, output and the files
// it leaves. One test packs installers and reads the registration back twice, through the format's
// reader in this process and through --list and --verify. Another builds by hand an installer that
// mkinstall would refuse to make, and the last feeds it bad options and compares the work
// directory before and after. The reader depends on a process-wide code page for names, which has
// to be put back to 1252 after use.
cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

// An icon of one 32-bit image of 1 by 1 pixel: header, directory entry,
// bitmap header (twice the height: the colours, then the mask), pixel, mask.
std::string one_pixel_icon()
{
    // The lengths are given because the literals hold zero bytes, at which a plain C string would
    // end. In octal, \60 is the image's 48 bytes (40 of header, 4 of pixel, 4 of mask) and \26 its
    // offset 22, just past the 6-byte header and the 16-byte entry.
    return std::string("\0\0\1\0\1\0", 6) + std::string("\1\1\0\0\1\0\40\0\60\0\0\0\26\0\0\0", 16) +
           std::string("\50\0\0\0\1\0\0\0\2\0\0\0\1\0\40\0", 16) + std::string(24, '\0') +
           std::string("\377\0\0\377", 4) + std::string(4, '\0');
}

class register_test : public mkinstall_work_test {
protected:
    void SetUp() override
    {
        // The base goes first because the file below is written into the source tree that belongs
        // to it.
        mkinstall_work_test::SetUp();
        write_file(source + "/plot.exe", "MZ plotter");
    }

    // A case's options follow the fixed ones, so a case can give --target again and have its own
    // value count. The source directory comes last, as the one argument without an option.
    std::vector<std::string> arguments(const std::string& stub_path, const std::vector<std::string>& options)
    {
        std::vector<std::string> all = {"-o", output, "--target", "\\Plotter", "--stub", stub_path, "--register"};
        all.insert(all.end(), options.begin(), options.end());
        // The default name is added only when the case brings none, so a --name under test is the
        // only one on the command line.
        if (std::find(options.begin(), options.end(), "--name") == options.end())
            all.insert(all.end(), {"--name", "Plotter"});
        all.push_back(source);
        return all;
    }
};

TEST_F(register_test, the_registration_reads_back_from_the_seal_and_in_list_and_verify)
{
    struct stat status;
    // Packing with an icon or a version rewrites the stub's resources, which takes a real Windows
    // program; without that build the test is skipped, not failed.
    if (stat(WIN32_INSTALLER_PATH, &status) != 0)
        GTEST_SKIP() << missing_build_reason(WIN32_INSTALLER_PATH, "win32");
    write_file(work.path + "/one.ico", one_pixel_icon());
    // 250 units is the longest name --register accepts. It takes 500 bytes in code page 932 and
    // 750 in UTF-8, so a limit that counted bytes instead of units would show here.
    const std::string katakana_250 = [] {
        std::string name;
        for (int count = 0; count < 250; ++count)
            name += "\xE3\x82\xA2";  // ア: one UTF-16 unit, two bytes in 932
        return name;
    }();
    const struct {
        const char* what;
        std::vector<std::string> options;
        uint16_t version[4];
        std::string publisher;  // as stored: in the names' code page
        bool icon;
        uint32_t code_page;
        // Shown in UTF-8, while the publisher field above holds the stored bytes: Caf\xC3\xA9
        // here, Caf\xE9 there.
        const char* listed;  // the --list line after "register  ", and --verify's after "register: "
    } cases[] = {
        {"a publisher outside ASCII and an icon",
         {"--product-version", "2.10.0.65535", "--company", "Caf\xC3\xA9 Ltd", "--icon", work.path + "/one.ico"},
         {2, 10, 0, 65535},
         "Caf\xE9 Ltd",
         true,
         1252,
         "2.10.0.65535, publisher Caf\xC3\xA9 Ltd, the installer's icon"},
        {"neither publisher nor icon, compressed",
         {"--product-version", "0.0.0.0", "--compress", "--compress-level", "1"},
         {0, 0, 0, 0},
         "",
         false,
         1252,
         "0.0.0.0, no publisher, no icon"},
        {"a name of 250 UTF-16 units in 500 bytes",
         {"--product-version", "1.2.3.4", "--codepage", "932", "--name", katakana_250, "--company", "Vendor"},
         {1, 2, 3, 4},
         "Vendor",
         false,
         932,
         "1.2.3.4, publisher Vendor, no icon"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const cli_result packed = mkinstall(arguments(WIN32_INSTALLER_PATH, test.options));
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(packed.err, "");

        // Read in the names' code page, as the installer on its Windows would.
        const memory_source file(read_file(output));
        // The code page is restored before the result is asserted, because a failed ASSERT returns
        // at once and would leave 932 set for the tests that follow.
        set_name_code_page(find_code_page(test.code_page));
        archive_header header;
        const char* refused = read_archive_header(file.source(), &header);
        set_name_code_page(find_code_page(1252));
        ASSERT_EQ(refused, nullptr) << refused;
        seal_record seal;
        // The seal is found from archive_start, so the header must have been read first.
        ASSERT_EQ(read_seal(file.source(), static_cast<uint32_t>(header.archive_start), &seal), SEAL_FOUND);
        const product_registration& registration = seal.registration;
        EXPECT_TRUE(registration.requested);
        // Copied into vectors to compare the four numbers; the bare arrays would compare as
        // pointers.
        EXPECT_EQ(std::vector<uint16_t>(registration.version, registration.version + 4),
                  std::vector<uint16_t>(test.version, test.version + 4));
        EXPECT_EQ(registration.publisher, test.publisher);
        EXPECT_EQ(registration.icon, test.icon);

        const cli_result listed = mkinstall({"--list", output});
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        // The line break before and the signature line after pin the whole register line, so extra
        // text at its end fails too.
        EXPECT_NE(listed.out.find(std::string("\nregister  ") + test.listed + "\nsignature "), std::string::npos)
            << listed.out;
        const cli_result verified = mkinstall({"--verify", output});
        EXPECT_EQ(verified.exit_status, 0) << verified.err;
        EXPECT_EQ(verified.err, "");
        EXPECT_NE(verified.out.find(std::string("\nregister: ") + test.listed + "\nsignature: "), std::string::npos)
            << verified.out;
    }
}

// An installer made by another tool may register a name that makes no key,
// or keep a recreate directory over the uninstaller's folder: --verify
// accepts it, as the installer's checks do, and warns; the publisher is
// shown escaped.
TEST_F(register_test, verify_warns_about_a_registration_mkinstall_would_refuse)
{
    // Built in memory, since mkinstall itself would refuse this name and this recreate directory.
    archive_contents contents;
    contents.product_name = "Plot\\ter";
    contents.target_directory = "\\Plotter";
    contents.recreate_flag = RECREATE_FLAG_PRESENT;
    contents.recreate_directory = "\\Plotter.uninstall";
    contents.records = {{"\\Plotter\\plot.exe", "MZ"}};
    contents.registration.requested = true;
    // ESC [2J clears a terminal's screen; below it must come out as the visible text \x1B[2J.
    strcpy(contents.registration.publisher, "Evil\x1B[2J");
    write_file(output, build_installer_bytes(TEST_STUB, contents));
    const cli_result verified = mkinstall({"--verify", output});
    // Warnings go to standard error and leave the exit status at 0.
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_NE(verified.err.find("warning: product Plot\\ter: the product name holds a backslash"), std::string::npos)
        << verified.err;
    EXPECT_NE(verified.err.find("warning: recreate \\Plotter.uninstall: is \\Plotter.uninstall, the folder beside the "
                                "target where the installer keeps its uninstaller"),
              std::string::npos)
        << verified.err;
    EXPECT_NE(verified.out.find("register: 0.0.0.0, publisher Evil\\x1B[2J, no icon\n"), std::string::npos)
        << verified.out;
}

TEST_F(register_test, what_the_registration_cannot_hold_is_refused_and_nothing_is_written)
{
    // Lengths sit just past their limits. The key adds the five characters " (X:)" to the name, so
    // 250 fill its 255 and 251 are refused; the publisher has 256 bytes against 255. The target of
    // 1001 bytes is within 1023 itself, but the uninstaller's path adds 24 and makes 1025.
    const struct {
        const char* what;
        std::vector<std::string> options;
        // 2 for an option that is missing, 1 for a value that is refused.
        int exit_status;
        std::string message;
    } cases[] = {
        {"no product version", {}, 2, "--register records the product's version: give --product-version too"},
        {"a name with a backslash",
         {"--product-version", "1.0.0.0", "--name", "Plot\\ter"},
         1,
         "--name Plot\\ter: the product name holds a backslash"},
        {"a name of 251 characters",
         {"--product-version", "1.0.0.0", "--name", std::string(251, 'p')},
         1,
         "the product name is 251 UTF-16 characters; the registry's key for it (\"NAME (X:)\") holds 255, so the "
         "name at most 250 (--register)"},
        {"a publisher of 256 bytes",
         {"--product-version", "1.0.0.0", "--company", std::string(256, 'c')},
         1,
         "is 256 bytes; at most 255 go into the registration (--register)"},
        {"the uninstaller's folder as recreate directory",
         {"--product-version", "1.0.0.0", "--recreate", "\\Plotter.uninstall"},
         1,
         "--recreate \\Plotter.uninstall: is \\Plotter.uninstall, the folder beside the target"},
        {"a target leaving no room for the uninstaller's path",
         {"--product-version", "1.0.0.0", "--target", "\\" + std::string(1000, 't')},
         1,
         "leaves no room for the uninstaller's path beside it (1025 bytes; at most 1023) (--register)"},
        {"a recreate directory within it, in another case",
         {"--product-version", "1.0.0.0", "--recreate", "\\PLOTTER.uninstall\\logs"},
         1,
         "--recreate \\PLOTTER.uninstall\\logs: lies within \\Plotter.uninstall"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Written before the snapshot, so a refusal that touched this neighbour of the output
        // would show as a difference.
        write_file(output + ".keep", "an earlier installer");
        const auto before = snapshot_tree(work.path);
        // The test stub: every refusal comes before its resources would be rewritten.
        const cli_result result = mkinstall(arguments(stub, test.options));
        EXPECT_EQ(result.exit_status, test.exit_status);
        EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
        // The closing line is expected only with status 1; the missing option ends with status 2
        // and is not checked for it.
        if (test.exit_status == 1) {
            EXPECT_NE(result.err.find("mkinstall: nothing written\n"), std::string::npos) << result.err;
        }
        // Compares the whole work directory, so a partial installer or a leftover temporary file
        // there fails the case as well.
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

}  // namespace
