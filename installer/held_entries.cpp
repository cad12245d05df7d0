#include "held_entries.h"

#include "format_text.h"
#include "platform.h"
#include "removal_list.h"
#include "state.h"
#include "texts.h"
#include "prompts.h"

namespace {

// Held entries named in the log on a round: a whole tree held (the product
// running from a share, say) is told by its count past these.
const int LOGGED_HELD_ENTRIES = 20;

struct held_round {
    int held = 0;
    uint32_t first_number = 0;
    removal_entry first = {};
};

void log_held_entry(const removal_entry& entry)
{
    char holder[256];
    if (platform_entry_holder(entry.exact_path, holder, sizeof holder)) {
        // Another program's own name: no line feed or control in it may
        // forge a line of the log.
        for (char* c = holder; *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
                *c = '?';
        log_line("in use: %c:%s, by %s", installer_state.drive_letter, entry.path, holder);
    } else {
        log_line("in use: %c:%s", installer_state.drive_letter, entry.path);
    }
}

// One look at every entry. False when one is no longer the one listed: the
// notice is in message_text.
bool look_at_every_entry(held_round& round, bool logged)
{
    installer_state_record& state = installer_state;
    uint32_t offset = 0;
    for (int32_t number = 0; number < state.entry_count; ++number) {
        const removal_entry entry = read_removal_entry(state.list_buffer, offset);
        offset += entry.size;
        if (entry.marker != ENTRY_FILE && entry.marker != ENTRY_DIRECTORY)
            continue;
        switch (platform_hold_entry(static_cast<uint32_t>(number), entry.exact_path, &entry.identity,
                                    entry.marker == ENTRY_DIRECTORY)) {
        case REMOVAL_DONE:
            break;
        case REMOVAL_ENTRY_CHANGED:
            format_text(state.message_text, sizeof state.message_text, ENTRY_CHANGED_FORMAT, state.drive_letter,
                        entry.path);
            return false;
        case REMOVAL_FAILED:
            if (round.held == 0) {
                round.first_number = static_cast<uint32_t>(number);
                round.first = entry;
            }
            if (logged && round.held < LOGGED_HELD_ENTRIES)
                log_held_entry(entry);
            ++round.held;
            break;
        }
    }
    if (logged && round.held > LOGGED_HELD_ENTRIES)
        log_line("in use: %d more entries", round.held - LOGGED_HELD_ENTRIES);
    return true;
}

}  // namespace

bool no_entry_held()
{
    installer_state_record& state = installer_state;
    for (bool first_round = true;; first_round = false) {
        held_round round;
        if (!look_at_every_entry(round, first_round)) {
            platform_release_held_entries();
            return refuse_installation();
        }
        if (round.held == 0)
            return true;
        // The first held entry is looked at once more, last: the box names
        // one still held, and the folders on its way stay held while it
        // waits (Windows), so that none of them can be swapped meanwhile.
        const removal_result again = platform_hold_entry(round.first_number, round.first.exact_path,
                                                         &round.first.identity, round.first.marker == ENTRY_DIRECTORY);
        // Nothing stays marked for deletion while the box waits: a run
        // ended there, by the user or by the system, deletes nothing.
        platform_release_held_entries();
        if (again == REMOVAL_DONE)
            continue;  // let go meanwhile: every entry is looked at again
        if (again == REMOVAL_ENTRY_CHANGED) {
            format_text(state.message_text, sizeof state.message_text, ENTRY_CHANGED_FORMAT, state.drive_letter,
                        round.first.path);
            return refuse_installation();
        }
        format_text(state.message_text, sizeof state.message_text,
                    round.first.marker == ENTRY_FILE ? CANNOT_REMOVE_FILE_FORMAT : CANNOT_REMOVE_DIRECTORY_FORMAT,
                    state.drive_letter, round.first.path);
        if (prompt_user(state.message_text, state.window_caption, PROMPT_REMOVAL_ERROR) != ANSWER_RETRY) {
            set_exit_code(EXIT_PRODUCT_IN_USE);
            return abandon_installation();
        }
    }
}
