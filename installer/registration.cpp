#include "registration.h"

#include "archive_format.h"
#include "format_text.h"
#include "name_rules.h"
#include "platform.h"
#include "prompts.h"
#include "state.h"
#include "texts.h"

#include <cstring>

namespace {

const char UNINSTALLER_SUFFIX[] = ".uninstall";
const char UNINSTALLER_NAME[] = "uninstall.exe";

// Key: "NAME (X:)", at most 255 UTF-16 units, which mkinstall keeps to.
enum : size_t { KEY_SIZE = NAME_BUFFER_SIZE + 8 };

char uninstaller_directory_path[NAME_BUFFER_SIZE] = "";
char uninstaller_file_path[NAME_BUFFER_SIZE] = "";

const product_registration& registration()
{
    return installer_state.header.layout.seal.registration;
}

void registration_key(char* key, size_t size)
{
    format_text(key, size, "%s (%c:)", installer_state.header.product_name, installer_state.drive_letter);
}

// "X:\..." of a drive-relative path on the chosen drive.
void on_drive(const char* path, char* absolute, size_t size)
{
    format_text(absolute, size, "%c:%s", installer_state.drive_letter, path);
}

bool fail_with(const char* format)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, format, state.header.product_name);
    prompt_user(state.message_text, state.window_caption, PROMPT_ERROR_NOTICE);
    state.abort_flag = 1;
    return false;
}

}  // namespace

bool registers_product()
{
    return registration().requested;
}

const char* uninstaller_directory()
{
    return uninstaller_directory_path;
}

const char* uninstaller_path()
{
    return uninstaller_file_path;
}

bool runs_as_kept_uninstaller()
{
    char own[NAME_BUFFER_SIZE];
    return uninstaller_file_path[0] && platform_own_file_location(own, sizeof own) == installer_state.drive_letter &&
           lies_within(own, uninstaller_file_path) && lies_within(uninstaller_file_path, own);
}

bool prepare_registration()
{
    uninstaller_directory_path[0] = uninstaller_file_path[0] = '\0';
    if (!registers_product())
        return true;
    const archive_header& header = installer_state.header;
    char directory[NAME_BUFFER_SIZE];
    if (!format_text(directory, sizeof directory, "%s%s", header.target_directory, UNINSTALLER_SUFFIX) ||
        !format_text(uninstaller_file_path, sizeof uninstaller_file_path, "%s\\%s", directory, UNINSTALLER_NAME))
        return false;
    // Emptied on its own: never inside a directory the run empties, nor
    // holding one.
    if (has_recreate_directory(header.recreate_flag) &&
        (lies_within(directory, header.recreate_directory) || lies_within(header.recreate_directory, directory)))
        return false;
    memcpy(uninstaller_directory_path, directory, sizeof directory);
    return true;
}

bool register_installation()
{
    if (!registers_product())
        return true;
    installer_state_record& state = installer_state;
    const product_registration& product = registration();
    char key[KEY_SIZE];
    registration_key(key, sizeof key);
    char version[24];
    format_text(version, sizeof version, "%u.%u.%u.%u", product.version[0], product.version[1], product.version[2],
                product.version[3]);
    char location[NAME_BUFFER_SIZE + 2];
    on_drive(state.header.target_directory, location, sizeof location);
    char program[NAME_BUFFER_SIZE + 2];
    on_drive(uninstaller_file_path, program, sizeof program);
    char uninstall[sizeof program + 32];
    format_text(uninstall, sizeof uninstall, "\"%s\" /uninstall /drive:%c", program, state.drive_letter);
    char quiet_uninstall[sizeof program + 40];
    format_text(quiet_uninstall, sizeof quiet_uninstall, "\"%s\" /uninstall /quiet /drive:%c", program,
                state.drive_letter);
    char icon[sizeof program + 2];
    format_text(icon, sizeof icon, "%s,0", program);
    char date[40];
    platform_local_time(date, sizeof date);  // "2026-12-17T23:30:05+01:00"
    char install_date[9];
    format_text(install_date, sizeof install_date, "%.4s%.2s%.2s", date, date + 5, date + 8);
    // What the installed files take, in KiB as Windows shows it.
    const uint64_t kib = (state.header.payload_size + 1023) / 1024;

    registry_value values[12];
    size_t count = 0;
    values[count++] = {"DisplayName", REGISTRY_TEXT, state.header.product_name, 0};
    values[count++] = {"DisplayVersion", REGISTRY_TEXT, version, 0};
    if (product.publisher[0])
        values[count++] = {"Publisher", REGISTRY_TEXT, product.publisher, 0};
    values[count++] = {"InstallLocation", REGISTRY_TEXT, location, 0};
    values[count++] = {"EstimatedSize", REGISTRY_NUMBER, nullptr,
                       kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kib)};
    values[count++] = {"InstallDate", REGISTRY_TEXT, install_date, 0};
    values[count++] = {"UninstallString", REGISTRY_TEXT, uninstall, 0};
    values[count++] = {"QuietUninstallString", REGISTRY_TEXT, quiet_uninstall, 0};
    values[count++] = {"NoModify", REGISTRY_NUMBER, nullptr, 1};
    values[count++] = {"NoRepair", REGISTRY_NUMBER, nullptr, 1};
    if (product.icon)
        values[count++] = {"DisplayIcon", REGISTRY_TEXT, icon, 0};

    char earlier[64];
    if (platform_read_registration(key, "DisplayVersion", earlier, sizeof earlier))
        log_line("registering %s: version %s, replacing version %s", key, version, earlier);
    else
        log_line("registering %s: version %s", key, version);
    if (!platform_write_registration(key, values, count))
        return fail_with(CANNOT_REGISTER_FORMAT);
    return true;
}

bool registered_here()
{
    installer_state_record& state = installer_state;
    char key[KEY_SIZE];
    registration_key(key, sizeof key);
    char location[NAME_BUFFER_SIZE + 2];
    on_drive(state.header.target_directory, location, sizeof location);
    char registered[NAME_BUFFER_SIZE + 2];
    char version[64];
    // The entry must be this product's, in this target: another product of
    // the same name elsewhere on the drive is not taken away.
    if (registers_product() && platform_read_registration(key, "InstallLocation", registered, sizeof registered) &&
        lies_within(registered, location) && lies_within(location, registered)) {
        if (!platform_read_registration(key, "DisplayVersion", version, sizeof version))
            version[0] = '\0';
        log_line("registered: %s, version %s, in %s", key, version[0] ? version : "unknown", registered);
        return true;
    }
    log_line("%s is not registered", key);
    set_exit_code(EXIT_UNKNOWN_PRODUCT);
    format_text(state.message_text, sizeof state.message_text, NOT_REGISTERED_FORMAT, state.header.product_name,
                state.drive_letter);
    prompt_user(state.message_text, state.window_caption, PROMPT_ERROR_NOTICE);
    return false;
}

bool unregister_installation()
{
    char key[KEY_SIZE];
    registration_key(key, sizeof key);
    if (!platform_remove_registration(key))
        return fail_with(CANNOT_UNREGISTER_FORMAT);
    log_line("unregistered %s", key);
    return true;
}
