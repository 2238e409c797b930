// Noticing that a tile file written by this run may have changed on disk
// since: through inotify where the kernel offers it, else by asking the file
// system at every check whether the file is still the one written.
// With inotify a bounded number of watches is used: one on the directory,
// and one for each tile that came to be a hard link or a symbolic link.
#ifndef TILECUT_TILE_WATCH_H
#define TILECUT_TILE_WATCH_H

#include <stddef.h>
#include <sys/stat.h>

// Opens the kernel's change notices on the current directory; without them
// every check asks the file system.
void start_watching_tiles();

// Starts watching the tile just written as `name`, before any other notice
// is taken in; `written` is what fstat said of it before it was renamed
// into place. Tiles are numbered in the
// order they are watched, from 0.
void watch_new_tile(const char *name, const struct stat &written);

// Takes in the notices that arrived since the last call.
void collect_change_notices();

// Whether tile `index`, named `name`, may hold something else than when it
// was written or last read back.
bool tile_may_have_changed(size_t index, const char *name);

// Called just before tile `index` is read back: watches it anew and notes
// what the file system says of it, so that a change while it is read is
// noticed next time.
void tile_read_back(size_t index, const char *name);

#endif
