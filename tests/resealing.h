// Seals an installer's bytes anew, as mkinstall would have sealed them: a
// test or the fuzzer that damages a sealed file on purpose then reaches the
// checks behind the seal (the index, the compressed frame) rather than
// stopping at the checksum every change breaks.
#pragma once

#include <string>

// Stamps the checksum of the bytes as they are into their seal. False, the
// bytes unchanged, when the file has no whole seal where its trailer says
// the archive starts.
bool reseal_installer(std::string& bytes);
