// What a run cut short leaves behind: the temporary file beside OUT while
// packing, --extract's working folder while extracting. A signal that ends
// mkinstall (SIGINT, SIGTERM, SIGHUP, SIGPIPE) removes it, then ends the
// process as that signal would have; running out of memory removes it too,
// then ends with a message and EXIT_FAILED.
#pragma once

// Installs the signal handlers and the handler for memory running out,
// once, before anything is made.
void handle_interruptions();

// From now on an interruption removes path: a file, or a directory with all
// it holds; false when the path is too long to keep (nothing is then
// removed). then_remove_directory, when not null, is removed after it if it
// is empty (a DIR that --extract made).
bool remove_if_interrupted(const char* path, bool directory, const char* then_remove_directory);

// From now on an interruption removes nothing.
void keep_if_interrupted();

// Signals held back while what is left behind changes hands (made and
// registered, or put in place and forgotten), delivered when let through.
void hold_back_interruptions();
void let_interruptions_through();
