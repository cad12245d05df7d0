// mkinstall: makes installers from directories, and lists, verifies and
// unpacks them. See USAGE and docs/FORMAT.md.
#include "mkinstall.h"

#include <cstdio>
#include <cstring>

namespace {

const char USAGE[] =
    "Usage: mkinstall -o OUT --name NAME --target '\\DIR' [--recreate '\\DIR'] [--stub STUB] SRC[=\\DEST]...\n"
    "  or:  mkinstall --list INSTALLER\n"
    "  or:  mkinstall --verify INSTALLER\n"
    "  or:  mkinstall --extract INSTALLER DIR\n"
    "  or:  mkinstall --help | --version\n"
    "\n"
    "Makes an installer: the stub program, then an archive of every regular file\n"
    "below each SRC directory, stored under \\DEST (default: the target directory)\n"
    "with backslash separators, in sorted order, then the trailer. NAME is the\n"
    "product's name; --target is the directory the installer empties and installs\n"
    "into, --recreate a second directory it announces. Names are converted from\n"
    "UTF-8 to Windows-1252. OUT is written whole or not at all.\n"
    "\n"
    "  --stub STUB  the installer program to put in front (default: install.exe\n"
    "               beside mkinstall, or else, as installed,\n"
    "               " MKINSTALL_INSTALLED_STUB
    " from mkinstall's directory,\n"
    "               or else the win32 build's ../../win32/install.exe)\n"
    "\n"
    "Symbolic links to files are packed as the files they point to; links to\n"
    "directories or to nothing, empty directories and special files are not\n"
    "packed, each with a warning. Any broken rule of the format stops the run\n"
    "before anything is written, with a message naming the file.\n"
    "\n"
    "  --list     the product name, the directories and every file with its size\n"
    "  --verify   the installer's own checks and a read of every record: exit 0\n"
    "             when the installer accepts the file, 1 with the reason when not\n"
    "  --extract  every file below DIR (a new or empty directory), drive-relative\n"
    "             names mapped below it, Windows-1252 names converted to UTF-8\n"
    "  --help     this text\n"
    "  --version  the version of mkinstall\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

int usage_error(const std::string& message)
{
    fprintf(stderr, "mkinstall: %s\n(mkinstall --help shows the usage)\n", message.c_str());
    return EXIT_USAGE;
}

bool is_option(const char* argument)
{
    return argument[0] == '-' && argument[1] != '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage_error("nothing to do");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    if (command == "--version") {
        printf("mkinstall %s\n", TOOLKIT_VERSION);
        return EXIT_DONE;
    }
    if (command == "--list" || command == "--verify") {
        if (argc != 3)
            return usage_error(command + " takes one INSTALLER");
        return command == "--list" ? list_installer(argv[2]) : verify_installer(argv[2]);
    }
    if (command == "--extract") {
        if (argc != 4)
            return usage_error("--extract takes INSTALLER and DIR");
        return extract_installer(argv[2], argv[3]);
    }

    pack_request request;
    bool has_output = false, has_name = false, has_target = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (options_done || !is_option(argv[i])) {
            request.sources.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_done = true;
            continue;
        }
        const bool takes_value = argument == "-o" || argument == "--name" || argument == "--target" ||
                                 argument == "--recreate" || argument == "--stub";
        if (!takes_value)
            return usage_error(argument == "--list" || argument == "--verify" || argument == "--extract"
                                   ? argument + " comes first and alone"
                                   : "unknown option " + argument);
        if (i + 1 >= argc)
            return usage_error("missing value after " + argument);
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
        } else {
            request.stub = value;
            if (value.empty())
                return usage_error("--stub takes a file");
        }
    }
    if (!has_output || request.output.empty() || !has_name || !has_target)
        return usage_error("-o OUT, --name NAME and --target '\\DIR' are required");
    return pack_installer(request);
}
