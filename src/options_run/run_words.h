// The words of an options run: its progress line, the verbose lines of a
// block, the grid offset found and each sheet's summary line.
#ifndef TILECUT_RUN_WORDS_H
#define TILECUT_RUN_WORDS_H

#include <stdint.h>
#include <time.h>

#include <string>

#include "cut_count.h"
#include "sheet.h"
#include "write_pool.h"

// The progress line on a terminal's standard error, redrawn at most ten
// times a second.
struct progress {
    bool shown = false;
    // With --max-tiles the new tiles are only found while the sheets are
    // cut, and written once every sheet is.
    const char *tiles_are = "written";
    struct timespec last = {};
};

// Draws "SHEET: D of B blocks, W tiles written", unless drawn less than a
// tenth of a second ago and not `force`d.
void draw_progress(progress *line, const sheet &s, long long done, long long blocks,
                   long long written, bool force);

// Clears the line, if it is shown.
void erase_progress(const progress &line);

// A repeat's verbose line: how it lies, and how far off a near repeat is.
std::string repeat_line(const char *sheet_path, int x, int y, long long number, uint32_t bits,
                        int off);

// A new tile's verbose line.
std::string written_line(const char *sheet_path, int x, int y, long long number);

// What --offset=auto found, in a line: the offset taken, what its cut
// writes, and what the cut at 0,0 writes (at least, where it stopped
// counting); `unsure` when the search could not count every offset;
// `after_cut` when no count fitted the limit, so that `taken` is what the
// cut wrote and the line is said once it is done.
std::string offset_line(const char *sheet_path, int x, int y, const cut_count &taken,
                        const cut_count &zero, bool unsure, bool after_cut = false);

// What -t auto took, in a line: the size, then its offset and counts as
// offset_line says them, what the cut at 0,0 writes only where the offset
// was searched (`zero` not NULL).
std::string size_line(const char *sheet_path, int width, int height, int x, int y,
                      const cut_count &taken, const cut_count *zero, bool unsure);

// What one sheet gave, in counts.
struct sheet_counts {
    long long blocks = 0, empty = 0, repeats = 0, written = 0;
    long long near_repeats = 0;  // repeats within --tolerance but not equal, beside `repeats`
    long long turned = 0;        // with --map=ldtk, turned repeats written as tiles
    long long first_written = 0;
};

// Prints the sheet's summary line in order; `near` (--tolerance) counts the
// near repeats apart.
void print_summary(write_pool *pool, const sheet &s, const sheet_counts &counts, bool near);

// With --frames, what the frames gave beside each one's own summary.
struct frames_counts {
    long long frames = 0;
    long long animated_tiles = 0, animation_frames = 0;  // those the map shows, and their frames
    long long animated_blocks = 0;
    long long written = 0, first_written = 0;  // the tiles the animations added
};

// "FIRST: F frames, A animated tiles of N frames in all in B blocks, W tiles
// written (X.png to Y.png)".
std::string frames_line(const char *sheet_path, const frames_counts &counts);

#endif
