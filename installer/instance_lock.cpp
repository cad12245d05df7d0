/*
 * Reduces each directory the run empties to a fixed-length lock name and asks the platform for
 * that lock. Only a busy lock refuses the run, with an exit code and a notice. Distinct
 * directories whose keys collided would share a lock.
 */
#include "instance_lock.h"

#include "format_text.h"
#include "name_rules.h"
#include "platform.h"
#include "prompts.h"
#include "state.h"
#include "texts.h"

namespace {

// 64-bit FNV-1a over the directory's named components, each character by
// its folded form: the same key for every spelling Windows takes for it.
uint64_t folded_directory_key(const char* directory)
{
    uint64_t key = 14695981039346656037ull;
    const auto mix = [&key](uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            key ^= (value >> shift) & 0xFF;
            key *= 1099511628211ull;
        }
    };
    path_walk walk = walk_path(directory);
    path_component component{};
    while (next_named_component(&walk, &component)) {
        // The separator goes in before each component, so that \ab\c and \a\bc feed different
        // bytes to the key.
        mix('\\');
        for (size_t offset = 0; offset < component.length;) {
            const name_character character = read_name_character(component.start + offset, component.length - offset);
            mix(character.folded);
            // A character of length 0 still advances one byte, or the loop would never end.
            offset += character.length ? character.length : 1;
        }
    }
    return key;
}

bool lock_directory(const char* directory)
{
    // 17 characters of prefix, 16 hex digits and the terminator take 34 bytes.
    char name[64];
    format_text(name, sizeof name, "ProductInstaller.%016llx",
                static_cast<unsigned long long>(folded_directory_key(directory)));
    switch (platform_lock_instance(name)) {
    case INSTANCE_LOCKED:
        return true;
    case INSTANCE_NO_LOCK:
        log_line("no lock could be made for %s; going on without it", directory);
        return true;
    case INSTANCE_BUSY:
        break;
    }
    return false;
}

}  // namespace

bool hold_installation_lock()
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    // When the second directory is busy, the first one's lock is not given back here: it lasts
    // until the process ends.
    if (lock_directory(header.target_directory) &&
        (!has_recreate_directory(header.recreate_flag) || lock_directory(header.recreate_directory)))
        return true;
    set_exit_code(EXIT_ANOTHER_RUNNING);
    format_text(state.message_text, sizeof state.message_text, ANOTHER_INSTALLATION_FORMAT, header.product_name);
    prompt_user(state.message_text, state.window_caption, PROMPT_ERROR_NOTICE);
    return false;
}
