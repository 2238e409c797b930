// The new tiles of the animations take the paths, the budget, the palette and the lines a cut's
// new tiles take, in number order after every frame's; the summary line counts the animated
// tiles and their frames beside the blocks that show them.
#include "frame_run.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "frame_animation.h"
#include "hand_in.h"
#include "map_cells.h"
#include "memory_ledger.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "run_error.h"
#include "run_palette.h"
#include "run_words.h"

namespace {

// The tile of an empty block, as a cut writes one: clear in an RGBA tile,
// else the key colour (black without one), which refuse_empty_frames keeps
// out of the animations.
std::vector<uint8_t> blank_tile(const cut_rule &rule, size_t bytes)
{
    std::vector<uint8_t> tile(bytes, 0);
    if (rule.rgba || !rule.has_key)
        return tile;
    for (size_t i = 0; i < bytes; i += 3)
        memcpy(&tile[i], rule.key, 3);
    return tile;
}

// RGB tiles, those there with --append, have no clear pixel, and an
// animation no empty frame: a block empty in some frames and not in others
// would flash the key colour where it is empty, so the run refuses it.
void refuse_empty_frames(const options &o, const cut_rule &rule,
                         const std::vector<frame_grid> &grids, size_t cells, const tile_set &set,
                         const block_grid &grid, int columns)
{
    if (rule.rgba || set.count == 0)
        return;
    for (size_t i = 0; i < cells; i++) {
        int empty = -1;
        bool shown = false;
        for (size_t k = 0; k < grids.size(); k++) {
            bool is_empty = cell_at(grids[k].cells, grids[k].cell_width, i) == 0;
            if (is_empty && empty < 0)
                empty = (int)k;
            shown = shown || !is_empty;
        }
        if (empty >= 0 && shown)
            options_fail_after_writes(
                "%s: the block at %d,%d is empty, and %s is RGB: an animated tile's frame cannot "
                "be clear in it, only the key colour; cut into another directory for tiles whose "
                "key colour is clear",
                o.sheets[(size_t)empty].c_str(), block_left(grid, (int)(i % (size_t)columns)),
                block_top(grid, (int)(i / (size_t)columns)),
                tile_path(o.output_dir, set.numbers.front()).c_str());
    }
}

// With --no-new-tiles: the blocks of the picture that need a tile not there
// (numbered `new_from` or past), each counted once however many frames and
// tiles it needs, as the frames' cuts cannot; the first is named in the
// first frame where its block is new, or by its animation when every frame
// of it is there.
void count_blocks_not_there(const std::vector<frame_grid> &grids, const frame_animations &made,
                            const tile_set &set, long long new_from, const block_grid &grid,
                            int columns, deferred_output *deferring)
{
    auto is_new = [&set, new_from](uint32_t cell) {
        uint32_t id = cell & TILE_ID_MASK;
        return id != 0 && set.first + (long long)id - 1 >= new_from;
    };
    deferring->unmatched = 0;
    deferring->past_sheet = -1;
    for (size_t i = 0; i < made.cells.size(); i++) {
        int frame = -1;
        for (size_t k = 0; k < grids.size() && frame < 0; k++)
            if (is_new(cell_at(grids[k].cells, grids[k].cell_width, i)))
                frame = (int)k;
        if (frame < 0 && !is_new(made.cells[i]))
            continue;
        if (deferring->unmatched++ == 0) {
            deferring->past_sheet = frame < 0 ? 0 : frame;
            deferring->past_animation = frame < 0;
            deferring->past_x = block_left(grid, (int)(i % (size_t)columns));
            deferring->past_y = block_top(grid, (int)(i / (size_t)columns));
        }
    }
}

}  // namespace

frame_result animate_run_frames(const options &o, const cut_rule &rule,
                                const std::vector<sheet_map> &maps,
                                const std::vector<tile_animation> &earlier,
                                const std::set<std::string> &sheets_there, int offset_x,
                                int offset_y, const memory_ledger &beside,
                                long long memory_limit, tile_set *set,
                                deferred_output *deferring, write_pool *pool)
{
    frame_result result;
    result.animations = earlier;
    const sheet_map &first = maps[0];
    std::vector<frame_grid> grids;
    for (const sheet_map &map : maps) {
        // Every frame is cut on the first's grid (sheet_run.cpp).
        if (map.columns != first.columns || map.rows != first.rows ||
            map.cells.size() / map.cell_width != first.cells.size() / first.cell_width)
            options_fail_after_writes("%s: a frame was cut on another grid than the first",
                                      o.sheets[grids.size()].c_str());
        frame_grid grid;
        grid.cells = map.cells.data();
        grid.cell_width = map.cell_width;
        grids.push_back(grid);
    }
    size_t cells = first.cells.size() / first.cell_width;
    block_grid grid = make_block_grid(0, 0, o.tile_width, o.tile_height, o.margin, o.spacing,
                                      offset_x, offset_y);
    refuse_empty_frames(o, rule, grids, cells, *set, grid, first.columns);
    // The animations' cells, and the map made of them (at most 4 bytes a
    // cell), beside the frames' maps they are made from.
    size_t changing = changing_cells(grids, cells);
    memory_ledger ledger = beside;
    ledger.animations = bytes_plus(animation_work_bytes(cells, changing),
                                   bytes_times((long long)cells, (long long)sizeof(uint32_t)));
    ledger.tiles = tile_set_bytes(*set, (long long)set->count);
    long long work = ledger_total(ledger);
    if (work > memory_limit)
        options_fail_after_writes("%s: too big for the memory limit: the animations of %lld "
                                  "changing blocks in %lld frames need %s (%s), the limit is %s",
                                  o.sheets[0].c_str(), (long long)changing,
                                  (long long)maps.size(), in_bytes(work).c_str(),
                                  ledger_parts(ledger).c_str(), in_bytes(memory_limit).c_str());
    std::vector<uint8_t> blank = blank_tile(rule, set->tile_bytes);
    size_t known = set->count;
    long long first_number = set->next;
    // The first tile not there from before: the frames' cuts may have added some.
    long long new_from = deferring != NULL && set->count > deferring->earlier
                             ? set->numbers[deferring->earlier]
                             : set->next;
    frame_animations made = animate_frames(grids, cells, o.frame_ms, earlier, blank.data(), set);
    ledger.tiles = tile_set_bytes(*set, (long long)set->count);
    long long needed = ledger_total(ledger);
    if (needed > memory_limit)
        options_fail_after_writes("%s: too many distinct tiles for the memory limit: %lld tiles "
                                  "and what the run holds beside them need %s, the limit is %s",
                                  o.sheets[0].c_str(), (long long)set->count,
                                  in_bytes(needed).c_str(), in_bytes(memory_limit).c_str());
    if (set->count > known && set->next - 1 > INT_MAX)
        options_fail_after_writes("tile numbers have run out: the next tile would be %lld.png",
                                  set->next - 1);
    if (set->count > known)
        map_id(*set, set->next - 1);
    for (size_t k = known; k < set->count; k++) {
        size_t cell = made.added_at[k - known];
        int x = block_left(grid, (int)(cell % first.columns));
        int y = block_top(grid, (int)(cell / first.columns));
        std::string path = tile_path(o.output_dir, set->numbers[k]);
        if (sheets_there.count(path) != 0)
            options_fail_after_writes("%s: it is the picture being cut", path.c_str());
        // Its line names the first block that needed it.
        bool verbose = o.level == verbosity::verbose;
        if (deferring == NULL) {
            hand_in_tile(pool, o, rule.rgba, std::move(path), tile_pixels(*set, k),
                         set->tile_bytes, o.sheets[0].c_str(),
                         verbose ? written_line(o.sheets[0].c_str(), x, y, set->numbers[k])
                                 : std::string());
            continue;
        }
        // Every frame tile and animated tile counts against --max-tiles.
        bool past_budget = o.max_tiles != 0 && (long long)k >= o.max_tiles;
        if (past_budget && deferring->past_sheet < 0) {
            deferring->past_sheet = 0;
            deferring->past_x = x;
            deferring->past_y = y;
        }
        if (deferring->palette != NULL)
            add_tile_colours(deferring->palette, tile_pixels(*set, k), set->tile_bytes, 0, x, y);
        if (verbose)
            defer_line(deferring, deferred_kind::written_line, 0, x, y, set->numbers[k], 0);
        else
            defer_tile(deferring, 0);
    }
    if (o.no_new_tiles)
        count_blocks_not_there(grids, made, *set, new_from, grid, first.columns, deferring);
    result.animations.insert(result.animations.end(), made.added.begin(), made.added.end());
    std::sort(result.animations.begin(), result.animations.end(),
              [](const tile_animation &a, const tile_animation &b) { return a.number < b.number; });
    // The map's cells, as wide as its widest.
    result.map.columns = first.columns;
    result.map.rows = first.rows;
    for (uint32_t cell : made.cells)
        result.map.cell_width = std::max(result.map.cell_width, cell_width(cell));
    for (uint32_t cell : made.cells)
        add_map_cell(&result.map, cell);
    if (o.level != verbosity::quiet) {
        frames_counts counts;
        counts.frames = (long long)o.sheets.size();
        counts.animated_tiles = made.animated_tiles;
        counts.animation_frames = made.frames;
        counts.animated_blocks = made.animated_cells;
        counts.written = (long long)made.added_at.size();
        counts.first_written = first_number;
        std::string line = frames_line(o.sheets[0].c_str(), counts);
        if (deferring != NULL)
            defer_text(deferring, 0, std::move(line));
        else
            print_in_order(pool, line);
    }
    return result;
}

void mark_animated_blocks(const frame_result &made, const tile_set &set, preview_marks *marks)
{
    const sheet_map &map = made.map;
    size_t cells = map.cells.size() / map.cell_width;
    for (size_t i = 0; i < cells; i++) {
        uint32_t id = cell_at(map.cells.data(), map.cell_width, i) & TILE_ID_MASK;
        long long number = set.first + (long long)id - 1;
        auto at = std::lower_bound(
            made.animations.begin(), made.animations.end(), number,
            [](const tile_animation &a, long long n) { return a.number < n; });
        if (id != 0 && at != made.animations.end() && at->number == number)
            set_block_mark(marks, i, block_mark::animated, number);
    }
}
