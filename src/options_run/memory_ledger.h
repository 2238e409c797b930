// What an options run holds at one of its memory checks, term by term, so
// that every check totals the same figures and every message names them the
// same way and in the same order.
#ifndef TILECUT_MEMORY_LEDGER_H
#define TILECUT_MEMORY_LEDGER_H

#include <string>

// Each term in bytes; a check sets the terms it counts. The message names
// a term that is not 0, and always names the ones its check must show: the
// bands (when band_rows is set), the search's pass and its sets (when
// searching), the block map (when keeps_map), the tiles so far and the
// writers' queue.
struct memory_ledger {
    long long bands = 0;  // the cut's two bands and their blocks
    int band_rows = 0;    // the rows of a band, for the message
    bool searching = false;     // --offset=auto's search
    long long search_pass = 0;  // its bands and the hashes of their rows
    long long offset_sets = 0;  // the offsets' sets of tiles
    long long source = 0;       // the PNG reader's rows, or the picture as read and as RGBA
    bool streamed = false;      // which of the two `source` is
    bool keeps_map = false;     // with --map
    long long block_map = 0;    // the sheet's map cells
    long long wider_map = 0;    // its cells made wider, beside the old while they widen
    long long earlier_maps = 0;   // the cells of the sheets cut so far, kept for their maps
    long long marks = 0;          // the sheet's preview marks
    long long earlier_marks = 0;  // with --max-tiles, the marks of the sheets cut so far
    long long deferred = 0;       // what --max-tiles defers until every sheet is cut
    long long animations = 0;     // with --frames, the animated cells and their map
    long long tiles = 0;          // the tile set
    long long writers = 0;        // the writers' queue at its fullest
    // The terms of the checks whose messages name no parts.
    long long preview_rows = 0;  // a preview's painter and writer, and the sheet's row
    long long atlas = 0;         // an atlas built whole: its pixels and its pointers
    long long tile_there = 0;    // with --append, a tile there being read
};

// Every term added, saturating as bytes_plus does.
long long ledger_total(const memory_ledger &ledger);

// "two bands of 16 rows and their blocks 1.5 KiB, ..., the writers' queue
// 2 MiB": the terms, named as the run's messages name them (all but the
// last three, which no message names).
std::string ledger_parts(const memory_ledger &ledger);

#endif
