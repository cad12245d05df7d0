// Who may change a folder, judged from its security descriptor's bytes as
// Windows returns them: the descriptors below are built by hand, in the
// self-relative form, from SIDs written as text.
#include "folder_security.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Builds Windows security descriptors byte by byte and checks the verdict on each for three roles:
// the directory to fill, a folder on the way to it, and a drive's root. The sid function encodes
// one account, descriptor lays out the header, owner, group and DACL, and judge hands the bytes to
// the code under test. Two tests instead compare descriptors made by the installer with the output
// of the same builder, so a change to its layout affects them as well. Numbers are written low
// byte first whatever the host's own order, as the format requires.
void put16(bytes& out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

// The low half goes first, so 0x1F01FF becomes FF 01 1F 00.
void put32(bytes& out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// "S-1-5-32-544" as the system stores it.
bytes sid(const std::string& text)
{
    // Starting at 2 skips "S-". For S-1-5-32-544 this collects 1, 5, 32 and 544: the revision, the
    // authority and two sub-authorities.
    std::vector<uint32_t> numbers;
    for (size_t at = 2; at < text.size();) {
        char* end = nullptr;
        // Parsed as unsigned because sub-authorities such as 3418522649 do not fit a signed 32-bit
        // number.
        numbers.push_back(static_cast<uint32_t>(strtoul(text.c_str() + at, &end, 10)));
        // Steps over the dash. After the last number this lands one past the end of the text,
        // which ends the loop.
        at = static_cast<size_t>(end - text.c_str()) + 1;
    }
    // The second byte counts the sub-authorities, so the revision and authority are taken off: 4 -
    // 2 = 2 for S-1-5-32-544, whose SID is then 8 + 2 * 4 = 16 bytes.
    bytes out = {
        static_cast<unsigned char>(numbers[0]), static_cast<unsigned char>(numbers.size() - 2), 0, 0, 0, 0, 0, 0};
    // The authority is a 48-bit number stored high byte first, unlike the sub-authorities. Only
    // its last byte is set, which is enough for authorities below 256.
    out[7] = static_cast<unsigned char>(numbers[1]);
    for (size_t at = 2; at < numbers.size(); ++at)
        put32(out, numbers[at]);
    return out;
}

const char* const SYSTEM = "S-1-5-18";
const char* const ADMINISTRATORS = "S-1-5-32-544";
const char* const USERS = "S-1-5-32-545";
const char* const AUTHENTICATED_USERS = "S-1-5-11";
const char* const EVERYONE = "S-1-1-0";
const char* const CREATOR_OWNER = "S-1-3-0";
const char* const OWNER_RIGHTS = "S-1-3-4";
const char* const TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const char* const ALL_APPLICATION_PACKAGES = "S-1-15-2-1";
const char* const ACCOUNT = "S-1-5-21-1004336348-1177238915-682003330-1001";
const char* const OTHER_USER = "S-1-5-21-1004336348-1177238915-682003330-1002";
const char* const WINE_OWNER = "S-1-5-21-0-0-0-1000";

// ACE types and flags, masks as icacls names them.
enum : unsigned char { ALLOW = 0, DENY = 1, ALLOW_OBJECT = 5 };
// OI and CI pass an entry on to files and subfolders, IO keeps it from applying to the folder
// itself, and INHERITED marks an entry that came from the parent. The verdicts below depend on
// these differences.
enum : unsigned char { OI = 1, CI = 2, IO = 8, INHERITED = 0x10 };
// MODIFY is FULL without 0xC0040, the rights to change the DACL, to take ownership and to delete
// any child. It does include DELETE on the object itself, so its holder may rename or remove a
// folder.
const uint32_t FULL = 0x1F01FF, MODIFY = 0x1301BF, READ_EXECUTE = 0x1200A9, ADD_SUBDIRECTORY = 0x4;
// Generic rights are separate high bits that Windows maps to specific ones when they are applied,
// so a check of the specific bits alone would miss them. 0xA0000000 is generic read and generic
// execute together.
const uint32_t GENERIC_ALL = 0x10000000, GENERIC_WRITE = 0x40000000, GENERIC_READ_EXECUTE = 0xA0000000;

struct ace {
    unsigned char type;
    unsigned char flags;
    uint32_t mask;
    const char* trustee;
};

// The control bit that stops a DACL from taking entries from its parent. Without it a list may be
// the result of inheritance alone.
const uint32_t PROTECTED = 0x1000;

// A self-relative descriptor: owner, group SYSTEM, and the DACL (none when
// dacl_present is false).
bytes descriptor(const char* owner, uint32_t control, const std::vector<ace>& dacl, bool dacl_present = true)
{
    const bytes owner_sid = sid(owner), group_sid = sid(SYSTEM);
    bytes acl;
    for (const ace& entry : dacl) {
        const bytes trustee = sid(entry.trustee);
        const bool object = entry.type == ALLOW_OBJECT;
        acl.push_back(entry.type);
        acl.push_back(entry.flags);
        // The entry's size covers its 4-byte header, the mask and the SID. An object entry has 4
        // bytes of flags and a 16-byte type more: for Everyone, whose SID is 12 bytes, that makes
        // 40 instead of 20.
        put16(acl, static_cast<uint32_t>(8 + (object ? 4 + 16 : 0) + trustee.size()));
        put32(acl, entry.mask);
        if (object) {
            put32(acl, 1);  // an object type, before the SID
            acl.insert(acl.end(), 16, 0xAB);
        }
        acl.insert(acl.end(), trustee.begin(), trustee.end());
    }
    bytes out = {1, 0};
    // 0x8000 says that the descriptor is self-relative, and 0x4 that a DACL is present.
    put16(out, 0x8000 | control | (dacl_present ? 0x4 : 0));
    // The fixed header is 20 bytes. With Administrators as owner (16 bytes) and SYSTEM as group
    // (12), the DACL starts at 48.
    const uint32_t dacl_offset = static_cast<uint32_t>(20 + owner_sid.size() + group_sid.size());
    put32(out, 20);
    put32(out, static_cast<uint32_t>(20 + owner_sid.size()));
    // The offset of the SACL; zero means there is none.
    put32(out, 0);
    put32(out, dacl_present ? dacl_offset : 0);
    out.insert(out.end(), owner_sid.begin(), owner_sid.end());
    out.insert(out.end(), group_sid.begin(), group_sid.end());
    // An empty list still gets its 8-byte ACL header with a count of 0. That grants nothing to
    // anyone, whereas a missing DACL grants everything, so the two must stay distinct.
    if (dacl_present) {
        out.push_back(2);
        out.push_back(0);
        // The size includes the ACL's own header, not just the entries.
        put16(out, static_cast<uint32_t>(8 + acl.size()));
        put16(out, static_cast<uint32_t>(dacl.size()));
        put16(out, 0);
        out.insert(out.end(), acl.begin(), acl.end());
    }
    return out;
}

folder_verdict judge(const bytes& security, folder_role role, std::string* owner = nullptr)
{
    char text[OWNER_TEXT_SIZE];
    const folder_verdict verdict = judge_folder_security(security.data(), security.size(), role, text, sizeof text);
    // The owner's text is copied out only on request; the tests of broken bytes look at the
    // verdict alone.
    if (owner)
        *owner = text;
    return verdict;
}

// What the folders inherit from a client Windows' C:\ when an elevated
// administrator makes them there.
const std::vector<ace> INHERITED_FROM_THE_ROOT = {
    {ALLOW, OI | CI | INHERITED, FULL, ADMINISTRATORS},
    {ALLOW, OI | CI | INHERITED, FULL, SYSTEM},
    {ALLOW, OI | CI | INHERITED, READ_EXECUTE, USERS},
    {ALLOW, OI | CI | INHERITED, MODIFY, AUTHENTICATED_USERS},
    {ALLOW, OI | CI | IO | INHERITED, GENERIC_ALL, CREATOR_OWNER},
};

// Program Files' own, protected.
const std::vector<ace> PROGRAM_FILES = {
    {ALLOW, 0, FULL, TRUSTED_INSTALLER},
    {ALLOW, CI | IO, GENERIC_ALL, TRUSTED_INSTALLER},
    {ALLOW, 0, MODIFY, SYSTEM},
    {ALLOW, OI | CI | IO, GENERIC_ALL, SYSTEM},
    {ALLOW, 0, MODIFY, ADMINISTRATORS},
    {ALLOW, OI | CI | IO, GENERIC_ALL, ADMINISTRATORS},
    {ALLOW, 0, READ_EXECUTE, USERS},
    {ALLOW, OI | CI | IO, GENERIC_READ_EXECUTE, USERS},
    {ALLOW, 0, READ_EXECUTE, ALL_APPLICATION_PACKAGES},
    {ALLOW, OI | CI | IO, GENERIC_READ_EXECUTE, ALL_APPLICATION_PACKAGES},
};

// Takes the list by value, so the shared constants stay as they are, and puts the new entry last.
std::vector<ace> with(std::vector<ace> dacl, const ace& entry)
{
    dacl.push_back(entry);
    return dacl;
}

// In this role, entries that only pass on to children count as well, since files will be created
// inside. A write for CREATOR OWNER marked OI and IO is refused although it grants nothing on the
// folder itself.
TEST(folder_security, judges_the_directory_to_fill_by_its_owner_and_every_entry)
{
    struct security_case {
        const char* what;
        bytes security;
        folder_verdict verdict;
        const char* owner;
    };
    // The cases based on PROGRAM_FILES vary the owner or append one entry, so the verdict turns on
    // that difference. FOLDER_MENDABLE needs three things at once: an accepted owner, a DACL that
    // is not protected, and entries that are all inherited. The cases after the mendable one break
    // these conditions in turn.
    const security_case cases[] = {
        {"Program Files' protected ACL", descriptor(TRUSTED_INSTALLER, PROTECTED, PROGRAM_FILES), FOLDER_SAFE,
         TRUSTED_INSTALLER},
        // Under UAC the installing account is also the unelevated user,
        // whose processes could change what it owns.
        {"the installing account's SID as an owner", descriptor(ACCOUNT, PROTECTED, PROGRAM_FILES), FOLDER_REFUSED,
         ACCOUNT},
        // What Wine makes up for a host file: no Windows account has it.
        {"Wine's made-up owner", descriptor(WINE_OWNER, PROTECTED, PROGRAM_FILES), FOLDER_SAFE, WINE_OWNER},
        {"a zero domain with two RIDs is no such owner", descriptor("S-1-5-21-0-0-0-1000-1", PROTECTED, PROGRAM_FILES),
         FOLDER_REFUSED, "S-1-5-21-0-0-0-1000-1"},
        {"the installing account's SID may write",
         descriptor(ADMINISTRATORS, PROTECTED, with(PROGRAM_FILES, {ALLOW, OI | CI, MODIFY, ACCOUNT})), FOLDER_REFUSED,
         ADMINISTRATORS},
        {"owned by another user", descriptor(OTHER_USER, PROTECTED, PROGRAM_FILES), FOLDER_REFUSED, OTHER_USER},
        {"Everyone full control",
         descriptor(ADMINISTRATORS, PROTECTED, with(PROGRAM_FILES, {ALLOW, OI | CI, FULL, EVERYONE})), FOLDER_REFUSED,
         ADMINISTRATORS},
        {"another user may only add subdirectories",
         descriptor(ADMINISTRATORS, PROTECTED, with(PROGRAM_FILES, {ALLOW, 0, ADD_SUBDIRECTORY, OTHER_USER})),
         FOLDER_REFUSED, ADMINISTRATORS},
        {"an inherit-only CREATOR OWNER write",
         descriptor(ADMINISTRATORS, PROTECTED, with(PROGRAM_FILES, {ALLOW, OI | IO, GENERIC_WRITE, CREATOR_OWNER})),
         FOLDER_REFUSED, ADMINISTRATORS},
        {"OWNER RIGHTS may change the DACL",
         descriptor(SYSTEM, PROTECTED, with(PROGRAM_FILES, {ALLOW, 0, 0x40000, OWNER_RIGHTS})), FOLDER_REFUSED, SYSTEM},
        {"generic read and execute for Users, inherit-only",
         descriptor(SYSTEM, PROTECTED, with(PROGRAM_FILES, {ALLOW, OI | IO, GENERIC_READ_EXECUTE, EVERYONE})),
         FOLDER_SAFE, SYSTEM},
        {"a denial changes nothing",
         descriptor(ADMINISTRATORS, PROTECTED, with(PROGRAM_FILES, {DENY, OI | CI, FULL, EVERYONE})), FOLDER_SAFE,
         ADMINISTRATORS},
        {"an object entry's SID after its object type",
         descriptor(ADMINISTRATORS, PROTECTED, with(PROGRAM_FILES, {ALLOW_OBJECT, 0, 0x2, EVERYONE})), FOLDER_REFUSED,
         ADMINISTRATORS},
        {"Authenticated Users Modify inherited from the root", descriptor(ADMINISTRATORS, 0, INHERITED_FROM_THE_ROOT),
         FOLDER_MENDABLE, ADMINISTRATORS},
        {"the same, made by the installing account's SID", descriptor(ACCOUNT, 0, INHERITED_FROM_THE_ROOT),
         FOLDER_REFUSED, ACCOUNT},
        {"the same, made by another user", descriptor(OTHER_USER, 0, INHERITED_FROM_THE_ROOT), FOLDER_REFUSED,
         OTHER_USER},
        {"the same, protected: someone meant it", descriptor(ADMINISTRATORS, PROTECTED, INHERITED_FROM_THE_ROOT),
         FOLDER_REFUSED, ADMINISTRATORS},
        {"the same, and one entry of its own",
         descriptor(ADMINISTRATORS, 0, with(INHERITED_FROM_THE_ROOT, {ALLOW, 0, MODIFY, AUTHENTICATED_USERS})),
         FOLDER_REFUSED, ADMINISTRATORS},
        {"no DACL lets everyone do everything", descriptor(ADMINISTRATORS, 0, {}, false), FOLDER_REFUSED,
         ADMINISTRATORS},
        {"an empty DACL lets no one", descriptor(ADMINISTRATORS, PROTECTED, {}), FOLDER_SAFE, ADMINISTRATORS},
    };
    for (const security_case& test : cases) {
        std::string owner;
        EXPECT_EQ(judge(test.security, FOLDER_TO_FILL, &owner), test.verdict) << test.what;
        // Compared for refused folders too, so the owner's text has to be filled in whatever the
        // verdict.
        EXPECT_EQ(owner, test.owner) << test.what;
    }
}

// C:\ itself: users may add folders, and their new folders inherit
// Modify; neither lets them rename or delete what lies there.
const std::vector<ace> CLIENT_ROOT = {
    {ALLOW, OI | CI, FULL, ADMINISTRATORS},
    {ALLOW, OI | CI, FULL, SYSTEM},
    {ALLOW, OI | CI, READ_EXECUTE, USERS},
    {ALLOW, OI | CI | IO, MODIFY, AUTHENTICATED_USERS},
    {ALLOW, 0, ADD_SUBDIRECTORY, AUTHENTICATED_USERS},
    {ALLOW, OI | CI | IO, GENERIC_ALL, CREATOR_OWNER},
};

TEST(folder_security, judges_a_folder_on_the_way_by_what_applies_to_it_alone)
{
    // For Authenticated Users this list holds MODIFY as inherit-only, which does not apply to the
    // folder itself, and the right to add subdirectories, which cannot move what already exists.
    // That is enough on the way, but the same bytes are refused as the directory to fill.
    const std::vector<ace>& root = CLIENT_ROOT;
    EXPECT_EQ(judge(descriptor(TRUSTED_INSTALLER, 0, root), FOLDER_ON_THE_WAY), FOLDER_SAFE);
    EXPECT_EQ(judge(descriptor(TRUSTED_INSTALLER, 0, root), FOLDER_TO_FILL), FOLDER_REFUSED);
    // A folder an administrator made there: any user may rename it, with
    // the target inside. Not mended: others' handles on it would outlive it.
    EXPECT_EQ(judge(descriptor(ADMINISTRATORS, 0, INHERITED_FROM_THE_ROOT), FOLDER_ON_THE_WAY), FOLDER_REFUSED);
    // 0x40 on a folder allows its entries to be deleted whatever their own permissions say, so
    // this one added bit turns the verdict.
    EXPECT_EQ(judge(descriptor(ADMINISTRATORS, 0, with(root, {ALLOW, 0, 0x40, EVERYONE})), FOLDER_ON_THE_WAY),
              FOLDER_REFUSED);  // delete a child
    // The list is the one accepted from other owners; the owner alone causes the refusal, because
    // an owner may rewrite the DACL.
    EXPECT_EQ(judge(descriptor(OTHER_USER, PROTECTED, PROGRAM_FILES), FOLDER_ON_THE_WAY), FOLDER_REFUSED);
}

TEST(folder_security, judges_a_drives_root_by_who_may_rename_its_entries_or_change_it)
{
    // These are the three rights that FULL has and MODIFY lacks, which is why a root open to
    // MODIFY passes and one open to FULL does not.
    const uint32_t DELETE_CHILD = 0x40, WRITE_DAC = 0x40000, WRITE_OWNER = 0x80000;
    // A data volume as Windows formats it: Modify on the root itself, whose
    // DELETE cannot remove a root, and which holds no right over its
    // entries (they are judged on their own).
    const std::vector<ace> data_volume = {
        {ALLOW, OI | CI, FULL, ADMINISTRATORS},
        {ALLOW, OI | CI, FULL, SYSTEM},
        {ALLOW, OI | CI, MODIFY, AUTHENTICATED_USERS},
        {ALLOW, OI | CI, READ_EXECUTE, USERS},
    };
    struct root_case {
        const char* what;
        bytes security;
        folder_verdict verdict;
    };
    // Each of the three rights is added alone to an accepted list, so a check that forgot one of
    // them would fail its own case. The inherit-only FULL entry stays acceptable because it does
    // not apply to the root.
    const root_case cases[] = {
        {"C:\\ as Windows sets it up: users may add folders", descriptor(TRUSTED_INSTALLER, 0, CLIENT_ROOT),
         FOLDER_SAFE},
        {"a data volume: users may modify the root itself", descriptor(ADMINISTRATORS, 0, data_volume), FOLDER_SAFE},
        {"users may delete its entries",
         descriptor(ADMINISTRATORS, 0, with(CLIENT_ROOT, {ALLOW, 0, DELETE_CHILD, AUTHENTICATED_USERS})),
         FOLDER_REFUSED},
        {"users may change its DACL", descriptor(ADMINISTRATORS, 0, with(CLIENT_ROOT, {ALLOW, 0, WRITE_DAC, USERS})),
         FOLDER_REFUSED},
        {"users may take it", descriptor(ADMINISTRATORS, 0, with(CLIENT_ROOT, {ALLOW, 0, WRITE_OWNER, USERS})),
         FOLDER_REFUSED},
        {"Everyone full control", descriptor(ADMINISTRATORS, 0, {{ALLOW, OI | CI, FULL, EVERYONE}}), FOLDER_REFUSED},
        {"full control for what users create, inherit-only",
         descriptor(ADMINISTRATORS, 0, with(data_volume, {ALLOW, OI | CI | IO, FULL, EVERYONE})), FOLDER_SAFE},
        {"owned by another user, who may change its DACL", descriptor(OTHER_USER, 0, CLIENT_ROOT), FOLDER_REFUSED},
    };
    for (const root_case& test : cases)
        EXPECT_EQ(judge(test.security, FOLDER_DRIVE_ROOT), test.verdict) << test.what;
    // Below the root the same Modify lets users rename the folder away.
    EXPECT_EQ(judge(descriptor(ADMINISTRATORS, 0, data_volume), FOLDER_ON_THE_WAY), FOLDER_REFUSED);
}

TEST(folder_security, the_installers_descriptor_is_protected_and_its_own)
{
    // The byte comparison below fixes the size at 124: a 20-byte header, 28 bytes of owner and
    // group, the 8-byte ACL header, and entries of 20, 24 and 24 bytes. Their order counts too.
    unsigned char built[PROTECTED_DESCRIPTOR_SIZE];
    build_protected_folder_descriptor(built);
    // O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)
    const bytes expected = descriptor(ADMINISTRATORS, PROTECTED,
                                      {{ALLOW, OI | CI, FULL, SYSTEM},
                                       {ALLOW, OI | CI, FULL, ADMINISTRATORS},
                                       {ALLOW, OI | CI, READ_EXECUTE, USERS}});
    EXPECT_EQ(bytes(built, built + sizeof built), expected);
    // A folder made with this descriptor must pass the installer's own judgement, or a later run
    // would refuse what an earlier one created.
    EXPECT_EQ(judge(expected, FOLDER_TO_FILL), FOLDER_SAFE);
}

// The registry entry's: key rights, where 0x1200a9's 0x20 would be
// KEY_CREATE_LINK for Users.
TEST(folder_security, the_registry_entrys_descriptor_gives_users_key_read_alone)
{
    // The same size serves here because the owner, group and three trustees are the same; only the
    // flags and masks differ. CI stands without OI, as a registry key contains subkeys but no
    // file-like objects.
    unsigned char built[PROTECTED_DESCRIPTOR_SIZE];
    build_protected_key_descriptor(built);
    const uint32_t KEY_ALL_ACCESS = 0xF003F, KEY_READ = 0x20019;
    const bytes expected = descriptor(ADMINISTRATORS, PROTECTED,
                                      {{ALLOW, CI, KEY_ALL_ACCESS, SYSTEM},
                                       {ALLOW, CI, KEY_ALL_ACCESS, ADMINISTRATORS},
                                       {ALLOW, CI, KEY_READ, USERS}});
    EXPECT_EQ(bytes(built, built + sizeof built), expected);
}

TEST(folder_security, refuses_bytes_that_make_no_descriptor)
{
    const bytes whole = descriptor(ADMINISTRATORS, 0, INHERITED_FROM_THE_ROOT);
    // Cuts the descriptor at every length from 0 to one byte short. The whole one is judged
    // mendable in an earlier test, so each refusal comes from the cut. Every prefix gets a vector
    // of its own size, which lets a memory checker notice a read past the end.
    for (size_t size = 0; size < whole.size(); ++size)
        EXPECT_EQ(judge(bytes(whole.begin(), whole.begin() + static_cast<long>(size)), FOLDER_TO_FILL), FOLDER_REFUSED)
            << size << " bytes";
    bytes absolute = whole;
    // The control word sits in bytes 2 and 3, low byte first, so its 0x8000 bit is 0x80 of byte 3.
    absolute[3] &= 0x7F;  // not self-relative: offsets would be pointers
    EXPECT_EQ(judge(absolute, FOLDER_TO_FILL), FOLDER_REFUSED);
}

}  // namespace
