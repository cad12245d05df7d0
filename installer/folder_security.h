// Who may change a folder, read from its security descriptor as Windows
// keeps it (self-relative, little-endian), and the descriptor the installer
// gives what it creates. Bytes only: the Win32 platform reads and writes
// them through its handles, the tests build them by hand.
//
// The installer runs as administrator at a drive's root, where the root's
// inherited entries let every user change a new folder: a product that
// another user may change runs their code as the next administrator who
// starts it.
#pragma once

#include <cstddef>
#include <cstdint>

enum folder_verdict {
    FOLDER_SAFE,      // owned by the installing side, changed by no one else
    FOLDER_MENDABLE,  // so, but for entries inherited from above: a protected DACL makes it safe
    FOLDER_REFUSED,   // another owner, or rights that only its owner could have given
};

// What the folder is to the installation: the directory it empties and
// writes (every entry counts, inherit-only ones included: they reach what
// is created in it), or a folder on the way to it (only what applies to the
// folder itself: the rights to rename or delete what lies on the way, or to
// give oneself those rights), or the volume's root (the same, but for
// deleting the root itself, which no one can: the rights to delete or
// rename its entries, or to change its DACL or owner; Windows' C:\ lets
// users add folders to it, and that alone changes nothing that exists).
enum folder_role { FOLDER_TO_FILL, FOLDER_ON_THE_WAY, FOLDER_DRIVE_ROOT };

// Judges the descriptor of size bytes (self-relative, as the system returns
// it). Acceptable owners and trustees: SYSTEM, Administrators and
// TrustedInstaller alone. The installing account's own SID is not one: for
// an administrator under UAC it is also the unelevated user's, whose every
// process could then change the product (an owner may always change the
// DACL). An elevated administrator's new folders are owned by
// Administrators, and the installer's by its descriptor. The others may write,
// add, delete, or change attributes, DACL or owner nowhere; CREATOR OWNER
// and OWNER RIGHTS count as others. Only the directory to fill is
// ever mendable. The owner's SID is written as text ("S-1-5-32-544") in owner ("" when there is
// none). Bytes that do not make a descriptor are refused.
folder_verdict judge_folder_security(const unsigned char* descriptor, size_t size, folder_role role, char* owner,
                                     size_t owner_size);

// The descriptor of what the installer creates (self-relative): owner
// Administrators, group SYSTEM, and a protected DACL (none of the parent's
// inheritable entries merged) giving SYSTEM and Administrators full control
// and Users read and execute, inherited by files and subdirectories:
// O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU).
// Its size: the header, two SIDs, the ACL's header and three ACEs.
enum : size_t { PROTECTED_DESCRIPTOR_SIZE = 20 + 16 + 12 + 8 + 3 * 8 + 12 + 16 + 16 };
void build_protected_folder_descriptor(unsigned char* descriptor);

// The same for a registry key the installer writes: SYSTEM and
// Administrators KEY_ALL_ACCESS, Users KEY_READ, inherited by subkeys:
// O:BAG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU). The same size.
void build_protected_key_descriptor(unsigned char* descriptor);
