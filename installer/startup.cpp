#include "startup.h"

#include "archive.h"
#include "code_page.h"
#include "file_integrity.h"
#include "format_text.h"
#include "installation_checks.h"
#include "instance_lock.h"
#include "name_rules.h"
#include "payload_stream.h"
#include "platform.h"
#include "prompts.h"
#include "registration.h"
#include "removal_list.h"
#include "state.h"
#include "texts.h"

namespace {

const int LETTER_COUNT = 26;  // A: to Z:, bit 0 to bit 25 of the drive mask

int ask(const char* caption, unsigned style, char offered = 0)
{
    return prompt_user(installer_state.message_text, caption, style, offered);
}

bool any_other_drive(uint32_t drives, char current)
{
    for (int number = 0; number < LETTER_COUNT; ++number)
        if ((drives >> number & 1) && 'A' + number != current)
            return true;
    return false;
}

// Asks for the current drive, then offers the other drives in a cycle until
// one is accepted. With no other drive the current one is asked again, so a
// prompt is always on screen until Yes or Cancel.
bool choose_drive()
{
    installer_state_record& state = installer_state;
    uint32_t drives = 0;
    bool drives_known = false;
    for (;;) {
        format_text(state.message_text, sizeof state.message_text, CURRENT_DRIVE_QUESTION_FORMAT,
                    state.header.product_name, state.drive_letter);
        const int answer = ask(state.window_caption, PROMPT_DRIVE_QUESTION, state.drive_letter);
        if (answer == ANSWER_YES)
            return true;
        if (answer != ANSWER_NO)
            return false;  // Cancel, or a box that could not be shown
        if (!drives_known) {
            drives = platform_logical_drives();
            drives_known = true;
        }
        if (any_other_drive(drives, state.drive_letter))
            break;
    }
    for (;;) {
        for (int number = 0; number < LETTER_COUNT; ++number) {
            const char letter = static_cast<char>('A' + number);
            if (!(drives >> number & 1) || letter == state.drive_letter)
                continue;
            format_text(state.message_text, sizeof state.message_text, DRIVE_QUESTION_FORMAT, state.header.product_name,
                        letter);
            const int answer = ask(state.window_caption, PROMPT_DRIVE_QUESTION, letter);
            if (answer == ANSWER_YES) {
                platform_set_current_drive(letter);
                return true;
            }
            if (answer != ANSWER_NO)
                return false;
        }
    }
}

// The current drive's letter into drive_letter; false, after telling the
// user, when the current directory lies on no lettered drive.
bool take_current_drive()
{
    installer_state.drive_letter = platform_current_drive();
    if (installer_state.drive_letter)
        return true;
    set_exit_code(EXIT_INVALID_DRIVE);
    prompt_user(NO_DRIVE_TEXT, installer_state.window_caption, PROMPT_ERROR_NOTICE);
    return false;
}

// /drive: names a drive present; from a current directory on no lettered
// drive (a network share, say), that drive is made current at once.
bool chosen_drive_present()
{
    const char drive = installer_state.run.options.drive;
    if (!drive)
        return true;
    if (!(platform_logical_drives() >> (drive - 'A') & 1)) {
        log_line("drive %c: is absent", drive);
        set_exit_code(EXIT_INVALID_DRIVE);
        return false;
    }
    if (!platform_current_drive())
        platform_set_current_drive(drive);
    return true;
}

// A drive that could not be made current (not ready) is refused, never
// replaced by another.
bool chosen_drive_current()
{
    const char drive = installer_state.run.options.drive;
    if (!drive || installer_state.drive_letter == drive)
        return true;
    log_line("drive %c: is not ready", drive);
    set_exit_code(EXIT_INVALID_DRIVE);
    return false;
}

// The uninstallation's confirmation: the directories it takes away.
bool confirm_uninstallation()
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    if (has_recreate_directory(header.recreate_flag) &&
        !lies_within(header.recreate_directory, header.target_directory))
        format_text(state.recreate_line, sizeof state.recreate_line, UNINSTALL_RECREATE_LINE_FORMAT, state.drive_letter,
                    header.recreate_directory);
    format_text(state.message_text, sizeof state.message_text, UNINSTALL_CONFIRMATION_FORMAT, header.product_name,
                state.drive_letter, header.target_directory, state.recreate_line);
    return ask(state.window_caption, PROMPT_CONFIRMATION) == ANSWER_YES;
}

bool confirm()
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    if (state.run.options.uninstall)
        return confirm_uninstallation();
    if (has_recreate_directory(header.recreate_flag))
        format_text(state.recreate_line, sizeof state.recreate_line, RECREATE_LINE_FORMAT, state.drive_letter,
                    header.recreate_directory);
    format_text(state.message_text, sizeof state.message_text, CONFIRMATION_FORMAT, header.product_name,
                state.drive_letter, header.target_directory, state.drive_letter, header.target_directory,
                state.recreate_line);
    return ask(state.window_caption, PROMPT_CONFIRMATION) == ANSWER_YES;
}

}  // namespace

startup_outcome run_startup()
{
    installer_state_record& state = installer_state;

    // Names are read by the characters of the system's code page. One
    // without tables reads them as Windows-1252 does: that is right for the
    // ASCII names, and an installer with others records its code page,
    // which is then not this one.
    const uint32_t system_code_page = platform_ansi_code_page();
    const code_page* page = find_code_page(system_code_page);
    set_name_code_page(page ? page : find_code_page(1252));

    if (!open_archive_stream()) {
        set_exit_code(EXIT_PACKAGE_UNREADABLE);
        prompt_user(UNREADABLE_TEXT, "", PROMPT_ERROR_NOTICE);
        return STARTUP_REFUSED;
    }
    const char* refusal = load_archive();
    // The reader compares with the code page it read by; a system without
    // tables differs from every recorded one.
    const uint32_t recorded = state.header.layout.seal.code_page;
    if (refusal == OTHER_CODE_PAGE_REASON || (!refusal && recorded != 0 && recorded != system_code_page)) {
        format_text(state.message_text, sizeof state.message_text, OTHER_CODE_PAGE_FORMAT,
                    static_cast<unsigned>(recorded), static_cast<unsigned>(system_code_page));
        set_exit_code(EXIT_LANGUAGE_UNSUPPORTED);
        prompt_user(state.message_text, "", PROMPT_ERROR_NOTICE);
        return STARTUP_REFUSED;
    }
    if (refusal) {
        set_exit_code(EXIT_PACKAGE_INVALID);
        prompt_user(CORRUPTED_TEXT, "", PROMPT_ERROR_NOTICE);
        return STARTUP_REFUSED;
    }
    if (!prepare_registration()) {
        set_exit_code(EXIT_PACKAGE_INVALID);
        prompt_user(CORRUPTED_TEXT, "", PROMPT_ERROR_NOTICE);
        return STARTUP_REFUSED;
    }
    format_text(state.window_caption, sizeof state.window_caption, CAPTION_FORMAT, state.header.product_name);
    // Decoding a compressed payload whole takes seconds: it runs while the
    // questions wait, and the first deletion waits for its end. An
    // uninstallation writes nothing.
    const bool uninstalling = state.run.options.uninstall;
    if (!uninstalling)
        begin_payload_check();
    log_line("product: %s, into %s%s%s", state.header.product_name, state.header.target_directory,
             has_recreate_directory(state.header.recreate_flag) ? ", recreating " : "",
             has_recreate_directory(state.header.recreate_flag) ? state.header.recreate_directory : "");

    // Two runs must not empty the same directory at once.
    if (!hold_installation_lock())
        return STARTUP_CANCELLED;
    if (!chosen_drive_present())
        return STARTUP_NO_DRIVE;
    if (!take_current_drive())
        return STARTUP_NO_DRIVE;
    // An uninstallation asks for no drive: the current one, or /drive:'s,
    // where the product must be registered.
    if (uninstalling && state.run.options.drive)
        platform_set_current_drive(state.run.options.drive);
    else if (!uninstalling && !choose_drive())
        return STARTUP_CANCELLED;
    // Read back: when the chosen drive could not be made current, the
    // confirmation names the drive that really is.
    if (!take_current_drive() || !chosen_drive_current())
        return STARTUP_NO_DRIVE;
    if (uninstalling && !registered_here())
        return STARTUP_CANCELLED;
    return confirm() ? STARTUP_CONFIRMED : STARTUP_CANCELLED;
}

startup_outcome run_installer(void (*run_installation)(void* context), void* context)
{
    const startup_outcome outcome = run_startup();
    if (outcome != STARTUP_CONFIRMED) {
        stop_payload_stream();
        return outcome;
    }
    // Everything to delete is listed, and the installation known to be able
    // to complete, before the first deletion.
    if (!prepare_installation()) {
        stop_payload_stream();
        return STARTUP_CANCELLED;
    }
    run_installation(context);
    // An installation that ended before its removal did (its window could
    // not be made, say) lets go of what the check held, unmarked: nothing
    // is deleted as the process ends.
    release_removal_list();
    return STARTUP_CONFIRMED;
}
