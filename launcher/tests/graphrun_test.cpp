// graphrun is run as a separate process from a working directory of its
// own, because the loader resolves lib/figlib.so against the working
// directory and the interesting failures end the process.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// With none, the test body does not even create lib, so the loader finds no file to open. The
// other variants are copied to lib/figlib.so for the case.
enum class figlib_variant { none, standin, reporting, without_graphrun };

// Rows fill these fields by position, so a new field has to go into each row at the same place.
// reported_result travels in the environment and affects the reporting library alone.
struct launch_case {
    const char* name;
    figlib_variant library;
    std::vector<std::string> argument_list;  // argv, program name included
    int reported_result;                     // what the reporting library returns
    std::string expected_stdout;
    int expected_status;
    std::vector<std::string> expected_stderr_parts;  // none: stderr stays empty
};

struct process_outcome {
    bool exited;
    int status;
    std::string standard_output;
    std::string standard_error;
};

// Null for none tells the caller to copy nothing. Without a default label, a compiler can warn
// about a variant that is not handled here.
const char* library_file(figlib_variant library)
{
    switch (library) {
    case figlib_variant::standin:
        return FIGLIB_STANDIN;
    case figlib_variant::reporting:
        return FIGLIB_REPORTING;
    case figlib_variant::without_graphrun:
        return FIGLIB_WITHOUT_GRAPHRUN;
    case figlib_variant::none:
        break;
    }
    return nullptr;
}

// Binary mode keeps the bytes as written, so output with a lone 0xE9 compares exactly. A file that
// cannot be opened reads as an empty string.
std::string read_whole_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkdtemp replaces the six X in place, so the pattern must be writable and becomes the result.
// Failure gives an empty path, which SetUp checks.
fs::path make_temporary_directory()
{
    std::string pattern = (fs::temp_directory_path() / "graphrun_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// Runs graphrun with exactly this argument list (possibly empty) and an
// environment of our own: an inherited LD_BIND_NOW or LD_LIBRARY_PATH would
// change the very binding under test. The environment is never empty, so a
// program reading past an empty argument list would pick up its first entry.
process_outcome run_graphrun(const fs::path& working_directory, const fs::path& capture_directory,
                             const std::vector<std::string>& argument_list, int reported_result)
{
    // The captures lie outside the working directory, which therefore holds lib or nothing when
    // graphrun starts.
    const fs::path out_path = capture_directory / "stdout";
    const fs::path err_path = capture_directory / "stderr";

    // The pointers refer to argument_list's own strings, which must stay unchanged until execve.
    // An empty list leaves just the closing null, which produces the empty argument list.
    std::vector<char*> argv;
    for (const std::string& argument : argument_list)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // A named string, because envp points into its buffer; it is built before fork so that the
    // child need not allocate.
    std::string result_setting = "FIGLIB_REPORTING_RESULT=" + std::to_string(reported_result);
    char* envp[] = {result_setting.data(), nullptr};

    pid_t child = fork();
    // The child leaves by _exit, so output that the test program had buffered before fork is not
    // written twice and its exit handlers do not run.
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 200 stands for a failed setup and 201 for a failed execve. No row expects either,
        // so both surface as a mismatch.
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            chdir(working_directory.c_str()) != 0)
            _exit(200);
        // This runs after chdir, so a relative GRAPHRUN_PROGRAM would be looked up from the case's
        // working directory.
        execve(GRAPHRUN_PROGRAM, argv.data(), envp);
        _exit(201);
    }

    // Returned unchanged when fork or waitpid fails; the test body then stops because exited is
    // false.
    process_outcome outcome{false, -1, {}, {}};
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child)
        return outcome;
    // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal gets -1.
    // The captures are read after the wait, when the child has finished writing.
    outcome.exited = WIFEXITED(wait_status);
    outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
    outcome.standard_output = read_whole_file(out_path);
    outcome.standard_error = read_whole_file(err_path);
    return outcome;
}

// The framework constructs a new fixture for each row, so a library copied for one case cannot be
// found by another.
class launch : public ::testing::TestWithParam<launch_case> {
protected:
    void SetUp() override
    {
        root = make_temporary_directory();
        // A fatal failure here skips the test body, but TearDown still runs and so has to cope
        // with an empty root.
        ASSERT_FALSE(root.empty());
        working_directory = root / "work";
        capture_directory = root / "capture";
        fs::create_directories(working_directory);
        fs::create_directories(capture_directory);
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!root.empty())
            fs::remove_all(root, ignored);
    }

    fs::path root;
    fs::path working_directory;
    fs::path capture_directory;
};

TEST_P(launch, run)
{
    const launch_case& c = GetParam();
    // graphrun asks for lib/figlib.so; a name with a slash is opened relative to the current
    // directory and not searched for, so the copy must sit exactly here.
    if (const char* library = library_file(c.library)) {
        fs::create_directories(working_directory / "lib");
        fs::copy_file(library, working_directory / "lib" / "figlib.so");
    }

    process_outcome outcome = run_graphrun(working_directory, capture_directory, c.argument_list, c.reported_result);

    ASSERT_TRUE(outcome.exited) << "graphrun did not exit normally";
    EXPECT_EQ(outcome.status, c.expected_status);
    EXPECT_EQ(outcome.standard_output, c.expected_stdout);
    if (c.expected_stderr_parts.empty()) {
        EXPECT_EQ(outcome.standard_error, "");
    }
    for (const std::string& part : c.expected_stderr_parts) {
        EXPECT_NE(outcome.standard_error.find(part), std::string::npos)
            << "stderr lacks \"" << part << "\": " << outcome.standard_error;
    }
}

// The loader's failures end the process with status 127 and its own message.
const int LOADER_FAILURE_STATUS = 127;

// The 259 row expects 3 because an exit status keeps only the low eight bits: 259 - 256 = 3.
const launch_case launch_cases[] = {
    {"two_arguments_pass_the_first",
     figlib_variant::reporting,
     {"graphrun", "alpha", "beta"},
     0,
     "GRAPHRUN(\"alpha\")\n",
     0,
     {}},
    {"empty_argument_is_not_null", figlib_variant::reporting, {"graphrun", ""}, 0, "GRAPHRUN(\"\")\n", 0, {}},
    {"argument_passed_unchanged",
     figlib_variant::reporting,
     {"graphrun", " two  words\t\xe9 "},
     0,
     "GRAPHRUN(\" two  words\t\xe9 \")\n",
     0,
     {}},
    {"no_argument_passes_null", figlib_variant::reporting, {"graphrun"}, 0, "GRAPHRUN(NULL)\n", 0, {}},
    // Linux 5.18 and later hand such a program an empty name instead (argc 1);
    // older kernels give argc 0, where argv[1] would be the environment.
    {"empty_argument_list_passes_null", figlib_variant::reporting, {}, 0, "GRAPHRUN(NULL)\n", 0, {}},
    {"result_3_gives_status_3", figlib_variant::reporting, {"graphrun", "plot"}, 3, "GRAPHRUN(\"plot\")\n", 3, {}},
    {"result_259_gives_status_3", figlib_variant::reporting, {"graphrun", "plot"}, 259, "GRAPHRUN(\"plot\")\n", 3, {}},
    {"standin_library_runs_silently", figlib_variant::standin, {"graphrun", "plot"}, 0, "", 0, {}},
    {"missing_library_stops_before_start",
     figlib_variant::none,
     {"graphrun", "plot"},
     0,
     "",
     LOADER_FAILURE_STATUS,
     {"error while loading shared libraries: lib/figlib.so: cannot open shared object file"}},
    // The constructor's line proves loading and relocation went through, so
    // the failure can only come from the lazy binding at the call in main.
    {"missing_symbol_stops_at_the_call",
     figlib_variant::without_graphrun,
     {"graphrun", "plot"},
     0,
     "figlib loaded\n",
     LOADER_FAILURE_STATUS,
     {"symbol lookup error", "undefined symbol: GRAPHRUN"}},
};

INSTANTIATE_TEST_SUITE_P(cases, launch, ::testing::ValuesIn(launch_cases),
                         [](const ::testing::TestParamInfo<launch_case>& info) {
                             // The name becomes part of the test's name, so rows need unique names
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// readelf's output for one option, line by line.
std::vector<std::string> readelf_lines(const std::string& option)
{
    std::vector<std::string> lines;
    // LC_ALL=C keeps the output untranslated and -W keeps long entries on one line; the tests
    // below match words and columns in it.
    std::string command =
        std::string("LC_ALL=C ") + READELF_PROGRAM + " -W " + option + " " + GRAPHRUN_PROGRAM + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    std::string line;
    // An int, so that EOF stays distinct from the byte 0xFF. Text after the last newline is
    // dropped.
    int character;
    while ((character = fgetc(pipe)) != EOF) {
        if (character == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(character));
        }
    }
    pclose(pipe);
    return lines;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

TEST(binding, needs_lib_figlib_so_then_the_c_library_only)
{
    std::vector<std::string> needed;
    // The text between the brackets is kept: a line ending in [libc.so.6] gives libc.so.6.
    // Comparing whole vectors also fixes the order and rules out a third library.
    for (const std::string& line : readelf_lines("--dynamic"))
        if (contains(line, "(NEEDED)"))
            needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
    EXPECT_EQ(needed, (std::vector<std::string>{"lib/figlib.so", "libc.so.6"}));
}

TEST(binding, has_no_run_path)
{
    std::vector<std::string> dynamic = readelf_lines("--dynamic");
    // With no lines at all, the loop below would pass without having checked anything.
    ASSERT_FALSE(dynamic.empty());
    for (const std::string& line : dynamic) {
        EXPECT_FALSE(contains(line, "(RPATH)")) << line;
        EXPECT_FALSE(contains(line, "(RUNPATH)")) << line;
    }
}

// The missing_symbol case rests on this: with immediate binding the loader would fail on GRAPHRUN
// before running the constructor, and its line would not appear.
TEST(binding, binds_lazily)
{
    std::vector<std::string> dynamic = readelf_lines("--dynamic");
    ASSERT_FALSE(dynamic.empty());
    for (const std::string& line : dynamic) {
        EXPECT_FALSE(contains(line, "(BIND_NOW)")) << line;
        if (contains(line, "(FLAGS)") || contains(line, "(FLAGS_1)")) {
            for (const std::string& word : words_of(line))
                EXPECT_NE(word, "NOW") << line;
        }
    }
}

// Expecting exactly one entry also rules out a second, non-PLT reference to GRAPHRUN, which the
// loader would resolve at load time even under lazy binding.
TEST(binding, reaches_graphrun_through_a_plt_slot)
{
    std::vector<std::string> relocation_types;
    for (const std::string& line : readelf_lines("--relocs")) {
        std::vector<std::string> words = words_of(line);
        // offset, info, type, value, name, +, addend
        if (words.size() >= 5 && words[4].rfind("GRAPHRUN", 0) == 0)
            relocation_types.push_back(words[2]);
    }
    EXPECT_EQ(relocation_types, (std::vector<std::string>{"R_X86_64_JUMP_SLOT"}));
}

TEST(binding, graphrun_is_an_unversioned_undefined_function)
{
    std::vector<std::vector<std::string>> graphrun_symbols;
    for (const std::string& line : readelf_lines("--dyn-syms")) {
        // The prefix match lets a name with a version suffix through, so that the checks below can
        // report it.
        std::vector<std::string> words = words_of(line);
        // number, value, size, type, bind, visibility, index, name
        if (words.size() >= 8 && words[7].rfind("GRAPHRUN", 0) == 0)
            graphrun_symbols.push_back(words);
    }
    ASSERT_EQ(graphrun_symbols.size(), 1u);
    const std::vector<std::string>& symbol = graphrun_symbols[0];
    EXPECT_EQ(symbol[7], "GRAPHRUN") << "a version suffix would tie graphrun to one figlib build";
    // A ninth word would be version information printed apart from the name.
    EXPECT_EQ(symbol.size(), 8u);
    EXPECT_EQ(symbol[3], "FUNC");
    EXPECT_EQ(symbol[4], "GLOBAL");
    EXPECT_EQ(symbol[6], "UND");
}

}  // namespace
