// How the run's thread gives the write pool its work: a tile to write, with
// the line to print once it is written, and the safe points between tiles
// where a signal from outside ends the run.
#ifndef TILECUT_HAND_IN_H
#define TILECUT_HAND_IN_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "options.h"
#include "write_pool.h"

// A safe point for a signal from outside: the tiles handed in are finished
// and their lines printed first, so that no writer makes a temporary file
// after the clean-up and the log names every tile on disk.
void stop_at_safe_point(write_pool *pool);

// Hands tile `tile` (RGBA if `rgba`) to the writers as `path`, cut from
// `sheet_path`, with the line printed once it is written (none if empty);
// with `palette`, as its indices in it (in sub-palette `sub_palette`).
// A failure is thrown (run_error.h).
void hand_in_tile(write_pool *pool, const options &o, bool rgba, std::string path,
                  const uint8_t *tile, size_t bytes, const char *sheet_path, std::string line,
                  const struct run_palette *palette = nullptr, int sub_palette = 0);

#endif
