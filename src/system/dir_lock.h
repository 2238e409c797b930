// Keeping two runs from writing one directory at once: a run holds a lock
// on the directory it writes for its whole length, and a second run waits.
#ifndef TILECUT_DIR_LOCK_H
#define TILECUT_DIR_LOCK_H

#include <string>

// Takes an exclusive lock on the directory `path` (flock on its descriptor),
// waiting while another process holds it. The lock is the process's until
// it ends: the descriptor is kept open and never closed. Returns false with
// the reason in `error` if the directory cannot be opened or locked.
bool lock_directory(const char *path, std::string *error);

#endif
