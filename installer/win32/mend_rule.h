// What becomes of a directory to fill that the installer judged
// (folder_security.h), by its verdict and by whether the installation
// empties it. The Win32 platform acts on it; the native tests go through
// every verdict (tests/installer_mend_rule_test.cpp), as Wine keeps no
// descriptor and no verdict but "safe" can come about there.
#pragma once

#include "folder_security.h"

enum directory_to_fill_step {
    FILL_AS_IT_IS,    // the installing side's alone already
    MEND_AND_REMAKE,  // given the protected DACL now, removed once emptied and made anew
    REFUSE_TO_FILL,   // another user may change it, or what it holds
};

// Windows checks a handle's access only when it is opened: a user who
// opened an administrator's folder while it inherited the drive root's
// entries (C:\ gives Authenticated Users Modify on new subfolders) keeps
// the access they were given after the protected DACL is set, WRITE_DAC
// included, and could make the emptied folder a mount point; the folder's
// own streams and extended attributes stay too. A mended folder is
// therefore emptied, removed and made anew: the new one has no handle but
// the installer's. An exclusive open would not tell it is safe: sharing
// is checked against data and DELETE access alone, so a handle opened for
// WRITE_DAC or WRITE_OWNER passes it. A folder that is not emptied (one a
// record outside the directories to empty is written into) keeps what
// others put in it, and is refused rather than mended.
inline directory_to_fill_step step_for_directory_to_fill(folder_verdict verdict, bool emptied)
{
    switch (verdict) {
    case FOLDER_SAFE:
        return FILL_AS_IT_IS;
    case FOLDER_MENDABLE:
        return emptied ? MEND_AND_REMAKE : REFUSE_TO_FILL;
    case FOLDER_REFUSED:
        break;
    }
    return REFUSE_TO_FILL;
}
