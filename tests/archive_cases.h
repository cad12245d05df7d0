// Installer files the installer must refuse, each with the reason its reader
// gives, and record names it must keep accepting. One table for every layer
// that reads an installer: the reader itself, install-cli (the corrupted box,
// nothing changed) and mkinstall --verify.
#pragma once

#include "archive_writer.h"

#include <string>
#include <vector>

// The installer every case starts from: "Plotter" into \Plotter, the
// records \Plotter\bin\plot.exe ("MZ plot") and \Plotter\empty.txt ("").
archive_contents sound_archive_contents();

struct refused_archive {
    const char* what;
    void (*change_contents)(archive_contents& contents);  // or nullptr
    void (*change_bytes)(std::string& bytes);             // after building; or nullptr
    const char* reason;                                   // as read_archive_header gives it
};
extern const std::vector<refused_archive> REFUSED_ARCHIVES;

// The installer file of a case, with TEST_STUB in front.
std::string refused_archive_bytes(const refused_archive& test);

// Records that stay allowed however odd they look: outside the target,
// relative, duplicated (the later wins), dotted, long components, device
// names. Each is added to the sound installer's records.
extern const std::vector<archive_record> ALLOWED_RECORDS;
