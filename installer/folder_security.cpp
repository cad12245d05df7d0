#include "folder_security.h"

#include "format_text.h"

#include <cstring>

namespace {

// Control bits of a descriptor, flags and types of an ACE.
enum : uint32_t {
    CONTROL_DACL_PRESENT = 0x4,
    CONTROL_DACL_PROTECTED = 0x1000,
    CONTROL_SELF_RELATIVE = 0x8000,
    ACE_OBJECT_INHERIT = 0x1,
    ACE_CONTAINER_INHERIT = 0x2,
    ACE_INHERIT_ONLY = 0x8,
    ACE_INHERITED = 0x10,
    ACE_ACCESS_ALLOWED = 0x0,
    ACE_ACCESS_DENIED = 0x1,
    ACE_ACCESS_ALLOWED_OBJECT = 0x5,
    ACE_ACCESS_DENIED_OBJECT = 0x6,
    ACE_ACCESS_ALLOWED_CALLBACK = 0x9,
    ACE_ACCESS_DENIED_CALLBACK = 0xA,
    ACE_ACCESS_ALLOWED_CALLBACK_OBJECT = 0xB,
    ACE_ACCESS_DENIED_CALLBACK_OBJECT = 0xC,
    OBJECT_TYPE_PRESENT = 0x1,
    INHERITED_OBJECT_TYPE_PRESENT = 0x2,
};

// Access rights, as an ACE's mask holds them.
enum : uint32_t {
    RIGHT_WRITE_DATA = 0x2,   // add a file, in a directory
    RIGHT_APPEND_DATA = 0x4,  // add a subdirectory
    RIGHT_DELETE_CHILD = 0x40,
    RIGHT_WRITE_ATTRIBUTES = 0x100,
    RIGHT_DELETE = 0x10000,
    RIGHT_WRITE_DAC = 0x40000,
    RIGHT_WRITE_OWNER = 0x80000,
    // What nobody but the installing side may have on the directory it
    // empties and writes, inherit-only entries included (they reach what is
    // created in it).
    RIGHTS_CHANGING_CONTENTS = RIGHT_WRITE_DATA | RIGHT_APPEND_DATA | RIGHT_DELETE_CHILD | RIGHT_WRITE_ATTRIBUTES |
                               RIGHT_DELETE | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER,
    // What nobody else may have on a folder above it: to rename or delete
    // what lies on the way, or to give themselves that right.
    RIGHTS_CHANGING_THE_WAY = RIGHT_DELETE_CHILD | RIGHT_DELETE | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER,
    // On a volume's root, which cannot be deleted or renamed.
    RIGHTS_CHANGING_THE_ROOT = RIGHT_DELETE_CHILD | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER,
};

// The generic rights an ACE may hold, above all an inherit-only one, and
// the file rights each stands for.
enum : uint32_t {
    GENERIC_ALL_RIGHT = 0x10000000,
    GENERIC_EXECUTE_RIGHT = 0x20000000,
    GENERIC_WRITE_RIGHT = 0x40000000,
    GENERIC_READ_RIGHT = 0x80000000,
    MAXIMUM_ALLOWED_RIGHT = 0x02000000,
    FILE_ALL = 0x1F01FF,
    FILE_GENERIC_READ_RIGHTS = 0x120089,
    FILE_GENERIC_WRITE_RIGHTS = 0x120116,
    FILE_GENERIC_EXECUTE_RIGHTS = 0x1200A0,
};

uint32_t file_rights(uint32_t mask)
{
    uint32_t rights = mask & 0x00FFFFFF;
    if (mask & (GENERIC_ALL_RIGHT | MAXIMUM_ALLOWED_RIGHT))
        rights |= FILE_ALL;
    if (mask & GENERIC_WRITE_RIGHT)
        rights |= FILE_GENERIC_WRITE_RIGHTS;
    if (mask & GENERIC_READ_RIGHT)
        rights |= FILE_GENERIC_READ_RIGHTS;
    if (mask & GENERIC_EXECUTE_RIGHT)
        rights |= FILE_GENERIC_EXECUTE_RIGHTS;
    return rights;
}

uint32_t read16(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0] | at[1] << 8);
}

uint32_t read32(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

// A SID's length in bytes when one lies whole at offset, else 0.
size_t sid_length(const unsigned char* bytes, size_t size, size_t offset)
{
    if (offset >= size || size - offset < 8 || bytes[offset] != 1 || bytes[offset + 1] > 15)
        return 0;
    const size_t length = 8 + 4 * static_cast<size_t>(bytes[offset + 1]);
    return size - offset >= length ? length : 0;
}

// The SIDs the installing side is: the system, its administrators and the
// component store's service.
const unsigned char SID_SYSTEM[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const unsigned char SID_ADMINISTRATORS[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
const unsigned char SID_USERS[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464
const unsigned char SID_TRUSTED_INSTALLER[] = {1,    6,    0,    0,    0,    0,    0,    5,    80,   0,    0,
                                               0,    0xB5, 0x89, 0xFB, 0x38, 0x19, 0x84, 0xC2, 0xCB, 0x5C, 0x6C,
                                               0x23, 0x6D, 0x57, 0x00, 0x77, 0x6E, 0xC0, 0x02, 0x64, 0x87};

bool same_sid(const unsigned char* sid, size_t length, const unsigned char* other, size_t other_length)
{
    return length == other_length && memcmp(sid, other, length) == 0;
}

// Wine keeps no descriptor: it makes one up from the host file's owner,
// S-1-5-21-0-0-0-RID, the same SID its processes run as. No Windows
// machine or domain has that zero identifier (Windows draws it at random
// when it is set up, and no user chooses it), so counting it as the
// installing side gives no account on Windows anything; under Wine it
// stands for the administrator who made the folder.
bool is_wines_made_up_owner(const unsigned char* sid, size_t length)
{
    const unsigned char zero_domain[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return length == sizeof zero_domain + 4 && memcmp(sid, zero_domain, sizeof zero_domain) == 0;
}

bool is_installing_side(const unsigned char* sid, size_t length)
{
    return same_sid(sid, length, SID_SYSTEM, sizeof SID_SYSTEM) ||
           same_sid(sid, length, SID_ADMINISTRATORS, sizeof SID_ADMINISTRATORS) ||
           same_sid(sid, length, SID_TRUSTED_INSTALLER, sizeof SID_TRUSTED_INSTALLER) ||
           is_wines_made_up_owner(sid, length);
}

// "S-1-5-21-..." as the system writes it: the authority in decimal while
// it fits 32 bits, in hexadecimal above.
void sid_text(const unsigned char* sid, char* text, size_t size)
{
    uint64_t authority = 0;
    for (int at = 2; at < 8; ++at)
        authority = authority << 8 | sid[at];
    const bool written = authority <= 0xFFFFFFFF
                             ? format_text(text, size, "S-1-%lu", static_cast<unsigned long>(authority))
                             : format_text(text, size, "S-1-0x%04lx%08lx", static_cast<unsigned long>(authority >> 32),
                                           static_cast<unsigned long>(authority & 0xFFFFFFFF));
    if (!written)
        return;
    size_t used = strlen(text);
    for (size_t index = 0; index < sid[1]; ++index) {
        if (!format_text(text + used, size - used, "-%lu", static_cast<unsigned long>(read32(sid + 8 + 4 * index))))
            return;
        used += strlen(text + used);
    }
}

// Where an allowing ACE's SID begins (the object types, when present, lie
// before it), and whether the ACE is one that allows.
bool allowing_sid_offset(const unsigned char* ace, size_t ace_size, size_t* offset)
{
    switch (ace[0]) {
    case ACE_ACCESS_ALLOWED:
    case ACE_ACCESS_ALLOWED_CALLBACK:
        *offset = 8;
        return true;
    case ACE_ACCESS_ALLOWED_OBJECT:
    case ACE_ACCESS_ALLOWED_CALLBACK_OBJECT: {
        if (ace_size < 12)
            return false;
        const uint32_t flags = read32(ace + 8);
        *offset = 12 + (flags & OBJECT_TYPE_PRESENT ? 16 : 0) + (flags & INHERITED_OBJECT_TYPE_PRESENT ? 16 : 0);
        return true;
    }
    default:
        return false;
    }
}

bool is_denying(unsigned type)
{
    return type == ACE_ACCESS_DENIED || type == ACE_ACCESS_DENIED_OBJECT || type == ACE_ACCESS_DENIED_CALLBACK ||
           type == ACE_ACCESS_DENIED_CALLBACK_OBJECT;
}

}  // namespace

folder_verdict judge_folder_security(const unsigned char* descriptor, size_t size, folder_role role, char* owner,
                                     size_t owner_size)
{
    owner[0] = '\0';
    if (!descriptor || size < 20 || descriptor[0] != 1)
        return FOLDER_REFUSED;
    const uint32_t control = read16(descriptor + 2);
    if (!(control & CONTROL_SELF_RELATIVE))
        return FOLDER_REFUSED;
    const size_t owner_offset = read32(descriptor + 4);
    const size_t owner_length = sid_length(descriptor, size, owner_offset);
    if (owner_length == 0)
        return FOLDER_REFUSED;
    sid_text(descriptor + owner_offset, owner, owner_size);
    if (!is_installing_side(descriptor + owner_offset, owner_length))
        return FOLDER_REFUSED;
    // No DACL at all lets everyone do everything.
    const size_t dacl_offset = read32(descriptor + 16);
    if (!(control & CONTROL_DACL_PRESENT) || dacl_offset == 0 || dacl_offset >= size || size - dacl_offset < 8)
        return FOLDER_REFUSED;
    const unsigned char* dacl = descriptor + dacl_offset;
    const size_t dacl_size = read16(dacl + 2);
    if (dacl_size < 8 || dacl_size > size - dacl_offset)
        return FOLDER_REFUSED;
    const bool applies_to_itself_alone = role != FOLDER_TO_FILL;
    const uint32_t rights = role == FOLDER_TO_FILL      ? RIGHTS_CHANGING_CONTENTS
                            : role == FOLDER_ON_THE_WAY ? RIGHTS_CHANGING_THE_WAY
                                                        : RIGHTS_CHANGING_THE_ROOT;
    bool only_inherited_faults = !(control & CONTROL_DACL_PROTECTED);
    bool safe = true;
    size_t at = 8;
    for (uint32_t count = read16(dacl + 4); count != 0; --count) {
        if (dacl_size - at < 4)
            return FOLDER_REFUSED;
        const unsigned char* ace = dacl + at;
        const size_t ace_size = read16(ace + 2);
        if (ace_size < 8 || ace_size > dacl_size - at)
            return FOLDER_REFUSED;
        at += ace_size;
        // A denial takes nothing away that matters here: what others may
        // not do is not what they may.
        if (is_denying(ace[0]))
            continue;
        size_t sid_offset = 0;
        if (!allowing_sid_offset(ace, ace_size, &sid_offset))
            return FOLDER_REFUSED;  // an entry this judgement cannot read
        const size_t length = sid_length(ace, ace_size, sid_offset);
        if (length == 0)
            return FOLDER_REFUSED;
        if (applies_to_itself_alone && (ace[1] & ACE_INHERIT_ONLY))
            continue;
        if (!(file_rights(read32(ace + 4)) & rights) || is_installing_side(ace + sid_offset, length))
            continue;
        safe = false;
        if (!(ace[1] & ACE_INHERITED))
            only_inherited_faults = false;
    }
    if (safe)
        return FOLDER_SAFE;
    return only_inherited_faults && !applies_to_itself_alone ? FOLDER_MENDABLE : FOLDER_REFUSED;
}

namespace {

// The protected descriptor, its masks and inheritance those of the object's kind.
void build_protected_descriptor(unsigned char* descriptor, uint32_t full, uint32_t read, unsigned char inheritance)
{
    unsigned char* at = descriptor;
    const auto put16 = [&at](uint32_t value) {
        at[0] = static_cast<unsigned char>(value);
        at[1] = static_cast<unsigned char>(value >> 8);
        at += 2;
    };
    const auto put32 = [&put16](uint32_t value) {
        put16(value & 0xFFFF);
        put16(value >> 16);
    };
    const auto put = [&at](const unsigned char* bytes, size_t length) {
        memcpy(at, bytes, length);
        at += length;
    };
    const uint32_t owner = 20, group = owner + sizeof SID_ADMINISTRATORS, dacl = group + sizeof SID_SYSTEM;
    *at++ = 1;  // revision
    *at++ = 0;
    put16(CONTROL_SELF_RELATIVE | CONTROL_DACL_PROTECTED | CONTROL_DACL_PRESENT);
    put32(owner);
    put32(group);
    put32(0);  // no SACL
    put32(dacl);
    put(SID_ADMINISTRATORS, sizeof SID_ADMINISTRATORS);
    put(SID_SYSTEM, sizeof SID_SYSTEM);
    struct grant {
        const unsigned char* sid;
        size_t length;
        uint32_t mask;
    };
    const grant grants[] = {{SID_SYSTEM, sizeof SID_SYSTEM, full},
                            {SID_ADMINISTRATORS, sizeof SID_ADMINISTRATORS, full},
                            {SID_USERS, sizeof SID_USERS, read}};
    *at++ = 2;  // ACL revision
    *at++ = 0;
    put16(static_cast<uint32_t>(PROTECTED_DESCRIPTOR_SIZE - dacl));
    put16(sizeof grants / sizeof *grants);
    put16(0);
    for (const grant& entry : grants) {
        *at++ = ACE_ACCESS_ALLOWED;
        *at++ = inheritance;
        put16(static_cast<uint32_t>(8 + entry.length));
        put32(entry.mask);
        put(entry.sid, entry.length);
    }
}

}  // namespace

void build_protected_folder_descriptor(unsigned char* descriptor)
{
    build_protected_descriptor(descriptor, FILE_ALL, FILE_GENERIC_READ_RIGHTS | FILE_GENERIC_EXECUTE_RIGHTS,
                               ACE_OBJECT_INHERIT | ACE_CONTAINER_INHERIT);
}

void build_protected_key_descriptor(unsigned char* descriptor)
{
    // A key's rights are not a file's: 0x20 there is KEY_CREATE_LINK. Keys
    // hold no objects, only subkeys, which inherit.
    const uint32_t KEY_ALL = 0xF003F, KEY_READ_RIGHTS = 0x20019;
    build_protected_descriptor(descriptor, KEY_ALL, KEY_READ_RIGHTS, ACE_CONTAINER_INHERIT);
}
