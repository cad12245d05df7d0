// The guard against a second run over the same directories, taken after
// the self-check and before the first question.
#pragma once

// Holds, until the process ends, one lock per directory the installer
// empties, named from the directory as the name rules fold it, without a
// drive (none is chosen yet). False, after the notice, when another run
// holds one.
bool hold_installation_lock();
