// The texts that the installer and mkinstall both show: the installer's
// refusals of a file, which mkinstall --verify quotes. Byte for byte the
// product's own, as every text in installer/texts.h.
#pragma once

#define CORRUPTED_TEXT "Sorry but this file is corrupted"
// A sound file whose names are in another code page: the code page recorded
// with its seal, and the system's (unsigned: a crafted file may record any
// 32-bit number).
#define OTHER_CODE_PAGE_FORMAT                                                                                         \
    "Sorry but this installer was made for Windows code page %u, and this Windows uses code page %u"
