#include "name_rules.h"

#include "archive_format.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char fold(unsigned c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 0x20);
    if (c == 0x8A || c == 0x8C || c == 0x8E)  // S caron, OE, Z caron
        return static_cast<unsigned char>(c + 0x10);
    if (c == 0x9F)  // Y with diaeresis
        return 0xFF;
    return static_cast<unsigned char>(c);
}

// The fold of every byte, looked up rather than worked out: sorting the
// names compares many bytes.
struct folded_byte_table {
    unsigned char byte[256];
};

constexpr folded_byte_table make_folded_byte_table()
{
    folded_byte_table table{};
    for (unsigned c = 0; c < 256; ++c)
        table.byte[c] = fold(c);
    return table;
}

constexpr folded_byte_table FOLDED_BYTES = make_folded_byte_table();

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

bool is_device_number(unsigned char c)
{
    return (c >= '0' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3;  // 1, 2 and 3 raised
}

const char* component_problem(const path_component& component)
{
    if (component.length == 0)
        return "has an empty component (two separators in a row, or one at the end)";
    bool dots_and_spaces_only = true;
    for (size_t i = 0; i < component.length; ++i) {
        if (is_forbidden_in_names(static_cast<unsigned char>(component.start[i])))
            return "holds a character that Windows forbids in names (< > \" | ? * or a control character)";
        dots_and_spaces_only = dots_and_spaces_only && is_dot_or_space(component.start[i]);
    }
    if (dots_and_spaces_only)
        return "has a component of dots and spaces only (such as \".\" or \"..\")";
    if (is_dot_or_space(component.start[component.length - 1]))
        return "has a component ending in a dot or a space, which Windows drops";
    if (component.length > LONGEST_NAME_COMPONENT)
        return "has a component longer than the 255 characters Windows allows";
    if (is_device_name(component.start, component.length))
        return "has a name that Windows keeps for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$)";
    return nullptr;
}

// Sort key of a name's byte: separators first, so that every name below a
// directory sorts right after the directory's own name.
inline int sort_key(char c)
{
    return is_path_separator(c) ? 0 : FOLDED_BYTES.byte[static_cast<unsigned char>(c)] + 1;
}

// Negative, zero or positive as a sorts before, with or after b.
int compare_names(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const int left = *a ? sort_key(*a) : -1;
        const int right = *b ? sort_key(*b) : -1;
        if (left != right || left < 0)
            return left - right;
    }
}

bool same_record_name(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (sort_key(*a) != sort_key(*b))
            return false;
    return !*a && !*b;
}

// Whether name, followed by a separator, begins path.
bool is_directory_of(const char* name, const char* path)
{
    for (; *name; ++name, ++path)
        if (!*path || sort_key(*name) != sort_key(*path))
            return false;
    return is_path_separator(*path);
}

}  // namespace

unsigned char folded_name_byte(unsigned char c)
{
    return FOLDED_BYTES.byte[c];
}

bool same_folded_name(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (folded_name_byte(static_cast<unsigned char>(a[i])) != folded_name_byte(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool could_be_windows_name(const char* name)
{
    for (const char* c = name; *c; ++c)
        if (is_forbidden_in_names(static_cast<unsigned char>(*c)) || is_path_separator(*c) || *c == ':')
            return false;
    return true;
}

bool is_device_name(const char* component, size_t length)
{
    size_t base = 0;
    while (base < length && component[base] != '.')
        ++base;
    while (base > 0 && component[base - 1] == ' ')
        --base;
    const auto is_named = [component, base](const char* name, size_t name_length) {
        return base >= name_length && same_folded_name(component, name, name_length);
    };
    for (const char* name : DEVICE_NAMES)
        if (base == strlen(name) && is_named(name, base))
            return true;
    for (const char* name : NUMBERED_DEVICE_NAMES)
        if (base == 4 && is_named(name, 3) && is_device_number(static_cast<unsigned char>(component[3])))
            return true;
    return false;
}

path_walk walk_path(const char* path)
{
    return path_walk{is_path_separator(path[0]) ? path + 1 : path};
}

bool next_path_component(path_walk* walk, path_component* component)
{
    if (!walk->next)
        return false;
    const char* end = walk->next;
    while (*end && !is_path_separator(*end))
        ++end;
    component->start = walk->next;
    component->length = static_cast<size_t>(end - walk->next);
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
    while (next_named_component(&in_directory, &directory_part)) {
        if (!next_named_component(&in_path, &path_part) || path_part.length != directory_part.length ||
            !same_folded_name(path_part.start, directory_part.start, path_part.length))
            return false;
    }
    return true;
}

bool is_safe_install_directory(const char* path)
{
    if (strchr(path, ':') || strlen(path) > LONGEST_PATH)
        return false;
    if (is_path_separator(path[0]) && is_path_separator(path[1]))
        return false;
    int named_components = 0;
    path_walk walk = walk_path(path);
    path_component component{};
    while (next_named_component(&walk, &component)) {
        if (is_dot_or_space(component.start[component.length - 1]) || component_problem(component))
            return false;
        ++named_components;
    }
    return named_components > 0;
}

const char* record_name_problem(const char* name)
{
    if (!name[0])
        return "is empty";
    if (strlen(name) > LONGEST_PATH)
        return "is longer than the 260 bytes Windows allows a path, with the drive and the terminating zero";
    if (strchr(name, ':'))
        return "carries a drive letter or a colon";
    if (is_path_separator(name[0]) && is_path_separator(name[1]))
        return "starts with two separators (a network or device path)";
    path_walk walk = walk_path(name);
    path_component component{};
    while (next_path_component(&walk, &component))
        if (const char* problem = component_problem(component))
            return problem;
    return nullptr;
}

void find_record_clashes(const char* const* names, uint32_t count, const char* target_directory,
                         const char* recreate_directory, uint32_t* order, record_clash_report report, void* context)
{
    for (uint32_t index = 0; index < count; ++index) {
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
        return order_of_names < 0 || (order_of_names == 0 && a < b);
    };
    // mkinstall writes its records in this order already: one pass sees it.
    if (!std::is_sorted(order, order + count, comes_first))
        std::sort(order, order + count, comes_first);
    for (uint32_t run = 0; run < count;) {
        const uint32_t first = order[run];
        uint32_t next = run + 1;
        for (; next < count && same_record_name(names[order[next]], names[first]); ++next)
            if (!report(CLASH_SAME_FILE, order[next], first, context))
                return;
        if (next < count && is_directory_of(names[first], names[order[next]]) &&
            !report(CLASH_DIRECTORY_OF_RECORD, first, order[next], context))
            return;
        run = next;
    }
}
