/*
 * Reads names character by character in one code page and builds each comparison and rule on that:
 * read_name_character gives a length and a folded key, the path walk cuts at separators, and
 * component_problem judges one piece. The code page is shared state in names_page; changing it
 * between calls would split and fold the same bytes differently. find_record_clashes expects names
 * that passed record_name_problem and finds clashes among them by sorting indices, not by
 * comparing every pair.
 */
#include "name_rules.h"

#include "archive_format.h"
#include "code_page.h"

#include <algorithm>
#include <cstring>

namespace {

// The code page of the system the names are for; Windows-1252 until set.
const code_page* names_page = nullptr;

const code_page* page()
{
    if (!names_page)
        names_page = find_code_page(1252);
    return names_page;
}

bool is_forbidden_in_names(unsigned char c)
{
    // ':' is refused before, as a drive letter or a stream; the separators
    // are separators.
    return c < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

bool is_dot_or_space(char c)
{
    return c == '.' || c == ' ';
}

// The devices' names, folded; a digit or superscript follows COM and LPT.
const char* const DEVICE_NAMES[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
const char* const NUMBERED_DEVICE_NAMES[] = {"com", "lpt"};

const char* component_problem(const path_component& component)
{
    if (component.length == 0)
        return "has an empty component (two separators in a row, or one at the end)";
    bool dots_and_spaces_only = true;
    size_t characters = 0;
    for (size_t at = 0; at < component.length; ++characters) {
        // The tests go character by character, so that a trail byte that looks like '|' or a dot
        // is not judged on its own.
        const name_character c = read_name_character(component.start + at, component.length - at);
        if (c.length == 0)
            return "holds a byte that begins a character of two bytes without its second byte";
        if (!is_defined_character(page(), component.start + at, c.length))
            return c.length == 1 ? "holds a byte that is no character in its code page"
                                 : "holds a pair of bytes that is no character in its code page";
        if (c.length == 1 && is_forbidden_in_names(static_cast<unsigned char>(component.start[at])))
            return "holds a character that Windows forbids in names (< > \" | ? * or a control character)";
        dots_and_spaces_only = dots_and_spaces_only && c.length == 1 && is_dot_or_space(component.start[at]);
        at += c.length;
    }
    // Comes before the test of the last byte, which would match as well, so that ".." gets the
    // more exact reason.
    if (dots_and_spaces_only)
        return "has a component of dots and spaces only (such as \".\" or \"..\")";
    if (is_dot_or_space(component.start[component.length - 1]))
        return "has a component ending in a dot or a space, which Windows drops";
    // Characters count here, not bytes: 200 characters of two bytes each fill 400 bytes and still
    // pass.
    if (characters > LONGEST_NAME_COMPONENT)
        return "has a component longer than the 255 characters Windows allows";
    if (is_device_name(component.start, component.length))
        return "has a name that Windows keeps for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$)";
    return nullptr;
}

// The next character of a name and its sort key: separators first, so that
// every name below a directory sorts right after the directory's own name;
// -1 at the end.
int64_t next_sort_key(const char*& name)
{
    if (!*name)
        return -1;
    if (is_path_separator(*name)) {
        ++name;
        // Characters get their key plus one, which leaves 0 to separators alone. So "a\b" sorts
        // before "a!b", although the byte '!' is smaller than '\'.
        return 0;
    }
    const name_character c = read_name_character(name, strlen(name));
    const size_t length = c.length ? c.length : 1;
    name += length;
    // A byte that begins no whole character stands for itself, so the walk moves on at each call.
    // In 64 bits, adding one to a 32-bit key cannot wrap into the -1 that marks the end.
    return c.length ? int64_t{c.folded} + 1 : int64_t{static_cast<unsigned char>(name[-1])} + 1;
}

// Negative, zero or positive as a sorts before, with or after b.
int compare_names(const char* a, const char* b)
{
    for (;;) {
        const int64_t left = next_sort_key(a);
        const int64_t right = next_sort_key(b);
        // Equal keys of -1 mean that both names ended together. When one ends first, its -1 is
        // below every other key, so "a" comes before "ab".
        if (left != right || left < 0)
            return left < right ? -1 : left > right ? 1 : 0;
    }
}

bool same_record_name(const char* a, const char* b)
{
    return compare_names(a, b) == 0;
}

// Whether name, followed by a separator, begins path.
bool is_directory_of(const char* name, const char* path)
{
    // A path that ends first gives -1, which matches no character of name, so the loop stops
    // there. With name "a\b" and path "a\bc" the loop runs through, but the 'c' left over is no
    // separator.
    while (*name)
        if (next_sort_key(name) != next_sort_key(path))
            return false;
    return is_path_separator(*path);
}

}  // namespace

size_t name_characters(const char* name)
{
    size_t characters = 0;
    for (size_t left = strlen(name); left > 0; ++characters) {
        const name_character c = read_name_character(name, left);
        // A byte that cannot be read as a character counts as one, so the loop ends for such names
        // too.
        const size_t length = c.length ? c.length : 1;
        name += length;
        left -= length;
    }
    return characters;
}

void set_name_code_page(const code_page* code_page)
{
    names_page = code_page;
}

const code_page* name_code_page()
{
    return page();
}

name_character read_name_character(const char* text, size_t left)
{
    if (left == 0)
        return name_character{0, 0};
    const size_t length = character_length(page(), text);
    // A character that would reach past left is reported like an incomplete one, so a caller
    // adding up lengths stays within its run.
    if (length == 0 || length > left)
        return name_character{0, 0};
    return name_character{length, folded_character(page(), text, length)};
}

bool same_folded_name(const char* a, size_t a_length, const char* b, size_t b_length)
{
    // Each side keeps its own position, so two characters with the same key match even if they
    // take different numbers of bytes.
    size_t i = 0;
    size_t j = 0;
    while (i < a_length && j < b_length) {
        const name_character left = read_name_character(a + i, a_length - i);
        const name_character right = read_name_character(b + j, b_length - j);
        // An unreadable character equals nothing, not even the same bytes on the other side.
        if (left.length == 0 || right.length == 0)
            return false;
        if (left.folded != right.folded)
            return false;
        i += left.length;
        j += right.length;
    }
    return i == a_length && j == b_length;
}

bool could_be_windows_name(const char* name)
{
    // An empty name passes, and so does a character undefined in the code page, which
    // component_problem would refuse.
    for (size_t left = strlen(name); *name;) {
        const name_character c = read_name_character(name, left);
        if (c.length == 0)
            return false;
        if (c.length == 1 &&
            (is_forbidden_in_names(static_cast<unsigned char>(*name)) || is_path_separator(*name) || *name == ':'))
            return false;
        name += c.length;
        left -= c.length;
    }
    return true;
}

bool is_device_name(const char* component, size_t length)
{
    // The name before the first dot, without the spaces before that dot.
    // (No second byte of a character is a dot or a space.)
    size_t base = 0;
    size_t characters = 0;
    while (base < length && component[base] != '.') {
        const name_character c = read_name_character(component + base, length - base);
        base += c.length ? c.length : 1;
        ++characters;
    }
    // For "nul .txt" the loop above stops at the dot with base 4; dropping the space leaves 3, the
    // length of "nul".
    while (base > 0 && component[base - 1] == ' ') {
        --base;
        --characters;
    }
    // Compares as many bytes as the device name has, whatever the component's length, so base has
    // to be checked before each call.
    const auto begins_with = [component](const char* name) {
        const size_t name_length = strlen(name);
        return same_folded_name(component, name_length, name, name_length);
    };
    for (const char* name : DEVICE_NAMES)
        if (base == strlen(name) && begins_with(name))
            return true;
    // COM and LPT with a digit, or a superscript one, two or three (which
    // may take two bytes).
    int digit = 0;
    const char* last = component + 3;
    // Means something only when base is above 3, which the condition below tests first; for a
    // shorter base the subtraction wraps.
    const size_t last_bytes = base - 3;
    for (const char* name : NUMBERED_DEVICE_NAMES)
        if (characters == 4 && base > 3 && begins_with(name) &&
            ((last_bytes == 1 && *last >= '0' && *last <= '9') ||
             is_superscript_digit(page(), last, last_bytes, &digit)))
            return true;
    return false;
}

path_walk walk_path(const char* path)
{
    // Skips one separator only: of two leading ones, the second ends an empty first component.
    return path_walk{is_path_separator(path[0]) ? path + 1 : path};
}

bool next_path_component(path_walk* walk, path_component* component)
{
    if (!walk->next)
        return false;
    // By character: a trail byte that looks like a separator is none.
    const char* end = walk->next;
    while (*end && !is_path_separator(*end)) {
        const size_t length = character_length(page(), end);
        end += length ? length : 1;
    }
    component->start = walk->next;
    component->length = static_cast<size_t>(end - walk->next);
    // After "a\" the rest is the terminating zero, not nullptr, so one more component, an empty
    // one, follows. An empty path gives one empty component in the same way.
    walk->next = *end ? end + 1 : nullptr;
    return true;
}

bool next_named_component(path_walk* walk, path_component* component)
{
    while (next_path_component(walk, component))
        if (component->length != 0 && !(component->length == 1 && component->start[0] == '.'))
            return true;
    return false;
}

bool lies_within(const char* path, const char* directory)
{
    if (is_path_separator(path[0]) != is_path_separator(directory[0]))
        return false;  // one is rooted, the other relative to the current directory
    path_walk in_path = walk_path(path);
    path_walk in_directory = walk_path(directory);
    path_component path_part{};
    path_component directory_part{};
    // Only directory's components have to be matched; path may go on. "\A\.\b\c" lies within
    // "\a\B", and every rooted path lies within "\", which has no named component. ".." is
    // compared as a name, not resolved.
    while (next_named_component(&in_directory, &directory_part)) {
        if (!next_named_component(&in_path, &path_part) ||
            !same_folded_name(path_part.start, path_part.length, directory_part.start, directory_part.length))
            return false;
    }
    return true;
}

bool is_safe_install_directory(const char* path)
{
    // A relative one would resolve against the current directory, wherever
    // the installer was started.
    if (path[0] != '\\')
        return false;
    if (strchr(path, ':') || name_characters(path) > LONGEST_PATH)
        return false;
    if (is_path_separator(path[0]) && is_path_separator(path[1]))
        return false;
    // Stays 0 for "\" and "\.", which both mean the drive's root.
    int named_components = 0;
    path_walk walk = walk_path(path);
    path_component component{};
    while (next_named_component(&walk, &component)) {
        if (component_problem(component))
            return false;
        ++named_components;
    }
    return named_components > 0;
}

const char* record_name_problem(const char* name)
{
    if (!name[0])
        return "is empty";
    // LONGEST_PATH is 260 less the 3 bytes of "D:" and its zero, so 257 characters pass and 258 do
    // not.
    if (name_characters(name) > LONGEST_PATH)
        return "is longer than the 260 characters Windows allows a path, with the drive and the terminating zero";
    if (strchr(name, ':'))
        return "carries a drive letter or a colon";
    if (is_path_separator(name[0]) && is_path_separator(name[1]))
        return "starts with two separators (a network or device path)";
    path_walk walk = walk_path(name);
    path_component component{};
    // This walk keeps empty components, so "a\\b" and "a\" are refused here, while
    // is_safe_install_directory passes over them.
    while (next_path_component(&walk, &component))
        if (const char* problem = component_problem(component))
            return problem;
    return nullptr;
}

void find_record_clashes(const char* const* names, uint32_t count, const char* target_directory,
                         const char* recreate_directory, uint32_t* order, record_clash_report report, void* context)
{
    for (uint32_t index = 0; index < count; ++index) {
        // The directory is the first argument: a record "\Games" clashes with the target
        // "\Games\Chess" because the target lies within it. A record that clashes with both
        // directories is reported for the target only.
        if (lies_within(target_directory, names[index])) {
            if (!report(CLASH_TARGET_DIRECTORY, index, index, context))
                return;
        } else if (recreate_directory && lies_within(recreate_directory, names[index])) {
            if (!report(CLASH_RECREATE_DIRECTORY, index, index, context))
                return;
        }
        order[index] = index;
    }
    // Equal names end up side by side, the first record first, and the names
    // below a directory right after it.
    const auto comes_first = [names](uint32_t a, uint32_t b) {
        const int order_of_names = compare_names(names[a], names[b]);
        // std::sort does not keep equal elements in order; the index decides, so that a run of
        // equal names starts with its earliest record.
        return order_of_names < 0 || (order_of_names == 0 && a < b);
    };
    // mkinstall writes its records in this order already: one pass sees it.
    if (!std::is_sorted(order, order + count, comes_first))
        std::sort(order, order + count, comes_first);
    for (uint32_t run = 0; run < count;) {
        const uint32_t first = order[run];
        uint32_t next = run + 1;
        // Every repeat is reported against the run's first: records 2, 5 and 9 with one name give
        // (5, 2) and (9, 2).
        for (; next < count && same_record_name(names[order[next]], names[first]); ++next)
            if (!report(CLASH_SAME_FILE, order[next], first, context))
                return;
        // Looking at one name after the run is enough, as names below a directory follow it
        // directly. With "a", "a\b" and "a\c", the record "a" is reported once, against "a\b".
        if (next < count && is_directory_of(names[first], names[order[next]]) &&
            !report(CLASH_DIRECTORY_OF_RECORD, first, order[next], context))
            return;
        run = next;
    }
}
