// mkinstall making installers: what it packs, install-cli installs byte for
// byte and --list, --verify and --extract read back; every broken rule is
// refused before anything is written, naming the file at fault.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the built program as a process of its own, so the tests judge just what a user sees: exit
// status, standard output and standard error.
cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

// The size comes first, so a failure shows at once whether the length or just the content differs.
// An empty file gives "0 bytes, 14695981039346656037", the untouched start value.
std::string digest(const std::string& data)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper bits
    // of the hash where char is signed. The multiplication is meant to wrap at 64 bits.
    for (const char c : data)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return std::to_string(data.size()) + " bytes, " + std::to_string(hash);
}

// Every regular file below root by relative path: its size and a digest of
// its bytes, which compare as the bytes do and print short.
std::map<std::string, std::string> files_below(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : snapshot_tree(root)) {
        if (entry.second.compare(0, 5, "file ") != 0)
            continue;
        // One more field stands between "file " and the content. The search starts at offset 5 and
        // stops at the first space after that field, so spaces within the content are kept.
        const std::string data = entry.second.substr(entry.second.find(' ', 5) + 1);
        files[entry.first] = digest(data);
    }
    return files;
}

std::string all_byte_values()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// @ in text stands for the work directory.
std::string with_work(std::string text, const std::string& work)
{
    // The search resumes behind the inserted path, so an @ in the work directory's own name is not
    // replaced again, which would go on without end.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + work.size()))
        text.replace(at, 1, work);
    return text;
}

// The paths work, source, output and stub come from the base class. Tests may point output and
// stub elsewhere, but must do so before they call pack_arguments, which copies the current values.
class pack_test : public mkinstall_work_test {
protected:
    // The defaults are laid out as option and value in turn, with the sources last. The table of
    // refusals depends on this when it replaces the value that follows an option.
    std::vector<std::string> pack_arguments(const std::vector<std::string>& sources)
    {
        std::vector<std::string> arguments = {"-o",       output,      "--name", "Plotter",
                                              "--target", "\\Plotter", "--stub", stub};
        arguments.insert(arguments.end(), sources.begin(), sources.end());
        return arguments;
    }

    // A product with nested directories, an empty file, every byte value, a
    // file larger than one copy chunk and a name outside ASCII; created in
    // either order, so that directories list their entries differently.
    void write_product(bool reversed = false)
    {
        // 3 MiB and 17 bytes, 3145745 in all, so that the last piece of a copy in chunks is a
        // partial one.
        std::string large(3 * 1024 * 1024 + 17, '\0');
        // i * 7 repeats after 256 bytes, so i / 4096 is added to shift the pattern from one 4 KiB
        // block to the next. Neighbouring blocks that were swapped or repeated would then change
        // the digest.
        for (size_t i = 0; i < large.size(); ++i)
            large[i] = static_cast<char>(i * 7 + i / 4096);
        std::vector<std::pair<std::string, std::string>> files = {{"README.txt", "Plotter\r\n"},
                                                                  {"bin/plot.exe", "MZ" + all_byte_values()},
                                                                  {"bin/empty.dat", ""},
                                                                  {"data/large.bin", large},
                                                                  {"docs/Caf\xC3\xA9.txt", "accent"}};
        if (reversed)
            std::reverse(files.begin(), files.end());
        for (const auto& file : files)
            write_file(source + "/" + file.first, file.second);
    }
};

// One installer goes through install-cli, --verify, --list and --extract. Both trees are compared
// with the source by size and digest, so the four readers have to agree on the same archive.
TEST_F(pack_test, what_is_packed_installs_byte_for_byte_and_reads_back_alike)
{
    write_product();
    write_file(work.path + "/extras/more/notes.txt", "more");
    // A source may carry its destination after an equals sign. The first one has none and lands in
    // the target itself.
    const cli_result packed = mkinstall(pack_arguments({source, work.path + "/extras=\\Plotter\\Extras"}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");

    // Installed under the target, names in UTF-8 again on the host.
    std::map<std::string, std::string> expected;
    // The expectation is derived from the source tree rather than written out, so a file added to
    // write_product is covered here. The literal totals and the list further down must be changed
    // by hand.
    for (const auto& file : files_below(source))
        expected["Plotter/" + file.first] = file.second;
    expected["Plotter/Extras/more/notes.txt"] = digest("more");
    const std::string drives = work.path + "/drives";
    // The directory C below drives plays the part of drive C, so \Plotter\README.txt is looked for
    // at drives/C/Plotter/README.txt.
    make_directories(drives + "/C");
    const cli_result installed = run_install_cli({"--drives", drives, "--answers", "yes,yes", output});
    EXPECT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    EXPECT_EQ(files_below(drives + "/C"), expected);

    const cli_result verified = mkinstall({"--verify", output});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    // The total is 9 + 258 + 0 + 3145745 + 6 from the product and 4 from the notes. The code page
    // line is there because of the accented file name; the tests with plain ASCII names expect
    // none.
    EXPECT_EQ(verified.out, output +
                                ": the installer accepts it: 6 files, 3146022 bytes\n"
                                "seal: XXH3-64 checksum of the whole file, matches\n"
                                "payload: stored\n"
                                "code page: 1252: the installer runs only on a Windows of this code page\n"
                                "signature: none\n");
    EXPECT_EQ(verified.err, "");

    const cli_result listed = mkinstall({"--list", output});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    // The files are not in the order of the arguments: Extras was given second and comes first,
    // and names in upper case stand before those in lower case. The accented name is printed as
    // UTF-8 although the archive holds it in Windows-1252. plot.exe has 258 bytes, "MZ" and the
    // 256 byte values.
    EXPECT_EQ(listed.out,
              "product   Plotter\n"
              "target    \\Plotter\n"
              "seal      XXH3-64 checksum of the whole file, matches\n"
              "payload   stored\n"
              "code page 1252: the installer runs only on a Windows of this code page\n"
              "signature none\n"
              "         4  \\Plotter\\Extras\\more\\notes.txt\n"
              "         9  \\Plotter\\README.txt\n"
              "         0  \\Plotter\\bin\\empty.dat\n"
              "       258  \\Plotter\\bin\\plot.exe\n"
              "   3145745  \\Plotter\\data\\large.bin\n"
              "         6  \\Plotter\\docs\\Caf\xC3\xA9.txt\n"
              "6 files, 3146022 bytes\n");

    // The directory does not exist yet, so --extract has to create it. What it writes starts at
    // Plotter, without a level for the drive.
    const std::string extracted = work.path + "/extracted";
    const cli_result unpacked = mkinstall({"--extract", output, extracted});
    EXPECT_EQ(unpacked.exit_status, 0) << unpacked.err;
    std::map<std::string, std::string> expected_utf8 = files_below(source);
    expected_utf8["Extras/more/notes.txt"] = digest("more");
    EXPECT_EQ(files_below(extracted + "/Plotter"), expected_utf8);
}

// Equal bytes from equal inputs mean that neither the time of the run nor the order in which a
// directory lists its entries may reach the installer.
TEST_F(pack_test, the_installer_is_the_stub_then_the_archive_and_the_same_inputs_give_the_same_bytes)
{
    write_product();
    ASSERT_EQ(mkinstall(pack_arguments({source})).exit_status, 0);
    const std::string first = read_file(output);
    // The stub has to stand unchanged at the very start, since Windows runs the installer as that
    // program. strlen limits the comparison to the text of TEST_STUB.
    EXPECT_EQ(first.compare(0, strlen(TEST_STUB), TEST_STUB), 0);

    // The old tree has to go first: writing over existing files would leave their directory
    // entries in the old order, and the reversed creation would test nothing.
    remove_tree(source);
    write_product(true);
    ASSERT_EQ(mkinstall(pack_arguments({source})).exit_status, 0);
    EXPECT_EQ(read_file(output), first);
}

// \Plotter Cache lies outside \Plotter, and a source may go there just because --recreate names
// it. The table of refusals has the counterpart, where \Windows is turned down as a destination.
TEST_F(pack_test, the_recreate_directory_is_stored_and_may_receive_files)
{
    write_file(source + "/plot.exe", "MZ");
    write_file(work.path + "/cache/index.dat", "cache");
    std::vector<std::string> arguments = pack_arguments({source, work.path + "/cache=\\Plotter Cache"});
    arguments.insert(arguments.begin(), {"--recreate", "\\Plotter Cache"});
    const cli_result packed = mkinstall(arguments);
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    // \Plotter\plot.exe comes before \Plotter Cache\index.dat although a space is a smaller byte
    // than a backslash, so the expected order is not that of the plain path strings.
    EXPECT_EQ(mkinstall({"--list", output}).out,
              "product   Plotter\n"
              "target    \\Plotter\n"
              "recreate  \\Plotter Cache\n"
              "seal      XXH3-64 checksum of the whole file, matches\n"
              "payload   stored\n"
              "signature none\n"
              "         2  \\Plotter\\plot.exe\n"
              "         5  \\Plotter Cache\\index.dat\n"
              "2 files, 7 bytes\n");
}

// Leaving something out is no error: the exit status stays 0, and the warnings on standard error
// are the only sign of it.
TEST_F(pack_test, links_to_files_are_packed_as_copies_and_whatever_is_not_packed_is_warned_about)
{
    write_file(source + "/real.txt", "real");
    ASSERT_EQ(symlink("real.txt", (source + "/link.txt").c_str()), 0);
    // The link leads to sub, which is packed under its own name as well. Following it would pack
    // kept.txt twice, and a link to a parent directory would have no end.
    ASSERT_EQ(symlink("sub", (source + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (source + "/dangling").c_str()), 0);
    write_file(source + "/sub/kept.txt", "kept");
    make_directories(source + "/empty");
    // Opening a FIFO to read waits for a writer, so mkinstall must tell by its type that it is no
    // regular file. If it tried to read it, this test would hang.
    ASSERT_EQ(mkfifo((source + "/fifo").c_str(), 0600), 0);

    const cli_result packed = mkinstall(pack_arguments({source}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    for (const char* warning :
         {"/dirlink: symbolic link to a directory, not packed", "/dangling: symbolic link to nothing, not packed",
          "/empty: empty directory, not packed", "/fifo: neither a regular file nor a directory, not packed"})
        EXPECT_NE(packed.err.find(std::string("mkinstall: warning: ") + source + warning), std::string::npos)
            << warning << "\n"
            << packed.err;
    // link.txt appears with the 4 bytes of real.txt, not as a link, so three files of 4 bytes each
    // make 12.
    EXPECT_EQ(mkinstall({"--list", output}).out,
              "product   Plotter\n"
              "target    \\Plotter\n"
              "seal      XXH3-64 checksum of the whole file, matches\n"
              "payload   stored\n"
              "signature none\n"
              "         4  \\Plotter\\link.txt\n"
              "         4  \\Plotter\\real.txt\n"
              "         4  \\Plotter\\sub\\kept.txt\n"
              "3 files, 12 bytes\n");
}

// The first run leaves setup.exe among the files to pack. Were the second run to take it in, each
// new installer would contain the one before and grow from run to run.
TEST_F(pack_test, an_earlier_output_inside_a_source_is_not_packed_into_the_new_one)
{
    output = source + "/setup.exe";
    write_file(source + "/plot.exe", "MZ");
    ASSERT_EQ(mkinstall(pack_arguments({source})).exit_status, 0);
    // The output exists only from this run on, so the warning can be expected here and not from
    // the first run.
    const cli_result packed = mkinstall(pack_arguments({source}));
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    EXPECT_NE(packed.err.find(output + ": is the output itself"), std::string::npos) << packed.err;
    EXPECT_EQ(mkinstall({"--list", output}).out,
              "product   Plotter\ntarget    \\Plotter\n"
              "seal      XXH3-64 checksum of the whole file, matches\n"
              "payload   stored\n"
              "signature none\n"
              "         2  \\Plotter\\plot.exe\n1 file, 2 bytes\n");
}

// -o never replaces what it must not: an input (the stub, a file to pack,
// whatever name leads to them) or anything but a regular file.
TEST_F(pack_test, an_output_that_is_an_input_or_no_regular_file_is_refused_and_nothing_changes)
{
    // The same file can be reached by several names, so the rows name the stub once directly and
    // once through a link. Comparing path strings alone would let the link pass.
    struct output_case {
        const char* what;
        std::string output;  // @ stands for the work directory
        const char* message;
    };
    const output_case cases[] = {
        {"the stub", "@/stub.exe", "@/stub.exe: is the stub"},
        {"a link to the stub", "@/out/stub-link", "@/out/stub-link: is the stub"},
        {"a file to pack", "@/src/plot.exe", "@/src/plot.exe: is one of the files to pack, and -o names it"},
        {"a FIFO", "@/out/fifo", "@/out/fifo: is not a regular file"},
        {"a device", "/dev/null", "/dev/null: is not a regular file"},
    };
    for (const output_case& test : cases) {
        SCOPED_TRACE(test.what);
        // Each row starts from a fresh work directory, and SetUp is called by hand because the
        // framework calls it just once per test. Without this the symlink and mkfifo calls below
        // would fail on the second row, as their names would exist.
        remove_tree(work.path);
        SetUp();
        write_file(source + "/plot.exe", "MZ plot");
        ASSERT_EQ(symlink(stub.c_str(), (work.path + "/out/stub-link").c_str()), 0);
        ASSERT_EQ(mkfifo((work.path + "/out/fifo").c_str(), 0644), 0);
        // Set before pack_arguments is called, which copies it into the command line.
        output = with_work(test.output, work.path);
        // /dev/null lies outside the work directory, so the snapshots cannot show damage to it.
        // Run as root, a rename onto it would replace the device by a regular file; the type and
        // device number are therefore compared as well.
        struct stat device_before, device_after;
        ASSERT_EQ(stat("/dev/null", &device_before), 0);

        // Taken after the links and the FIFO are in place, so any difference afterwards comes from
        // mkinstall, including a temporary file left behind.
        const auto before = snapshot_tree(work.path);
        const cli_result result = mkinstall(pack_arguments({source}));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(with_work(test.message, work.path)), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("mkinstall: nothing written\n"), std::string::npos) << result.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
        ASSERT_EQ(stat("/dev/null", &device_after), 0);
        EXPECT_TRUE(S_ISCHR(device_after.st_mode));
        EXPECT_EQ(device_after.st_rdev, device_before.st_rdev);
    }
}

TEST_F(pack_test, a_replaced_output_keeps_its_mode_and_a_new_one_is_executable)
{
    write_file(source + "/plot.exe", "MZ");
    // The mask can be read only by setting another one, so it is set to 0 and put back at once.
    // The child process inherits it: with a mask of 022 a new installer gets 0755.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(mkinstall(pack_arguments({source})).exit_status, 0);
    struct stat status;
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0777 & ~mask);

    // 0640 has no execute bits, unlike what a new output is normally given, so the second run must
    // take the mode from the file it replaces.
    ASSERT_EQ(chmod(output.c_str(), 0640), 0);
    write_file(source + "/more.txt", "more");
    ASSERT_EQ(mkinstall(pack_arguments({source})).exit_status, 0);
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Shows that the second run did write a new installer; otherwise the mode would also be
    // unchanged if nothing had been replaced.
    EXPECT_NE(mkinstall({"--list", output}).out.find("\\Plotter\\more.txt"), std::string::npos);
}

// Without --stub, mkinstall takes the install.exe beside itself, or else the
// one its installed tree keeps under share/, or else the win32 build's: a
// copy of mkinstall in a bin/ of its own shows each lookup and the error.
TEST_F(pack_test, the_default_stub_is_found_beside_mkinstall_then_in_the_installed_tree)
{
    const std::string prefix = work.path + "/prefix";
    const std::string tool = prefix + "/bin/mkinstall";
    // The lookup starts from the directory of the running program, so a copy inside the work
    // directory keeps a stub near the real build from being found.
    write_file(tool, read_file(MKINSTALL_PATH));
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    write_file(source + "/plot.exe", "MZ");
    const std::string beside = prefix + "/bin/install.exe";
    const std::string installed = prefix + "/share/mkinstall/install.exe";
    // Written out instead of using pack_arguments, which would add --stub and so bypass the
    // lookup.
    const std::vector<std::string> arguments = {"-o", output, "--name", "Plotter", "--target", "\\Plotter", source};

    const cli_result without = run_program(tool, arguments);
    EXPECT_EQ(without.exit_status, 1);
    EXPECT_NE(without.err.find("no stub"), std::string::npos) << without.err;
    // The three places are expected in the form in which they are put together, with the ".."
    // steps unresolved, each on a line of its own after two spaces. Tidying the paths in the
    // message would break this check.
    for (const std::string& looked_at :
         {beside, prefix + "/bin/../share/mkinstall/install.exe", prefix + "/bin/../../win32/install.exe"})
        EXPECT_NE(without.err.find("\n  " + looked_at + "\n"), std::string::npos) << without.err;
    EXPECT_FALSE(access(output.c_str(), F_OK) == 0);

    // Each row expects the installer to begin with the bytes of one stub, and the stubs have
    // different contents, so the output itself tells which was taken.
    struct stub_case {
        bool installed, beside;  // which stubs are present
        bool with_option;        // --stub STUB given as well
        const char* taken;
    };
    // The order of the rows matters: stubs written for one row remain for the next, and a false
    // flag removes nothing. The first row needs the time before any stub lies beside the tool.
    const stub_case cases[] = {
        {true, false, false, "MZ installed"},
        {true, true, false, "MZ beside"},
        {true, true, true, TEST_STUB},
    };
    for (const stub_case& each : cases) {
        if (each.installed)
            write_file(installed, "MZ installed");
        if (each.beside)
            write_file(beside, "MZ beside");
        std::vector<std::string> with = arguments;
        // An explicit --stub must win even when both default places hold a stub.
        if (each.with_option)
            with.insert(with.begin(), {"--stub", stub});
        const cli_result packed = run_program(tool, with);
        EXPECT_EQ(packed.exit_status, 0) << each.taken << ": " << packed.err;
        EXPECT_EQ(read_file(output).compare(0, strlen(each.taken), each.taken), 0) << each.taken;
    }
}

TEST_F(pack_test, a_stub_that_is_no_windows_program_or_already_an_installer_is_warned_about)
{
    write_file(source + "/plot.exe", "MZ");
    write_file(stub, "not a program");
    // The trailing slash is deliberate: the comparison of the whole error output shows that it
    // brings no complaint of its own.
    const cli_result plain = mkinstall(pack_arguments({source + "/"}));
    EXPECT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.err, "mkinstall: warning: " + stub + ": does not begin with \"MZ\": it is not a Windows program\n");

    // The installer just made becomes the stub of the next one. It still begins with "not a
    // program", so the warning about "MZ" may appear again, which is why the text is searched here
    // and not compared whole.
    stub = work.path + "/earlier-setup.exe";
    write_file(stub, read_file(output));
    const cli_result repacked = mkinstall(pack_arguments({source}));
    EXPECT_EQ(repacked.exit_status, 0) << repacked.err;
    EXPECT_NE(repacked.err.find(stub + ": already ends in an installer archive"), std::string::npos) << repacked.err;
    // The file now holds two archives, one inside the stub and one at the end, and the reader has
    // to accept it all the same.
    EXPECT_EQ(mkinstall({"--verify", output}).exit_status, 0);
}

// A row prepares the tree, changes some options, lists the sources and names a part of the
// expected message. prepare is a plain function pointer, so the lambdas in the table cannot
// capture anything and get their paths as arguments.
struct refusal_case {
    const char* what;
    void (*prepare)(const std::string& work, const std::string& source);
    std::vector<std::string> options;  // replacing the defaults of the same name
    std::vector<std::string> sources;  // "" for the fixture's source; "@" stands for the work directory
    const char* message;               // expected on standard error; "@" stands for the work directory
};

// The smallest product that packs without complaint, so that in the rows using it the option or
// the source is the one thing wrong.
void one_file(const std::string&, const std::string& source)
{
    write_file(source + "/plot.exe", "MZ");
}

// truncate extends the empty file without writing data, so on a file system with sparse files the
// rows of 1 and 2 GiB take hardly any time or space.
void sparse_file(const std::string& path, off_t size)
{
    write_file(path, "");
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// One row a case, laid out by hand.
// clang-format off
const refusal_case REFUSAL_CASES[] = {
    {"a name without a Windows-1252 form",
     [](const std::string&, const std::string& s) { write_file(s + "/check\xE2\x9C\x93.txt", "x"); }, {}, {""},
     "@/src/check\xE2\x9C\x93.txt: its name holds \"\xE2\x9C\x93\", which has no form in the Windows ANSI code page"},
    {"a name that is not UTF-8",
     [](const std::string&, const std::string& s) { write_file(s + "/latin\xE9.txt", "x"); }, {}, {""},
     "@/src/latin\\xE9.txt: its name is not valid UTF-8"},
    {"a character Windows forbids",
     [](const std::string&, const std::string& s) { write_file(s + "/bin/a?b.txt", "x"); }, {}, {""},
     "@/src/bin/a?b.txt: \\Plotter\\bin\\a?b.txt holds a character that Windows forbids"},
    {"a colon", [](const std::string&, const std::string& s) { write_file(s + "/c:.txt", "x"); }, {}, {""},
     "@/src/c:.txt: \\Plotter\\c:.txt carries a drive letter or a colon"},
    {"a backslash in a Linux name",
     [](const std::string&, const std::string& s) { write_file(s + "/a\\b.txt", "x"); }, {}, {""},
     "@/src/a\\b.txt: its name holds a backslash"},
    {"a name ending in a dot", [](const std::string&, const std::string& s) { write_file(s + "/plot.", "x"); }, {},
     {""}, "@/src/plot.: \\Plotter\\plot. has a component ending in a dot or a space"},
    {"a device name", [](const std::string&, const std::string& s) { write_file(s + "/aux.txt", "x"); }, {}, {""},
     "@/src/aux.txt: \\Plotter\\aux.txt has a name that Windows keeps for a device"},
    {"a console device name", [](const std::string&, const std::string& s) { write_file(s + "/bin/CONIN$", "x"); },
     {}, {""}, "@/src/bin/CONIN$: \\Plotter\\bin\\CONIN$ has a name that Windows keeps for a device"},
    {"a port with a superscript digit",
     [](const std::string&, const std::string& s) { write_file(s + "/com\xC2\xB9.log", "x"); }, {}, {""},
     "@/src/com\xC2\xB9.log: \\Plotter\\com\xC2\xB9.log has a name that Windows keeps for a device"},
    {"a path longer than Windows allows",
     [](const std::string&, const std::string& s) { write_file(s + "/" + std::string(250, 'n') + "/x.txt", "x"); },
     {}, {""}, "x.txt is longer than the 260 characters Windows allows a path"},
    {"names differing only in case",
     [](const std::string&, const std::string& s) {
         // This row needs a file system that tells case apart, otherwise the second write would
         // replace the first file and there would be no clash to report.
         write_file(s + "/Readme.txt", "1");
         write_file(s + "/README.TXT", "2");
     },
     {}, {""}, "@/src/Readme.txt: \\Plotter\\Readme.txt lands on the same file as \\Plotter\\README.TXT"},
    {"a file where another source needs a directory",
     [](const std::string& w, const std::string& s) {
         // Either source would pack without trouble alone. Together they ask for \Plotter\bin as a
         // file and, for \Plotter\bin\x.txt, as a directory, so the clash can be found only across
         // all sources.
         write_file(s + "/bin", "a file");
         write_file(w + "/more/x.txt", "x");
     },
     {}, {"", "@/more=\\Plotter\\bin"}, "@/src/bin: \\Plotter\\bin is a file, but \\Plotter\\bin\\x.txt needs a directory there"},
    {"a record name too long for the installer's buffer",
     [](const std::string&, const std::string& s) {
         // Six directories of 200 bytes: no Linux name is too long, the record's name is.
         std::string path = s;
         // Six levels of a slash and 200 letters make 1206 bytes, beyond the 1023 of the buffer,
         // while each component stays below the limit of 255.
         for (int level = 0; level < 6; ++level)
             path += "/" + std::string(200, 'n');
         write_file(path + "/x.txt", "x");
     },
     {}, {""}, "bytes in Windows-1252, and the installer's buffer holds 1023 with the terminating zero"},
    {"an empty product name", one_file, {"--name", ""}, {""}, "--name: the product name is empty"},
    {"a product name too long", one_file, {"--name", std::string(1024, 'p')}, {""},
     "--name: the product name is 1024 bytes; the installer holds at most 1023"},
    {"a product name without a Windows-1252 form", one_file, {"--name", "Plot\xE2\x9C\x93"}, {""},
     "--name Plot\xE2\x9C\x93: holds"},
    {"the drive root as target", one_file, {"--target", "\\"}, {""}, "--target \\: is the drive root"},
    {"a target with a drive letter", one_file, {"--target", "C:\\Plotter"}, {""},
     "--target C:\\Plotter: must begin with a backslash"},
    {"a target with forward slashes", one_file, {"--target", "\\Program Files/Plotter"}, {""},
     "--target \\Program Files/Plotter: holds '/'"},
    {"a target climbing out", one_file, {"--target", "\\Plotter\\..\\Windows"}, {""},
     "--target \\Plotter\\..\\Windows: has a component of dots and spaces only"},
    {"a target with a trailing backslash", one_file, {"--target", "\\Plotter\\"}, {""},
     "--target \\Plotter\\: has an empty component"},
    {"a target too long", one_file, {"--target", "\\" + std::string(1023, 't')}, {""},
     "--target \\ttt"},
    {"a recreate directory too long", one_file, {"--recreate", "\\" + std::string(1024, 'r')}, {""},
     "is too long: 1025 bytes in Windows-1252, and the installer's buffer holds 1024"},
    {"a recreate directory at the root", one_file, {"--recreate", "\\."}, {""},
     "--recreate \\.: has a component of dots and spaces only"},
    {"a destination outside the target", one_file, {}, {"@/src=\\Windows"},
     "@/src=\\Windows: the destination lies outside the target directory"},
    {"a destination climbing out", one_file, {}, {"@/src=\\Plotter\\..\\Windows"},
     "@/src=\\Plotter\\..\\Windows: the destination has a component of dots and spaces only"},
    {"a missing stub", one_file, {"--stub", "/nonexistent/install.exe"}, {""},
     "--stub /nonexistent/install.exe: is not a readable file"},
    {"a source that is not a directory", one_file, {}, {"@/src/plot.exe"},
     "@/src/plot.exe: is not a directory"},
    {"a missing source", one_file, {}, {"@/nothing"}, "@/nothing: cannot be read"},
    {"a file of 2 GiB", [](const std::string&, const std::string& s) { sparse_file(s + "/huge.bin", 1LL << 31); },
     {}, {""}, "@/src/huge.bin: 2147483648 bytes: more than an installer of at most 2 GiB can hold"},
    {"files that together pass 2 GiB",
     [](const std::string&, const std::string& s) {
         // Each half is 1 GiB and below the limit for one file, so only the sum, 2147483648 bytes
         // before the stub and the archive's own data, is too much. The expected message stops
         // after 2147483 because the remaining digits depend on those additions.
         sparse_file(s + "/half1.bin", 1LL << 30);
         sparse_file(s + "/half2.bin", 1LL << 30);
     },
     {}, {""}, "the installer would be 2147483"},
    {"an output that is a directory", [](const std::string& w, const std::string& s) {
         // The product itself is in order, and a directory stands where the installer should go.
         one_file(w, s);
         make_directories(w + "/out/setup.exe");
     },
     {}, {""}, "@/out/setup.exe: is a directory"},
};
// clang-format on

TEST_F(pack_test, every_broken_rule_is_refused_naming_the_file_and_nothing_is_written)
{
    // All rows run within one test, so the trace with the row's description tells which one
    // failed, and EXPECT rather than ASSERT lets the remaining rows run.
    for (const refusal_case& test : REFUSAL_CASES) {
        SCOPED_TRACE(test.what);
        remove_tree(work.path);
        SetUp();
        // Must come after SetUp, which provides the empty source directory, and before the
        // snapshot, since the last row places a directory in out.
        test.prepare(work.path, source);
        write_file(output + ".keep", "an earlier installer");  // beside the output: must survive untouched

        // Asked for without sources, which are appended further down once the options are settled.
        std::vector<std::string> arguments = pack_arguments({});
        // The options come in pairs. For {"--target", "\"} the search stops at index 4 and the
        // value at index 5 is replaced. An option that is not among the defaults, such as
        // --recreate, is inserted in front with its value.
        for (size_t i = 0; i + 1 < test.options.size(); i += 2) {
            size_t at = 0;
            while (at < arguments.size() && arguments[at] != test.options[i])
                ++at;
            if (at < arguments.size())
                arguments[at + 1] = test.options[i + 1];
            else
                arguments.insert(arguments.begin(), {test.options[i], test.options[i + 1]});
        }
        // An empty entry means the fixture's source directory without a destination; other entries
        // have their @ filled in.
        for (const std::string& argument : test.sources)
            arguments.push_back(argument.empty() ? source : with_work(argument, work.path));

        // Only the output's directory is compared: the sources may be huge.
        const auto before = snapshot_tree(work.path + "/out");
        const cli_result result = mkinstall(arguments);
        // 1 means that the request was understood and refused; wrong usage gives 2, as the last
        // test shows.
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find(with_work(test.message, work.path)), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("mkinstall: nothing written\n"), std::string::npos) << result.err;
        // Covers the untouched neighbour, a missing output and a forgotten temporary file in one
        // comparison.
        EXPECT_EQ(snapshot_tree(work.path + "/out"), before);
    }
}

// A file whose size changes between the scan and the copy is found only while
// writing: the temporary output goes and the earlier installer stays.
TEST_F(pack_test, a_file_that_changes_while_packed_leaves_the_earlier_installer_in_place)
{
    write_file(source + "/plot.exe", "MZ");
    ASSERT_EQ(symlink("/proc/self/status", (source + "/status").c_str()), 0);  // stat says 0 bytes
    // Put at the place of the output, so this run would replace it if it succeeded.
    write_file(output, "an earlier installer");
    const auto before = snapshot_tree(work.path);
    const cli_result result = mkinstall(pack_arguments({source}));
    EXPECT_EQ(result.exit_status, 1);
    // The file under /proc reports a size of 0 but yields text when read, so the first byte read
    // already exceeds the size found by the scan. This gives a growing file without a second
    // process or any timing.
    EXPECT_NE(result.err.find(source + "/status: grew while it was being packed"), std::string::npos) << result.err;
    // The whole work directory is compared, so a temporary output left behind would show, wherever
    // in it that had been created.
    EXPECT_EQ(snapshot_tree(work.path), before);
}

// Scripts can tell the two failures apart: 2 for a command line that makes no sense, 1 for a
// request that was refused.
TEST(mkinstall_usage, usage_errors_exit_2_and_help_exits_0)
{
    const cli_result help = mkinstall({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // 19 is the length of the expected text; only the beginning is compared, so the rest of the
    // help may change freely.
    EXPECT_EQ(help.out.compare(0, 19, "Usage: mkinstall -o"), 0) << help.out;
    // The names x, src and P stand for no real files, so a 2 shows that the command line was
    // judged before anything was opened. Among the rows, 932x begins with a number but has a
    // letter after it, and the last row leaves --extract a single operand where it needs the
    // installer and a directory, as the 932 belongs to --codepage.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {},
             {"--list"},
             {"--extract", "x"},
             {"-o", "x", "src"},
             {"-o", "x", "--name", "P", "--target", "\\P", "--bogus"},
             {"-o", "x", "--name"},
             {"-o", "x", "--name", "P", "--target", "\\P", "--codepage", "437", "src"},
             {"-o", "x", "--name", "P", "--target", "\\P", "--codepage", "932x", "src"},
             {"--list", "--codepage", "65001", "x"},
             {"--verify", "x", "--codepage"},
             {"-o", "x", "--name", "P", "--target", "\\P", "--company", "Vendor", "src"},
             {"-o", "x", "--name", "P", "--target", "\\P", "--icon", "", "src"},
             {"--extract", "--codepage", "932", "x"}}) {
        const cli_result result = mkinstall(arguments);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        // A usage error has to point to the help, whatever else its message says.
        EXPECT_NE(result.err.find("mkinstall --help"), std::string::npos);
    }
}

}  // namespace
