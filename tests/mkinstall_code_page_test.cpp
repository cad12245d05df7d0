// mkinstall --codepage: UTF-8 trees packed for each Windows code page, with
// the names whose second byte looks like '\', '|' or a letter, read back by
// --verify, --list and --extract, and refused by an installer on a Windows of
// another code page; an all-ASCII installer stays what it always was.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

class code_page_test : public mkinstall_work_test {
protected:
    cli_result pack(uint32_t code_page, const std::string& name, const std::string& target)
    {
        return mkinstall({"-o", output, "--name", name, "--target", target, "--stub", stub, "--codepage",
                          std::to_string(code_page), source});
    }
};

// Each file holds its own name, so that a name swapped for another shows.
struct code_page_tree {
    uint32_t code_page;
    const char* product;
    const char* target;  // UTF-8, with its leading backslash
    std::vector<std::string> files;
};

const code_page_tree TREES[] = {
    // 表 ends in 0x5C, ポ in 0x7C; ア and ヂ differ only in an ASCII letter's case.
    {932,
     "\xE8\xA1\xA8\xE7\xA4\xBA",
     "\\\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88",
     {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF\xE8\xA1\xA8/a.txt", "\xE3\x83\x9D\xE3\x83\xBC\xE3\x83\x88.txt",
      "\xE3\x82\xA2", "\xE3\x83\x82/x", "\xE8\x83\xBD\xE5\x8A\x9B/\xE5\x8D\x81.dat"}},
    // 許 and 功 end in 0x5C, 弋 in 0x7C.
    {950,
     "\xE8\xA8\xB1\xE5\x8A\x9F",
     "\\\xE8\xA8\xB1\xE5\x8A\x9F",
     {"\xE8\xA8\xB1\xE5\x8A\x9F/a.txt", "\xE5\x8A\x9F", "\xE5\xBC\x8B\xE5\x8A\x9Fx"}},
    // 乗 and 癨 end in 0x5C, 亅 in 0x7C.
    {936, "\xE4\xB9\x97", "\\Plotter", {"\xE4\xB9\x97/\xE7\x99\xA8", "\xE7\x99\xA8.txt", "\xE4\xBA\x85\xE4\xB9\x97x"}},
    // 갂 ends in 'A'.
    {949,
     "\xED\x95\x9C",
     "\\Plotter",
     {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4/\xEA\xB0\x82.txt",
      "\xEA\xB0\x82"
      "a"}},
    // я and џ are 0xFF and 0x9F, one letter in Windows-1252's folding.
    {1251, "\xD0\x9F\xD0\xBB\xD0\xBE\xD1\x82", "\\Plotter", {"\xD1\x8F", "\xD1\x9F/x"}},
    // ς is no σ, nor µ a μ.
    {1253,
     "\xCE\xA3",
     "\\Plotter",
     {"\xCE\x91\xCF\x81\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF.txt", "\xCF\x82/x.txt", "\xCF\x83/x.txt", "\xC2\xB5",
      "\xCE\xBC"}},
    // İ is no I, so İzmir is not izmir; nor is ı, so ılık is not ILIK.
    {1254, "\xC4\xB0", "\\Plotter", {"\xC4\xB0zmir.txt", "izmir.txt", "\xC4\xB1l\xC4\xB1k/x.txt", "ILIK/x.txt"}},
    {874, "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2", "\\Plotter", {"\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.txt"}},
    {1250, "P\xC5\x82oter", "\\Plotter", {"\xC5\x81\xC3\xB3\x64\xC5\xBA.txt"}},
};

TEST_F(code_page_test, each_code_page_packs_a_utf8_tree_that_reads_back_exactly)
{
    for (const code_page_tree& tree : TREES) {
        const std::string code_page = std::to_string(tree.code_page);
        SCOPED_TRACE("code page " + code_page);
        remove_tree(source);
        for (const std::string& file : tree.files)
            write_file(source + "/" + file, file);
        const cli_result packed = pack(tree.code_page, tree.product, tree.target);
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(packed.err, "");

        // Read in the code page recorded in the file, or in the one named.
        const std::string recorded =
            "code page " + code_page + ": the installer runs only on a Windows of this code page\n";
        for (const std::vector<std::string>& option : {std::vector<std::string>{}, {"--codepage", code_page}}) {
            std::vector<std::string> arguments = {"--verify"};
            arguments.insert(arguments.end(), option.begin(), option.end());
            arguments.push_back(output);
            const cli_result verified = mkinstall(arguments);
            EXPECT_EQ(verified.exit_status, 0) << verified.err;
            EXPECT_EQ(verified.err, "");
            EXPECT_NE(verified.out.find("code page: " + recorded.substr(10)), std::string::npos) << verified.out;
        }
        const cli_result listed = mkinstall({"--list", output});
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        EXPECT_NE(listed.out.find(std::string("product   ") + tree.product + "\n"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find(recorded), std::string::npos) << listed.out;

        const std::string extracted = work.path + "/extracted-" + code_page;
        const cli_result unpacked = mkinstall({"--extract", output, extracted});
        EXPECT_EQ(unpacked.exit_status, 0) << unpacked.err;
        EXPECT_EQ(files_of_tree(extracted + "/" + (tree.target + 1)), files_of_tree(source));
    }
}

// The worked example of docs/FORMAT.md, byte for byte: ASCII names record no
// code page, whichever is named.
TEST_F(code_page_test, an_all_ascii_installer_is_the_same_bytes_for_every_code_page)
{
    const unsigned char worked_example[80] = {
        0x4d, 0x5a, 0x89, 0x53, 0x45, 0x41, 0x4c, 0x0d, 0x0a, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x18, 0xa2, 0x2f, 0x36, 0x78, 0x0e, 0xb7, 0x32, 0x71, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00,
        0x00, 0x04, 0x44, 0x65, 0x6d, 0x6f, 0x00, 0x00, 0x00, 0x05, 0x5c, 0x44, 0x65, 0x6d, 0x6f, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x5c, 0x44, 0x65, 0x6d, 0x6f, 0x5c, 0x61, 0x2e, 0x74,
        0x78, 0x74, 0x00, 0x00, 0x00, 0x02, 0x68, 0x69, 0x00, 0x00, 0x00, 0x2e, 0x00, 0x00, 0x00, 0x50,
    };
    write_file(stub, "MZ");
    write_file(source + "/a.txt", "hi");
    for (const char* code_page : {"", "1252", "932", "1251"}) {
        SCOPED_TRACE(code_page);
        std::vector<std::string> arguments = {"-o", output, "--name", "Demo", "--target", "\\Demo", "--stub", stub};
        if (*code_page)
            arguments.insert(arguments.end(), {"--codepage", code_page});
        arguments.push_back(source);
        const cli_result packed = mkinstall(arguments);
        ASSERT_EQ(packed.exit_status, 0) << packed.err;
        EXPECT_EQ(read_file(output), std::string(reinterpret_cast<const char*>(worked_example), sizeof worked_example));
        const cli_result listed = mkinstall({"--list", output});
        EXPECT_EQ(listed.out.find("code page"), std::string::npos) << listed.out;
    }
}

// Every rule in the code page named, each refusal naming the file, nothing
// written.
TEST_F(code_page_test, names_are_judged_in_the_code_page_named_and_nothing_is_written_when_one_breaks_a_rule)
{
    struct refused_tree {
        uint32_t code_page;
        std::vector<std::string> files;
        std::string message;  // on standard error, after "mkinstall: SRC/"
    };
    const refused_tree cases[] = {
        {932,
         {"caf\xC3\xA9.txt"},
         "caf\xC3\xA9.txt: its name holds \"\xC3\xA9\", which has no form in the Windows ANSI code page (code page "
         "932)"},
        {1252,
         {"\xE8\xA1\xA8.txt"},
         "\xE8\xA1\xA8.txt: its name holds \"\xE8\xA1\xA8\", which has no form in the Windows ANSI code page "
         "(Windows-1252)"},
        {1251, {"\xD1\x8F.txt", "\xD0\xAF.TXT"}, "\xD1\x8F.txt: \\Plotter\\\xD1\x8F.txt lands on the same file as"},
        // i and I pair as in every code page, g breve and its capital too;
        // dotless i is not an I (ılık.txt and ILIK.txt are two files).
        {1254, {"i\xC4\x9Fne.txt", "I\xC4\x9ENE.TXT"}, "i\xC4\x9Fne.txt: \\Plotter\\i\xC4\x9Fne.txt lands"},
        {932, {"\xEF\xBC\xA1.txt", "\xEF\xBD\x81.txt"}, "\xEF\xBD\x81.txt: \\Plotter\\\xEF\xBD\x81.txt lands"},
    };
    for (const refused_tree& test : cases) {
        SCOPED_TRACE(test.message);
        remove_tree(source);
        for (const std::string& file : test.files)
            write_file(source + "/" + file, "x");
        const auto before = snapshot_tree(work.path);
        const cli_result packed = pack(test.code_page, "Plotter", "\\Plotter");
        EXPECT_EQ(packed.exit_status, 1);
        EXPECT_NE(packed.err.find("mkinstall: " + source + "/" + test.message), std::string::npos) << packed.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

// An installer made for 932 runs where the code page is 932 and nowhere
// else: install-cli, --verify and --list as a Windows of another code page.
TEST_F(code_page_test, an_installer_for_one_code_page_is_refused_on_another_with_nothing_changed)
{
    const code_page_tree& tree = TREES[0];
    for (const std::string& file : tree.files)
        write_file(source + "/" + file, file);
    ASSERT_EQ(pack(tree.code_page, tree.product, tree.target).exit_status, 0);
    const std::string drives = work.path + "/drives";
    write_file(drives + "/C/" + (tree.target + 1) + "/old.txt", "old");

    struct system_case {
        const char* code_page;
        int exit_status;
        std::string prompt;
    };
    const system_case cases[] = {
        {"932", 1,
         "prompt 0x1023 \"\\x95\\\\\\x8E\\xA6 installation\" \"Install \\x95\\\\\\x8E\\xA6 in current drive C: "
         "?\\n\" -> cancel\n"},
        {"1252", 3,
         "prompt 0x1010 \"\" \"Sorry but this installer was made for Windows code page 932, and this Windows uses "
         "code page 1252\" -> ok\n"},
        {"936", 3,
         "prompt 0x1010 \"\" \"Sorry but this installer was made for Windows code page 932, and this Windows uses "
         "code page 936\" -> ok\n"},
    };
    for (const system_case& test : cases) {
        SCOPED_TRACE(test.code_page);
        const auto before = snapshot_tree(work.path);
        const cli_result run = run_install_cli({"--drives", drives, "--codepage", test.code_page, "--answers",
                                                test.exit_status == 1 ? "cancel" : "ok", output});
        EXPECT_EQ(run.exit_status, test.exit_status) << run.err;
        EXPECT_EQ(run.out, test.prompt);
        EXPECT_EQ(snapshot_tree(work.path), before);
    }

    const cli_result verified = mkinstall({"--verify", "--codepage", "1252", output});
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_EQ(verified.err, "mkinstall: " + output +
                                ": the installer refuses this file on a Windows of code page 1252 (\"Sorry but this "
                                "installer was made for Windows code page 932, and this Windows uses code page "
                                "1252\")\n");
    const auto before = snapshot_tree(work.path);
    const cli_result extracted = mkinstall({"--extract", "--codepage", "949", output, work.path + "/extracted"});
    EXPECT_EQ(extracted.exit_status, 1);
    EXPECT_EQ(snapshot_tree(work.path), before);
}

}  // namespace
