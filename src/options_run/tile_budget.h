// --max-tiles, --no-new-tiles and --indexed: a run with a budget (or a
// palette to settle) hands nothing to the writers and prints nothing while
// it cuts. It notes, in order, each tile it would write and
// each line it would print, a few bytes each (the tiles' pixels are in the
// tile set already), and once every sheet is cut either does them all, so
// that what it writes and prints is what it would without the budget, or
// fails having written nothing.
#ifndef TILECUT_TILE_BUDGET_H
#define TILECUT_TILE_BUDGET_H

#include <stdint.h>

#include <string>
#include <vector>

#include "options.h"
#include "run_words.h"
#include "sheet.h"
#include "tile_set.h"
#include "write_pool.h"

enum class deferred_kind : uint8_t {
    tiles,         // the next `number` new tiles of the set, in order
    written_line,  // the next new tile, with its line "block at X,Y written as N.png"
    repeat_line,   // "block at X,Y repeats N.png", lying as `bits` say, `off` as near
    summary,       // the summary line of the sheet, summary number `number`
    text,          // line `number` of the texts, as it is
};

struct deferred_event {
    deferred_kind kind = deferred_kind::tiles;
    uint8_t off = 0;  // a near repeat's greatest difference (--tolerance is at most 255)
    uint32_t bits = 0;
    int sheet = 0;  // the sheet's place among the run's sheets
    int x = 0, y = 0;
    long long number = 0;
};

struct deferred_output {
    std::vector<deferred_event> events;
    std::vector<std::string> texts;  // lines made whole before they were deferred
    // The first new tile past the budget: its sheet and block.
    int past_sheet = -1;
    int past_x = 0, past_y = 0;
    // With --no-new-tiles: the tiles there from before, and the blocks that
    // repeat none of them (new tiles, and repeats of those); with --frames,
    // the blocks of the picture that need a tile not there, the first one
    // past the budget a block whose frames are there and its animation not
    // when `past_animation`.
    size_t earlier = 0;
    long long unmatched = 0;
    bool past_animation = false;
    struct run_palette *palette = nullptr;  // with --indexed: the new tiles' colours
};

// What the events take, for the memory limit: as much again as they hold,
// for the vector to grow into, as the tile set counts its own.
long long deferred_bytes(const deferred_output &deferred);

// Notes one more new tile, cut from sheet `sheet`.
void defer_tile(deferred_output *deferred, int sheet);

// Notes `line`, to print as it is.
void defer_text(deferred_output *deferred, int sheet, std::string line);

// Notes a line of `kind` to print.
void defer_line(deferred_output *deferred, deferred_kind kind, int sheet, int x, int y,
                long long number, uint32_t bits, int off = 0);

// "1st", "2nd", "3rd", "4th", "11th", "112th", "121st".
std::string ordinal(long long n);

// Fails the run (run_failure) if `set` holds more than o.max_tiles tiles,
// naming how many it needs and the first past the budget: a block of
// `sheets`, or with --append a tile already there.
void check_tile_budget(const options &o, const tile_set &set, size_t earlier_tiles,
                       const deferred_output &deferred);

// With --no-new-tiles, fails the run (run_failure) if a block repeats no
// tile there from before, naming the first such block and how many there are.
void check_no_new_tiles(const options &o, const deferred_output &deferred);

// Once every sheet is cut within the budget: hands the tiles to the writers
// and the lines to print in the order the cut found them, as a run without
// the budget does while it cuts; with --indexed as palette tiles of
// `palette`. The new tiles are the set's from position `first` on;
// `summaries` are the sheets' counts the summary events name.
void write_deferred(const options &o, bool rgba, const std::vector<sheet> &sheets,
                    const tile_set &set, size_t first, const deferred_output &deferred,
                    const std::vector<sheet_counts> &summaries, write_pool *pool,
                    const struct run_palette *palette);

#endif
