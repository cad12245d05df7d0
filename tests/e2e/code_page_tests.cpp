// The installer on Windows of other ANSI code pages, under Wine in the
// matching locale: mkinstall --codepage packs a UTF-8 tree as a vendor keeps
// it, the names and texts then bytes of that code page recorded with the
// seal, and Wine stores the names it writes in UTF-8 again, so the host's
// tree must be the source tree exactly. In the double-byte code pages a trail byte may be 0x5C ('\'),
// 0x7C ('|') or an ASCII letter, which the installer must not take for one.
#include "ansi_names.h"
#include "installation_scenario.h"

namespace {

namespace fs = std::filesystem;

// A drive-relative Windows name ("\Dir\file") as a path below the drive's
// host directory ("Dir/file"); the same for UTF-8 and the code page's bytes.
std::string relative_host_path(const std::string& name)
{
    std::string path = name.substr(name.find_first_not_of('\\'));
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// What a file of the source tree holds: its own name, so that two files
// swapped or folded into one would show.
std::string contents_of(const std::string& utf8_name)
{
    return "new " + utf8_name + "\n";
}

struct source_tree {
    std::string product;             // UTF-8
    std::string target;              // drive-relative, UTF-8
    std::string recreate;            // empty: none
    std::vector<std::string> files;  // drive-relative, UTF-8
};

class CodePages : public InstallationScenario {
protected:
    // The installer as a vendor makes it: the source tree written on the
    // host in UTF-8 and packed by mkinstall --codepage, which records the
    // code page with the seal; with --compress when asked.
    std::string packed_installer(const source_tree& tree, unsigned pack_code_page, bool compress = false)
    {
        const temp_tree work = make_temp_tree();
        const std::string target = relative_host_path(tree.target);
        for (const std::string& name : tree.files)
            write_file(work.path + "/source/" + relative_host_path(name).substr(target.size() + 1), contents_of(name));
        std::vector<std::string> arguments = {"-o",         work.path + "/setup.exe",
                                              "--name",     tree.product,
                                              "--target",   tree.target,
                                              "--stub",     built_program(INSTALLER),
                                              "--codepage", std::to_string(pack_code_page)};
        if (!tree.recreate.empty())
            arguments.insert(arguments.end(), {"--recreate", tree.recreate});
        if (compress)
            arguments.push_back("--compress");
        arguments.push_back(work.path + "/source");
        const cli_result packed = run_program(E2E_MKINSTALL, arguments);
        EXPECT_EQ(packed.exit_status, 0) << packed.err;
        const std::string bytes = read_file(work.path + "/setup.exe");
        remove_tree(work.path);
        if (compress) {
            EXPECT_NE(zstd_frame_start(bytes, read_file(built_program(INSTALLER)).size()), std::string::npos)
                << "no zstd frame in the installer";
        }
        return bytes;
    }

    // What the installer shows of the source tree, every name and text
    // converted here from UTF-8, character for character.
    archive_contents ansi_contents(const source_tree& tree)
    {
        archive_contents contents;
        contents.product_name = in_code_page(tree.product);
        contents.target_directory = in_code_page(tree.target);
        if (!tree.recreate.empty()) {
            contents.recreate_flag = 1;
            contents.recreate_directory = in_code_page(tree.recreate);
        }
        for (const std::string& name : tree.files)
            contents.records.push_back(record(in_code_page(name), contents_of(name)));
        return contents;
    }

    std::string in_code_page(const std::string& utf8)
    {
        std::string ansi, why;
        EXPECT_TRUE(utf8_to_ansi(utf8, &ansi, &why)) << utf8 << ": " << why;
        return ansi;
    }

    // Files (and directories, with a trailing '/') on drive D:, '/'-separated, UTF-8.
    void make_host_entries(const std::vector<std::string>& entries)
    {
        const std::string root = scenario.drives.at('D');
        for (const std::string& entry : entries) {
            const std::string path = root + "/" + entry;
            fs::create_directories(fs::path(path).parent_path());
            if (entry.back() == '/')
                fs::create_directories(path);
            else
                std::ofstream(path) << "old " << entry;
        }
    }

    // The drive afterwards: everything outside `emptied` as it was, and
    // inside it only the source tree's files (each directory they lie in
    // named as host_directories says, when it is there: a directory that
    // was kept keeps its name). Names compared as UTF-8 bytes, no conversion.
    void expect_drive(const disk_snapshot& before, const std::string& emptied, const source_tree& tree,
                      const std::map<std::string, std::string>& host_directories = {})
    {
        disk_snapshot expected = outside(without_modes(before), relative_host_path(emptied));
        for (const std::string& name : tree.files) {
            std::string path = relative_host_path(name);
            for (const auto& [source, host] : host_directories)
                if (path.compare(0, source.size() + 1, source + "/") == 0)
                    path = host + path.substr(source.size());
            expected[path] = {'f', 0, contents_of(name)};
            for (fs::path directory = fs::path(path).parent_path(); !directory.empty();
                 directory = directory.parent_path())
                expected[directory.string()] = {'d', 0, ""};
        }
        EXPECT_EQ(describe_differences(expected, without_modes(snapshot_directory(scenario.drives.at('D')))), "")
            << "drive D: is not the source tree in " << emptied << " and what it was elsewhere";
    }

    // The installer in the locale: the code page checked, every box and the
    // window read in it, Yes to both questions, the window closed.
    void install(const char* locale, unsigned locale_code_page, const source_tree& tree,
                 const std::vector<std::string>& old_entries, disk_snapshot& before, bool compress = false)
    {
        ASSERT_NO_FATAL_FAILURE(use_locale(locale, locale_code_page));
        const archive_contents contents = ansi_contents(tree);
        ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
        const std::string installer_file = packed_installer(tree, locale_code_page, compress);
        ASSERT_FALSE(testing::Test::HasFailure());
        ASSERT_NO_FATAL_FAILURE(make_host_entries(old_entries));
        before = snapshot_directory(scenario.drives.at('D'));
        running_program installer;
        ASSERT_NO_FATAL_FAILURE(start_installer_file(installer_file, 'D', installer));
        std::string window;
        ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
        ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    }
};

struct locale_case {
    const char* name;
    const char* locale;
    unsigned code_page;
    source_tree tree;
    // On the drive before: an earlier installation in the same script in
    // the target, and entries beside it; '/'-separated, UTF-8.
    std::vector<std::string> old_entries;
};

std::ostream& operator<<(std::ostream& out, const locale_case& locale)
{
    return out << locale.name;
}

class EveryCodePage : public CodePages, public testing::WithParamInterface<locale_case> {
protected:
    void install_and_expect_every_name(bool compress)
    {
        const locale_case& locale = GetParam();
        disk_snapshot before;
        ASSERT_NO_FATAL_FAILURE(
            install(locale.locale, locale.code_page, locale.tree, locale.old_entries, before, compress));
        expect_drive(before, locale.tree.target, locale.tree);
    }
};

TEST_P(EveryCodePage, ReplacesAnEarlierInstallationWithEveryNameExact)
{
    install_and_expect_every_name(false);
}

// Compressed, the names stand in an index of their own before the frame,
// and every file's bytes come from the decoder.
TEST_P(EveryCodePage, CompressedReplacesAnEarlierInstallationWithEveryNameExact)
{
    install_and_expect_every_name(true);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, EveryCodePage,
    testing::Values(
        // 表 and ソ end in 0x5C, ポ in 0x7C; ア and ヂ differ in a trail byte
        // only in ASCII case (0x41, 0x61).
        locale_case{"Japanese932",
                    "ja_JP.UTF-8",
                    932,
                    {"表示ソフト",
                     "\\ソフト",
                     "",
                     {"\\ソフト\\表示.txt", "\\ソフト\\データ表\\a.txt", "\\ソフト\\ポート.txt", "\\ソフト\\ア",
                      "\\ソフト\\ヂ\\x", "\\ソフト\\能力\\十.dat"}},
                    {"ソフト/データ表/古い.txt", "ソフト/ポ/", "ソフト/ア.txt", "ソフト2/表.txt", "表/残る.txt"}},
        // 乗 and 癨 end in 0x5C, 亅 in 0x7C.
        locale_case{"SimplifiedChinese936",
                    "zh_CN.UTF-8",
                    936,
                    {"乗癨软件", "\\软件", "", {"\\软件\\乗\\癨.txt", "\\软件\\亅.dat", "\\软件\\数据\\乗"}},
                    {"软件/乗/旧.txt", "软件/癨/", "软件/亅", "乗/留.txt"}},
        // 許 and 功 end in 0x5C, 吜 in 0x7C, in a directory and a file name.
        locale_case{
            "TraditionalChinese950",
            "zh_TW.UTF-8",
            950,
            {"許功軟體", "\\許功", "", {"\\許功\\功能.txt", "\\許功\\吜\\許.txt", "\\許功\\軟體", "\\許功\\軟吜.txt"}},
            {"許功/功/舊.txt", "許功/吜", "功/留.txt"}},
        // 갂 and 갵 differ in a trail byte only in ASCII case (0x41, 0x61); no
        // trail byte here is 0x5C or 0x7C.
        locale_case{
            "Korean949",
            "ko_KR.UTF-8",
            949,
            {"한국어 프로그램", "\\프로그램", "", {"\\프로그램\\능력.txt", "\\프로그램\\갂", "\\프로그램\\갵\\x"}},
            {"프로그램/잘됨/옛.txt", "프로그램/갂/", "잘됨.txt"}},
        // я and џ are 0xFF and 0x9F, one letter to Windows-1252's fold.
        locale_case{
            "Cyrillic1251",
            "ru_RU.UTF-8",
            1251,
            {"Программа", "\\Программа", "", {"\\Программа\\я", "\\Программа\\џ\\x", "\\Программа\\Данные\\файл.txt"}},
            {"Программа/Старое/я.txt", "Программа/Я/", "Программа 2/файл.txt"}},
        locale_case{"CentralEuropean1250",
                    "pl_PL.UTF-8",
                    1250,
                    {"Zażółć gęślą jaźń", "\\Zażółć", "", {"\\Zażółć\\gęślą\\jaźń.txt", "\\Zażółć\\Łódź.txt"}},
                    {"Zażółć/stare/źle.txt", "Zażółć/ŁÓDŹ.TXT", "ZAŻÓŁĆ 2/zostaje.txt"}},
        // σ and ς, two letters to Windows, in one name and in two.
        locale_case{
            "Greek1253",
            "el_GR.UTF-8",
            1253,
            {"Πρόγραμμα", "\\Πρόγραμμα", "", {"\\Πρόγραμμα\\σοφός.txt", "\\Πρόγραμμα\\Σσ\\ς.txt", "\\Πρόγραμμα\\σ"}},
            {"Πρόγραμμα/παλιό/αρχείο.txt", "Πρόγραμμα/ΣΟΦΌΣ.txt", "Πρόγραμμα 2/μένει.txt"}},
        locale_case{"Turkish1254",
                    "tr_TR.UTF-8",
                    1254,
                    {"Yazılım İşleri", "\\Yazılım", "", {"\\Yazılım\\İçerik\\ışık.txt", "\\Yazılım\\iğne.txt"}},
                    {"Yazılım/Eski/dosya.txt", "Yazılım/IŞIK/", "Yazılım 2/kalır.txt"}}),
    [](const testing::TestParamInfo<locale_case>& info) { return info.param.name; });

// Whether Windows takes two names for one is its comparison's, without
// regard to case, and the installer's must agree with it, Wine's standing
// for Windows': a directory the target lies in that differs from it only in
// case. The recreate directory holding the target is emptied around it.
struct case_pair {
    const char* name;
    const char* locale;
    unsigned code_page;
    std::string recreate;     // drive-relative, UTF-8
    std::string target;       // in it
    std::string host_target;  // the directory on the drive before, '/'-separated
    bool same;                // to Windows the target: kept and filled; else emptied away with the recreate directory
};

std::ostream& operator<<(std::ostream& out, const case_pair& pair)
{
    return out << pair.name;
}

class NamesDifferingInCase : public CodePages, public testing::WithParamInterface<case_pair> {};

TEST_P(NamesDifferingInCase, AreOneDirectoryExactlyWhenWindowsTakesThemForOne)
{
    const case_pair& pair = GetParam();
    const source_tree tree = {
        "Case", pair.target, pair.recreate, {pair.target + "\\new.txt", pair.target + "\\bin\\new.dll"}};
    const std::string recreate_path = relative_host_path(pair.recreate);
    disk_snapshot before;
    ASSERT_NO_FATAL_FAILURE(install(pair.locale, pair.code_page, tree,
                                    {pair.host_target + "/old.txt", pair.host_target + "/bin/old.dll",
                                     recreate_path + "/other/old.txt", recreate_path + "/old.txt", "beside/kept.txt"},
                                    before));
    std::map<std::string, std::string> host_directories;
    if (pair.same)
        host_directories[relative_host_path(pair.target)] = pair.host_target;
    expect_drive(before, pair.recreate, tree, host_directories);
}

INSTANTIATE_TEST_SUITE_P(Installer, NamesDifferingInCase,
                         testing::Values(case_pair{"FullwidthLetters932", "ja_JP.UTF-8", 932, "\\ＡＰＰ",
                                                   "\\ＡＰＰ\\ｓｏｆｔ", "ＡＰＰ/ＳＯＦＴ", true},
                                         case_pair{"CyrillicInDoubleBytes932", "ja_JP.UTF-8", 932, "\\ＡＰＰ",
                                                   "\\ＡＰＰ\\данные", "ＡＰＰ/ДАННЫЕ", true},
                                         case_pair{"TurkishDottedCapitalAndSmallI1254", "tr_TR.UTF-8", 1254,
                                                   "\\Uygulama", "\\Uygulama\\İçerik", "Uygulama/içerik", false},
                                         case_pair{"TurkishDotlessSmallAndCapitalI1254", "tr_TR.UTF-8", 1254,
                                                   "\\Uygulama", "\\Uygulama\\yazılım", "Uygulama/YAZILIM", false},
                                         case_pair{"TurkishLettersWithCedillaAndBreve1254", "tr_TR.UTF-8", 1254,
                                                   "\\Uygulama", "\\Uygulama\\şğü", "Uygulama/ŞĞÜ", true},
                                         case_pair{"GreekFinalSigma1253", "el_GR.UTF-8", 1253, "\\Πρόγραμμα",
                                                   "\\Πρόγραμμα\\σοφος", "Πρόγραμμα/ΣΟΦΟΣ", false},
                                         case_pair{"GreekSigma1253", "el_GR.UTF-8", 1253, "\\Πρόγραμμα",
                                                   "\\Πρόγραμμα\\σοφοσ", "Πρόγραμμα/ΣΟΦΟΣ", true}),
                         [](const testing::TestParamInfo<case_pair>& info) { return info.param.name; });

// An installer made for one code page, started where Windows uses another:
// its names would be written as other characters, so it stops at its first
// box, nothing changed.
struct other_code_page {
    const char* name;
    unsigned made_for;
    const char* locale;  // empty: C.UTF-8, code page 1252
    unsigned system;
    source_tree tree;
};

std::ostream& operator<<(std::ostream& out, const other_code_page& started)
{
    return out << started.name;
}

class InstallerForAnotherCodePage : public CodePages, public testing::WithParamInterface<other_code_page> {};

TEST_P(InstallerForAnotherCodePage, IsRefusedBeforeTheFirstQuestion)
{
    const other_code_page& started = GetParam();
    if (*started.locale) {
        ASSERT_NO_FATAL_FAILURE(use_locale(started.locale, started.system));
    }
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    const std::string installer_file = packed_installer(started.tree, started.made_for);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::string target = relative_host_path(started.tree.target);
    ASSERT_NO_FATAL_FAILURE(make_host_entries({target + "/old.txt", target + "/bin/", "beside.txt"}));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer_file(installer_file, 'D', installer));
    ASSERT_NO_FATAL_FAILURE(
        answer({ERROR_NOTICE, "",
                "Sorry but this installer was made for Windows code page " + std::to_string(started.made_for) +
                    ", and this Windows uses code page " + std::to_string(started.system),
                "ok"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    expect_drives_unchanged(before);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, InstallerForAnotherCodePage,
    testing::Values(
        other_code_page{"Japanese932At1252",
                        932,
                        "",
                        1252,
                        {"表示ソフト", "\\ソフト", "", {"\\ソフト\\表示.txt", "\\ソフト\\データ表\\a.txt"}}},
        other_code_page{
            "Western1252At932", 1252, "ja_JP.UTF-8", 932, {"Café", "\\Café", "", {"\\Café\\menu à la carte.txt"}}}),
    [](const testing::TestParamInfo<other_code_page>& info) { return info.param.name; });

}  // namespace
