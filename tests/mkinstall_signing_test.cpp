// Authenticode-signed installers, as a vendor makes them: mkinstall with the
// real install.exe, then osslsigncode with a throw-away code-signing
// certificate that openssl makes for the test (no key lives in the
// repository). The signed file verifies, installs and reads back; one
// changed byte breaks both the signature and the seal.
#include "missing_build.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const char CORRUPTED_PROMPT[] = "prompt 0x1010 \"\" \"Sorry but this file is corrupted\" -> ok\n";

cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

bool exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

class signing_test : public ::testing::Test {
protected:
    temp_tree work;
    signing_identity identity;
    std::string unsigned_installer, signed_installer, drives;

    void SetUp() override
    {
        if (!exists(WIN32_INSTALLER_PATH))
            GTEST_SKIP() << missing_build_reason(WIN32_INSTALLER_PATH, "win32");
        work = make_temp_tree();
        ASSERT_TRUE(make_signing_identity(work.path, &identity));

        write_file(work.path + "/src/plot.exe", "MZ new plotter");
        write_file(work.path + "/src/doc/read.me", std::string(700, 'r'));
        unsigned_installer = work.path + "/setup.exe";
        signed_installer = work.path + "/setup-signed.exe";
        const cli_result packed = mkinstall({"-o", unsigned_installer, "--name", "Plotter", "--target", "\\Plotter",
                                             "--stub", WIN32_INSTALLER_PATH, work.path + "/src"});
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        ASSERT_EQ(sign(unsigned_installer, signed_installer).exit_status, 0);

        drives = work.path + "/drives";
        write_file(drives + "/C/Plotter/old.txt", "the earlier installation");
    }
    void TearDown() override { remove_tree(work.path); }

    cli_result sign(const std::string& in, const std::string& out) { return sign_file(identity, in, out); }
    cli_result verify(const std::string& file) { return verify_signature(identity, file); }
    cli_result install(const std::string& installer)
    {
        return run_install_cli({"--drives", drives, "--answers", "yes,yes", installer});
    }

    // The last byte of the archive before the trailer (the last record's
    // data, or the frame's), well inside the signed range, changed in the
    // signed file: the signature and the seal both fail, and nothing changes.
    void expect_a_changed_byte_refused(const std::string& unsigned_path, const std::string& signed_path)
    {
        std::string bytes = read_file(signed_path);
        const size_t offset = read_file(unsigned_path).size() - 8 - 1;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
        const std::string damaged = work.path + "/damaged.exe";
        write_file(damaged, bytes);

        EXPECT_NE(verify(damaged).exit_status, 0);
        const auto before = snapshot_tree(drives);
        const cli_result refused = run_install_cli({"--drives", drives, "--answers", "ok", damaged});
        EXPECT_EQ(refused.exit_status, 3);
        EXPECT_EQ(refused.out, CORRUPTED_PROMPT);
        EXPECT_EQ(snapshot_tree(drives), before);
        const cli_result verified = mkinstall({"--verify", damaged});
        EXPECT_EQ(verified.exit_status, 1);
        EXPECT_NE(verified.err.find("the seal's checksum does not match the file"), std::string::npos) << verified.err;
    }
};

TEST_F(signing_test, a_signed_installer_verifies_installs_and_reads_back)
{
    EXPECT_GT(read_file(signed_installer).size(), read_file(unsigned_installer).size());
    const cli_result signature = verify(signed_installer);
    EXPECT_EQ(signature.exit_status, 0) << signature.out << signature.err;

    const cli_result verified = mkinstall({"--verify", signed_installer});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_NE(
        verified.out.find(
            "seal: XXH3-64 checksum of the whole file, matches\npayload: stored\nsignature: certificate table of "),
        std::string::npos)
        << verified.out;
    const cli_result listed = mkinstall({"--list", signed_installer});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\\Plotter\\doc\\read.me"), std::string::npos) << listed.out;
    const cli_result extracted = mkinstall({"--extract", signed_installer, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_EQ(files_of_tree(work.path + "/unpacked/Plotter"), files_of_tree(work.path + "/src"));

    const cli_result installed = install(signed_installer);
    EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(files_of_tree(drives + "/C/Plotter"), files_of_tree(work.path + "/src"));
}

TEST_F(signing_test, one_changed_byte_in_the_archive_breaks_the_signature_and_the_installer_refuses_it)
{
    expect_a_changed_byte_refused(unsigned_installer, signed_installer);
}

// A compressed installer, sealed with its payload, is signed as any other:
// the signature verifies, the seal holds, it installs and reads back, and a
// changed byte in its frame breaks both.
TEST_F(signing_test, a_signed_compressed_installer_verifies_installs_and_reads_back)
{
    const std::string compressed = work.path + "/setup-compressed.exe";
    const std::string signed_path = work.path + "/setup-compressed-signed.exe";
    const cli_result packed = mkinstall({"-o", compressed, "--name", "Plotter", "--target", "\\Plotter", "--stub",
                                         WIN32_INSTALLER_PATH, "--compress", work.path + "/src"});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    ASSERT_EQ(sign(compressed, signed_path).exit_status, 0);

    const cli_result signature = verify(signed_path);
    EXPECT_EQ(signature.exit_status, 0) << signature.out << signature.err;
    const cli_result verified = mkinstall({"--verify", signed_path});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_NE(verified.out.find("seal: XXH3-64 checksum of the whole file, matches\n"
                                "payload: compressed (zstd, x86 branch filter), "),
              std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("signature: certificate table of "), std::string::npos) << verified.out;
    const cli_result extracted = mkinstall({"--extract", signed_path, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_EQ(files_of_tree(work.path + "/unpacked/Plotter"), files_of_tree(work.path + "/src"));
    const cli_result installed = install(signed_path);
    EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(files_of_tree(drives + "/C/Plotter"), files_of_tree(work.path + "/src"));

    remove_tree(drives);
    write_file(drives + "/C/Plotter/old.txt", "the earlier installation");
    expect_a_changed_byte_refused(compressed, signed_path);
}

// The icon and version information mkinstall writes into the stub's copy
// are part of the signed image: the signature covers them, the seal still
// holds, and the installer installs.
TEST_F(signing_test, a_signed_installer_with_an_icon_and_version_verifies_and_installs)
{
    const std::string icon = work.path + "/product.ico";
    const cli_result made = run_program("/usr/bin/env", {"convert", "-size", "32x32", "gradient:navy-orange", icon});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const std::string with_resources = work.path + "/setup-resources.exe";
    const std::string signed_path = work.path + "/setup-resources-signed.exe";
    const cli_result packed =
        mkinstall({"-o", with_resources, "--name", "Plotter", "--target", "\\Plotter", "--stub", WIN32_INSTALLER_PATH,
                   "--icon", icon, "--product-version", "4.3.2.1", "--company", "Vendor", work.path + "/src"});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    ASSERT_EQ(sign(with_resources, signed_path).exit_status, 0);

    const cli_result signature = verify(signed_path);
    EXPECT_EQ(signature.exit_status, 0) << signature.out << signature.err;
    const cli_result verified = mkinstall({"--verify", signed_path});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_NE(verified.out.find("signature: certificate table of "), std::string::npos) << verified.out;
    const cli_result listed = mkinstall({"--list", signed_path});
    EXPECT_NE(listed.out.find("version   4.3.2.1\ncompany   Vendor\nicon      1 image: 32x32\n"), std::string::npos)
        << listed.out;
    const cli_result installed = install(signed_path);
    EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(files_of_tree(drives + "/C/Plotter"), files_of_tree(work.path + "/src"));
}

// Signing pads a file to a multiple of 8 before its table: mkinstall's files
// already are one. One of another length gets padding after its trailer,
// which the installer cannot tell from damage.
TEST_F(signing_test, a_file_that_signing_pads_is_refused)
{
    std::string bytes = read_file(unsigned_installer);
    ASSERT_EQ(bytes.size() % 8, 0u);
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
    contents.records = {{"\\Plotter\\plot.exe", "MZ"}};
    const std::string stub = read_file(WIN32_INSTALLER_PATH);
    std::string unaligned = build_installer_bytes(stub, contents);
    if (unaligned.size() % 8 == 0) {
        contents.records[0].data += '!';
        unaligned = build_installer_bytes(stub, contents);
    }
    const std::string unaligned_path = work.path + "/unaligned.exe", signed_path = work.path + "/unaligned-signed.exe";
    write_file(unaligned_path, unaligned);
    ASSERT_EQ(sign(unaligned_path, signed_path).exit_status, 0);
    EXPECT_EQ(verify(signed_path).exit_status, 0);
    const auto before = snapshot_tree(drives);
    EXPECT_EQ(run_install_cli({"--drives", drives, "--answers", "ok", signed_path}).out, CORRUPTED_PROMPT);
    EXPECT_EQ(snapshot_tree(drives), before);
}

// A stub that is itself signed would carry a table that no longer ends the
// file: mkinstall refuses it and writes nothing.
TEST_F(signing_test, a_signed_stub_is_refused)
{
    const std::string signed_stub = work.path + "/install-signed.exe";
    ASSERT_EQ(sign(WIN32_INSTALLER_PATH, signed_stub).exit_status, 0);
    const std::string output = work.path + "/from-signed-stub.exe";
    const cli_result packed = mkinstall(
        {"-o", output, "--name", "Plotter", "--target", "\\Plotter", "--stub", signed_stub, work.path + "/src"});
    EXPECT_EQ(packed.exit_status, 1);
    EXPECT_NE(packed.err.find("is signed"), std::string::npos) << packed.err;
    EXPECT_FALSE(exists(output));
}

}  // namespace
