// mkinstall: makes installers from directories, and lists, verifies and
// unpacks them. See USAGE and docs/FORMAT.md.
#include "interruption.h"
#include "mkinstall.h"

#include "code_page.h"
#include "name_rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the command line into one call of a list, verify, extract or pack function and returns
// that call's result as the exit status. The first argument picks the path: a reading command goes
// to read_command, while anything that is not a command is parsed as a packing request. That parse
// fills one pack_request argument by argument, and the rules that join several options are checked
// only after the loop. Bad usage leaves through usage_error before an installer is opened or
// written. The names' code page is set last, just before packing, while the reading commands pass
// theirs on as a number.
const char USAGE[] =
    "Usage: mkinstall -o OUT --name NAME --target '\\DIR' [--recreate '\\DIR'] [--stub STUB] [--codepage N] "
    "[--icon FILE.ico] [--product-version X.Y.Z.W [--company TEXT] [--register]] "
    "[--compress [--compress-level N] [--workers N]] "
    "SRC[=\\DEST]...\n"
    "  or:  mkinstall --list [--codepage N] INSTALLER\n"
    "  or:  mkinstall --verify [--codepage N] INSTALLER\n"
    "  or:  mkinstall --extract [--codepage N] INSTALLER DIR\n"
    "  or:  mkinstall --help | --version\n"
    "\n"
    "Makes an installer: the stub program, then an archive of every regular file\n"
    "below each SRC directory, stored under \\DEST (default: the target directory)\n"
    "with backslash separators, in sorted order, then the trailer. NAME is the\n"
    "product's name; --target is the directory the installer empties and installs\n"
    "into, --recreate a second directory it announces. Names are converted from\n"
    "UTF-8 to the Windows code page. OUT is written whole or not at all.\n"
    "\n"
    "  --stub STUB  the installer program to put in front (default: install.exe\n"
    "               beside mkinstall, or else, as installed,\n"
    "               " MKINSTALL_INSTALLED_STUB
    " from mkinstall's directory,\n"
    "               or else the win32 build's ../../win32/install.exe)\n"
    "  --codepage N the Windows ANSI code page the names are written in: 874,\n"
    "               932, 936, 949, 950 or 1250 to 1258 (default 1252). Every\n"
    "               rule is checked in it, and when a name or text is not all\n"
    "               ASCII it is recorded in the installer, which then runs only\n"
    "               on a Windows of that code page\n"
    "  --icon FILE.ico  the installer's icon, the one Explorer shows: a Windows\n"
    "               icon file of one or more images (PNG images included)\n"
    "  --product-version X.Y.Z.W  version information for the installer: four\n"
    "               numbers of at most 65535 as its file and product version,\n"
    "               NAME as its product name, \"NAME installation\" as its\n"
    "               description and OUT's file name as its original file name\n"
    "  --company TEXT  the company name in that version information\n"
    "               The three go into the installer's copy of the stub, whose\n"
    "               resources mkinstall rewrites; without them the stub is\n"
    "               copied as it is\n"
    "  --register   the installer registers the product among the installed\n"
    "               programs once it has installed everything: NAME, the\n"
    "               --product-version, the --company as its publisher and the\n"
    "               --icon when given, under the key \"NAME (X:)\" of its drive;\n"
    "               it keeps its uninstaller in the folder TARGET.uninstall\n"
    "               beside the target. Needs --product-version; NAME may then\n"
    "               hold no backslash and at most 250 characters, the company\n"
    "               at most 255 bytes\n"
    "  --compress   compress the files' data, as one zstd stream (level 22,\n"
    "               128 MiB window, x86 branch filter) on every processor:\n"
    "               the installer then needs about 135 MiB of memory to run\n"
    "  --compress-level N  zstd's level, 1 to 22 (default 22, the smallest\n"
    "               installer): a lower level packs faster, a little larger\n"
    "  --workers N  compress on N threads, 1 to 64 (default: one per\n"
    "               processor); the installer is the same, byte for byte,\n"
    "               whatever N is\n"
    "\n"
    "Symbolic links to files are packed as the files they point to; links to\n"
    "directories or to nothing, empty directories and special files are not\n"
    "packed, each with a warning. Any broken rule of the format stops the run\n"
    "before anything is written, with a message naming the file.\n"
    "\n"
    "  --list     the product name, the directories, the version information\n"
    "             and icon when there are any, the code page when one is\n"
    "             recorded, the registration when there is one and every\n"
    "             file with its size\n"
    "  --verify   the installer's own checks and a read of every record: exit 0\n"
    "             when the installer accepts the file, 1 with the reason when not\n"
    "  --extract  every file below DIR (a new or empty directory), drive-relative\n"
    "             names mapped below it, converted from the code page to UTF-8\n"
    "  --help     this text\n"
    "  --version  the version of mkinstall\n"
    "The three read the names in the code page recorded in the installer, or\n"
    "Windows-1252 when none is; --codepage reads them in that one instead, as\n"
    "the installer on a Windows of that code page would.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

// Returns the exit status instead of exiting, so a caller can print and leave in one return
// statement.
int usage_error(const std::string& message)
{
    // The message is an argument of %s, not the format, because it may quote what the user typed,
    // percent signs included.
    fprintf(stderr, "mkinstall: %s\n(mkinstall --help shows the usage)\n", message.c_str());
    return EXIT_USAGE;
}

// A lone "-" and an empty argument are not options, so main takes both as sources.
bool is_option(const char* argument)
{
    return argument[0] == '-' && argument[1] != '\0';
}

// Shared by the two parsers, so that packing and reading refuse a code page in the same words.
const char CODE_PAGE_CHOICES[] = "--codepage takes 874, 932, 936, 949, 950 or 1250 to 1258";

// --codepage's value: a code page with tables, or 0.
uint32_t code_page_option(const char* value)
{
    char* end = nullptr;
    const unsigned long number = strtoul(value, &end, 10);
    // An empty value has to be tested by itself: strtoul stops at its end just as after a good
    // number. The UINT32_MAX test comes before the cast, which would otherwise wrap where unsigned
    // long has 64 bits: 4294968548 would become 1252.
    if (!*value || *end || number > UINT32_MAX || !find_code_page(static_cast<uint32_t>(number)))
        return 0;
    return static_cast<uint32_t>(number);
}

// A number option's value from low to high, or 0.
int number_option(const std::string& value, int low, int high)
{
    char* end = nullptr;
    const unsigned long number = strtoul(value.c_str(), &end, 10);
    // The first character must be a digit because strtoul also takes leading spaces and a sign,
    // and would turn "-1" into a huge number. A value too large for strtoul comes back as
    // ULONG_MAX and fails the upper bound. With the range 1 to 64, "64" gives 64, while "65", "0"
    // and "8x" give 0. Zero can mean failure only as long as low is at least 1.
    return value.empty() || !isdigit(static_cast<unsigned char>(value[0])) || *end ||
                   number < static_cast<unsigned long>(low) || number > static_cast<unsigned long>(high)
               ? 0
               : static_cast<int>(number);
}

// --list, --verify and --extract: the installer (and DIR), and --codepage
// anywhere among them.
int read_command(const std::string& command, int argc, char** argv)
{
    const size_t wanted = command == "--extract" ? 2 : 1;
    std::vector<std::string> operands;
    // Stays 0 without --codepage, which tells the readers to use the page recorded in the
    // installer.
    uint32_t code_page = 0;
    // Starts at 2 because argv[1] is the command itself.
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--codepage") == 0) {
            if (i + 1 >= argc)
                return usage_error("missing value after --codepage");
            // When --codepage is repeated, the last value counts.
            code_page = code_page_option(argv[++i]);
            if (!code_page)
                return usage_error(CODE_PAGE_CHOICES);
        } else {
            // Whatever is not --codepage is an operand, even with a leading dash: "--verify
            // -a.exe" reads the file -a.exe, and a packing option here shows up as a wrong operand
            // count.
            operands.push_back(argv[i]);
        }
    }
    // The exact count also guards the indexing below: operands[1] exists only for --extract.
    if (operands.size() != wanted)
        return usage_error(command == "--extract" ? "--extract takes INSTALLER and DIR"
                                                  : command + " takes one INSTALLER");
    if (command == "--list")
        return list_installer(operands[0], code_page);
    if (command == "--verify")
        return verify_installer(operands[0], code_page);
    // Only --extract is left, since main passes no command but these three.
    return extract_installer(operands[0], operands[1], code_page);
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before any command can make files; extract_installer later registers its staging
    // directory for removal on an interruption.
    handle_interruptions();
    if (argc < 2)
        return usage_error("nothing to do");
    // Commands are recognised in first place only. After a packing option, --help is an unknown
    // option.
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    if (command == "--version") {
        printf("mkinstall %s\n", TOOLKIT_VERSION);
        return EXIT_DONE;
    }
    if (command == "--list" || command == "--verify" || command == "--extract")
        return read_command(command, argc, argv);

    pack_request request;
    // These flags tell an option given with an empty value from one not given: --name "" counts as
    // given here.
    bool has_output = false, has_name = false, has_target = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // After "--" even an argument such as "-data" is a source. Sources are stored as typed,
        // with any =\DEST still attached.
        if (options_done || !is_option(argv[i])) {
            request.sources.push_back(argument);
            continue;
        }
        // Only the first "--" is consumed; a second one is taken as a source by the test above.
        if (argument == "--") {
            options_done = true;
            continue;
        }
        if (argument == "--compress") {
            request.compress = true;
            continue;
        }
        if (argument == "--register") {
            request.register_product = true;
            continue;
        }
        // Keep this list in step with the chain below, whose last branch takes whatever is left as
        // --stub. An option added only here would overwrite the stub, and one added only there
        // would be reported as unknown.
        const bool takes_value = argument == "-o" || argument == "--name" || argument == "--target" ||
                                 argument == "--recreate" || argument == "--stub" || argument == "--codepage" ||
                                 argument == "--icon" || argument == "--product-version" || argument == "--company" ||
                                 argument == "--workers" || argument == "--compress-level";
        if (!takes_value)
            return usage_error(argument == "--list" || argument == "--verify" || argument == "--extract"
                                   ? argument + " comes first and alone"
                                   : "unknown option " + argument);
        if (i + 1 >= argc)
            return usage_error("missing value after " + argument);
        // The next argument is the value whatever it looks like: "--name --compress" names the
        // product "--compress" and does not turn compression on.
        const std::string value = argv[++i];
        if (argument == "-o") {
            request.output = value;
            has_output = true;
        } else if (argument == "--name") {
            request.product_name = value;
            has_name = true;
        } else if (argument == "--target") {
            request.target_directory = value;
            has_target = true;
        } else if (argument == "--recreate") {
            request.recreate_directory = value;
            request.has_recreate = true;
        } else if (argument == "--codepage") {
            // Replaces the default 1252. Since 0 is refused at once, the lookup after the loop
            // gets a page that has tables.
            request.code_page = code_page_option(value.c_str());
            if (!request.code_page)
                return usage_error(CODE_PAGE_CHOICES);
        } else if (argument == "--icon") {
            request.icon = value;
            // Refused because an empty icon in pack_request means that none was given, so the
            // option would be silently ignored. The same holds for --product-version and --stub.
            if (value.empty())
                return usage_error("--icon takes a file");
        } else if (argument == "--product-version") {
            request.product_version = value;
            if (value.empty())
                return usage_error("--product-version takes X.Y.Z.W");
        } else if (argument == "--company") {
            request.company = value;
            // The separate flag lets an empty company count as given, so it too needs
            // --product-version.
            request.has_company = true;
        } else if (argument == "--workers") {
            // 64: the most zstd takes in every build.
            request.workers = static_cast<unsigned>(number_option(value, 1, 64));
            // A typed 0 cannot be let through, as 0 workers stands for one per processor.
            if (!request.workers)
                return usage_error("--workers takes a number from 1 to 64");
        } else if (argument == "--compress-level") {
            // Level 0 likewise stands for the highest level, so the range starts at 1.
            request.level = number_option(value, 1, 22);
            if (!request.level)
                return usage_error("--compress-level takes a number from 1 to 22");
        } else {
            request.stub = value;
            if (value.empty())
                return usage_error("--stub takes a file");
        }
    }
    // Checked after the loop because options may come in any order. Only the output is also tested
    // for being empty.
    if (!has_output || request.output.empty() || !has_name || !has_target)
        return usage_error("-o OUT, --name NAME and --target '\\DIR' are required");
    if (request.register_product && request.product_version.empty())
        return usage_error("--register records the product's version: give --product-version too");
    if (request.has_company && request.product_version.empty())
        return usage_error("--company goes into the version information: give --product-version too");
    // Both numbers are nonzero exactly when their option was given, so they need no flags. When
    // both were given, the message names --workers.
    if ((request.workers || request.level) && !request.compress)
        return usage_error(std::string(request.workers ? "--workers" : "--compress-level") +
                           " compresses: give --compress too");
    // Before any name is converted or judged.
    set_name_code_page(find_code_page(request.code_page));
    return pack_installer(request);
}
