// What the installer makes sure of after the confirmation and before the
// first deletion, so that an installation that could not complete deletes
// nothing: its own file does not lie in a directory it empties, every entry
// to delete can be reached exactly (the removal list), and the drive will
// have room for the files.
#pragma once

// Builds the removal list (removal_list.h) around the other checks. False,
// after a notice, when the installation must not begin; nothing has been
// deleted then, and abort_flag is set.
bool prepare_installation();
