/*
 * Splits a command line into arguments, reads each as a switch and reports the first one refused.
 * parse_command_line drives it: next_argument unquotes one argument into a static buffer,
 * read_switch applies it to the options, and the rules that concern several switches are checked
 * once the whole line is read. Reading goes on after a refusal, so that the mode and the log path
 * are known even for an invalid line. The comparison with the exact line comes last and reuses the
 * same buffers.
 */
#include "command_line.h"

#include "code_page.h"
#include "format_text.h"

#include <cstring>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Bytes the character at text takes: a lead byte takes the byte after it
// along, as the C runtime does, unless the line ends there.
size_t character_bytes(const code_page* page, const char* text)
{
    if (!page || !is_double_byte(page))
        return 1;
    // A lead byte right before the terminator counts as one byte; counting two would carry the
    // caller past the end of the line.
    return character_length(page, text) != 1 && text[1] ? 2 : 1;
}

// used stays below size, which leaves room for the terminator; once fits is false it stays so.
struct argument_output {
    char* buffer;
    size_t size;
    size_t used;
    bool fits;
};

void put(argument_output& output, char c)
{
    if (output.used + 1 < output.size)
        output.buffer[output.used++] = c;
    else
        output.fits = false;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// name need not end at length, as a value may follow it. known must be in lower case, because name
// alone is folded.
bool same_ascii_name(const char* name, size_t length, const char* known)
{
    if (strlen(known) != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (ascii_lower(name[i]) != known[i])
            return false;
    return true;
}

enum switch_kind {
    SWITCH_QUIET,
    SWITCH_PASSIVE,
    SWITCH_DRIVE,
    SWITCH_LOG,
    SWITCH_RETRY,
    SWITCH_NORESTART,
    SWITCH_UNINSTALL,
    SWITCH_USAGE
};

struct switch_name {
    const char* name;
    switch_kind kind;
    bool takes_value;
};

// Two names may share a kind: /quiet /s is therefore refused as given twice.
const switch_name SWITCHES[] = {
    {"quiet", SWITCH_QUIET, false},
    {"s", SWITCH_QUIET, false},
    {"passive", SWITCH_PASSIVE, false},
    {"drive", SWITCH_DRIVE, true},
    {"log", SWITCH_LOG, true},
    {"retry", SWITCH_RETRY, true},
    {"norestart", SWITCH_NORESTART, false},
    {"uninstall", SWITCH_UNINSTALL, false},
    {"?", SWITCH_USAGE, false},
};
// Sizes the seen array, so SWITCH_USAGE has to remain the last kind.
const int SWITCH_KINDS = SWITCH_USAGE + 1;

const char* drive_value(const char* value, char* drive)
{
    // An empty value gives the letter 0 and is refused before value[1] is looked at.
    const char letter = static_cast<char>(value[0] >= 'a' && value[0] <= 'z' ? value[0] - 'a' + 'A' : value[0]);
    if (letter < 'A' || letter > 'Z' || !(value[1] == '\0' || (value[1] == ':' && value[2] == '\0')))
        return "a drive is one letter, as X or X:";
    *drive = letter;
    return nullptr;
}

const char* retry_value(const char* value, int* seconds)
{
    int total = 0;
    for (const char* digit = value; *digit; ++digit) {
        // Testing total before it grows keeps it from overflowing: it is at most 3600 here, so at
        // most 36009 after the next digit. 36000 passes the loop and is refused below it.
        if (*digit < '0' || *digit > '9' || total > LONGEST_RETRY_SECONDS)
            return "it takes 0 to 3600 seconds";
        total = total * 10 + (*digit - '0');
    }
    if (!value[0] || total > LONGEST_RETRY_SECONDS)
        return "it takes 0 to 3600 seconds";
    *seconds = total;
    return nullptr;
}

// One switch into options; its reason when it is refused.
const char* read_switch(const char* argument, command_line_options* options, bool seen[SWITCH_KINDS])
{
    if (argument[0] != '/')
        return "only switches beginning with / are taken";
    const char* name = argument + 1;
    // The name ends at the first : or =, and later ones belong to the value: /log:C:\a=b names the
    // file C:\a=b. /log has a null value, /log: an empty one.
    const size_t name_length = strcspn(name, ":=");
    const char* value = name[name_length] ? name + name_length + 1 : nullptr;
    const switch_name* known = nullptr;
    for (const switch_name& candidate : SWITCHES)
        if (same_ascii_name(name, name_length, candidate.name))
            known = &candidate;
    if (!known)
        return "unknown switch";
    // A mode switch counts even when it is refused: the run stays unattended.
    if (known->kind == SWITCH_QUIET)
        options->mode = RUN_QUIET;
    // Quiet wins in either order; parse_command_line refuses the pair afterwards.
    if (known->kind == SWITCH_PASSIVE && options->mode != RUN_QUIET)
        options->mode = RUN_PASSIVE;
    if (seen[known->kind])
        return "given twice";
    seen[known->kind] = true;
    // Past this check value is not null for the kinds that take one, so the cases below may read
    // it.
    if (known->takes_value != (value != nullptr))
        return known->takes_value ? "it needs a value after : or =" : "it takes no value";
    switch (known->kind) {
    case SWITCH_DRIVE:
        return drive_value(value, &options->drive);
    case SWITCH_LOG:
        if (!value[0])
            return "it needs a file name";
        if (!format_text(options->log_path, sizeof options->log_path, "%s", value)) {
            options->log_path[0] = '\0';
            return "the file name is too long";
        }
        return nullptr;
    case SWITCH_RETRY:
        return retry_value(value, &options->retry_seconds);
    case SWITCH_NORESTART:
        options->no_restart = true;
        return nullptr;
    case SWITCH_UNINSTALL:
        options->uninstall = true;
        return nullptr;
    case SWITCH_USAGE:
        options->usage = true;
        return nullptr;
    default:
        return nullptr;
    }
}

// The arguments of both forms of the line must be the same, byte for byte.
bool same_arguments(const char* line, const char* exact_line, const code_page* page, char* argument, char* exact,
                    char* fault, size_t fault_size)
{
    argument_cursor cursor = skip_program_name(line, page);
    argument_cursor exact_cursor = skip_program_name(exact_line, page);
    for (;;) {
        bool fits = true, exact_fits = true;
        const bool more = next_argument(&cursor, argument, ARGUMENT_SIZE, &fits);
        const bool exact_more = next_argument(&exact_cursor, exact, ARGUMENT_SIZE, &exact_fits);
        if (!more && !exact_more)
            return true;
        // The first test must come first: next_argument leaves its buffer alone when it finds
        // nothing, so the text there would be the previous argument's.
        if (more != exact_more || strcmp(argument, exact) != 0) {
            format_text(fault, fault_size, "%s", more ? argument : exact);
            return false;
        }
    }
}

}  // namespace

argument_cursor skip_program_name(const char* line, const code_page* page)
{
    const char* p = line;
    if (*p == '"') {
        ++p;
        while (*p && *p != '"')
            p += character_bytes(page, p);
        if (*p == '"')
            ++p;
    } else {
        while (*p && !is_blank(*p))
            p += character_bytes(page, p);
    }
    return argument_cursor{p, page};
}

// When no argument is left, buffer and *fits stay untouched. A pair of quotes alone is an argument
// too, an empty one.
bool next_argument(argument_cursor* cursor, char* buffer, size_t size, bool* fits)
{
    const char* p = cursor->next;
    while (is_blank(*p))
        ++p;
    if (!*p) {
        cursor->next = p;
        return false;
    }
    argument_output output{buffer, size, 0, true};
    bool quoted = false;
    // Blanks within quotes belong to the argument, and a quote left open runs to the end of the
    // line.
    while (*p && (quoted || !is_blank(*p))) {
        if (*p == '\\') {
            size_t backslashes = 0;
            while (p[backslashes] == '\\')
                ++backslashes;
            if (p[backslashes] == '"') {
                // Three backslashes and a quote give one backslash and a literal quote; two and a
                // quote give one backslash, and the quote opens or closes a quoted part.
                for (size_t i = 0; i < backslashes / 2; ++i)
                    put(output, '\\');
                if (backslashes % 2) {
                    put(output, '"');
                    p += backslashes + 1;
                } else {
                    p += backslashes;  // the quote is read next
                }
            } else {
                for (size_t i = 0; i < backslashes; ++i)
                    put(output, '\\');
                p += backslashes;
            }
        } else if (*p == '"') {
            if (quoted && p[1] == '"') {
                put(output, '"');
                p += 2;
            } else {
                quoted = !quoted;
                ++p;
            }
        } else {
            // Both bytes are taken together, so that a second byte equal to a backslash is not
            // read as an escape.
            const size_t bytes = character_bytes(cursor->page, p);
            for (size_t i = 0; i < bytes; ++i)
                put(output, p[i]);
            p += bytes;
        }
    }
    if (size)
        buffer[output.used] = '\0';
    cursor->next = p;
    *fits = output.fits;
    return true;
}

bool parse_command_line(const char* line, const char* exact_line, const code_page* page, command_line_options* options,
                        char* fault, size_t fault_size, const char** reason)
{
    *options = command_line_options{};
    fault[0] = '\0';
    *reason = nullptr;
    // Large for a frame: the longest command line Windows passes.
    static char argument[ARGUMENT_SIZE];
    // Being static, the two buffers allow one parse at a time.
    static char exact[ARGUMENT_SIZE];
    bool seen[SWITCH_KINDS] = {};
    argument_cursor cursor = skip_program_name(line, page);
    bool fits = true;
    while (next_argument(&cursor, argument, sizeof argument, &fits)) {
        // An argument that was cut is not read at all, as its beginning could pass for a valid
        // switch.
        const char* refused = fits ? read_switch(argument, options, seen) : "it is too long";
        if (refused && !*reason) {
            format_text(fault, fault_size, "%s", argument);
            *reason = refused;
        }
    }
    if (*reason)
        return false;
    // These rules wait for the whole line because switches come in any order: /drive:X /quiet is
    // as good as /quiet /drive:X.
    if (seen[SWITCH_QUIET] && seen[SWITCH_PASSIVE])
        *reason = "/quiet and /passive exclude each other";
    else if ((seen[SWITCH_DRIVE] || seen[SWITCH_RETRY]) && options->mode == RUN_INTERACTIVE && !options->uninstall)
        *reason = "/drive: and /retry: need /quiet or /passive";
    else if (exact_line && !same_arguments(line, exact_line, page, argument, exact, fault, fault_size))
        *reason = "it holds a character that Windows replaced by a lookalike";
    // A clash between switches has no single argument at fault, so everything after the program's
    // name is reported.
    if (*reason && !fault[0]) {
        const char* rest = skip_program_name(line, page).next;
        while (is_blank(*rest))
            ++rest;
        format_text(fault, fault_size, "%s", rest);
    }
    return !*reason;
}
