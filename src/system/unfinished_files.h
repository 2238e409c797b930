// The files a run is making, which must not outlive it: a register that a signal handler can
// read and empty, and the directories the run made for them.
#ifndef TILECUT_UNFINISHED_FILES_H
#define TILECUT_UNFINISHED_FILES_H

#include <stddef.h>

// How many files may be noted at once (note_unfinished), and on how many
// threads files are made: the writers, of which a run starts at most 32, and
// the run's own, with room to spare.
const int most_unfinished_files = 256;
const int most_file_making_threads = 64;

// Notes `path` as a file that is about to be made and must be removed if
// the run ends before it is finished. Returns a handle for forget_unfinished,
// or -1 if the path cannot be held (too long, too many at once, made on
// more than most_file_making_threads threads, or the run is ending and its
// files are being removed): then it must not be made.
// After a handle, the attempt to make the file must be followed by
// created_unfinished.
int note_unfinished(const char *path);

// The file just noted is made, or could not be: a removal may go on.
void created_unfinished();

// The file noted under `handle` is finished (renamed into place) or gone.
void forget_unfinished(int handle);

// Removes every noted file, once those being made are made, and lets no
// new one be noted; then the directories note_made_directories named, if
// they are empty. Safe to call from a signal handler.
void remove_unfinished_files();

// The run made the directory `path` and those above it down from the first
// `above` characters of the path (which were there): a run that ends before
// it has written a file into them leaves none of them.
void note_made_directories(const char *path, size_t above);

#endif
