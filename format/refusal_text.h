// The one text that the installer and mkinstall both show: the installer's
// refusal of a damaged or hostile file, which mkinstall --verify quotes.
// Byte for byte the product's own, as every text in installer/texts.h.
#pragma once

#define CORRUPTED_TEXT "Sorry but this file is corrupted"
