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
#include "thousands.h"

namespace {

// "1 tile", "2 tiles".
std::string counted(long long n, const char *one, const char *many)
{
    return with_thousands(n) + " " + (n == 1 ? one : many);
}

// The tile of an empty block, as a cut writes one: clear in an RGBA tile,
// else the key colour (black without one).
std::vector<uint8_t> blank_tile(const cut_rule &rule, size_t bytes)
{
    std::vector<uint8_t> tile(bytes, 0);
    if (rule.rgba || !rule.has_key)
        return tile;
    for (size_t i = 0; i < bytes; i += 3)
        memcpy(&tile[i], rule.key, 3);
    return tile;
}

// "FIRST: 4 frames, 3 animated tiles of 7 frames in all in 5 blocks, 2 tiles written
// (12.png to 13.png)".
std::string frames_line(const options &o, const frame_animations &made, long long first)
{
    long long added = (long long)made.added_at.size();
    std::string line = o.sheets[0] + ": " + counted((long long)o.sheets.size(), "frame", "frames") +
                       ", " + counted(made.animated_tiles, "animated tile", "animated tiles") +
                       " of " + counted(made.frames, "frame", "frames") + " in all in " +
                       counted(made.animated_cells, "block", "blocks") + ", " +
                       counted(added, "tile written", "tiles written");
    if (added == 1)
        line += " (" + std::to_string(first) + ".png)";
    else if (added > 1)
        line += " (" + std::to_string(first) + ".png to " + std::to_string(first + added - 1) +
                ".png)";
    return line;
}

}  // namespace

frame_result animate_run_frames(const options &o, const cut_rule &rule,
                                const std::vector<sheet_map> &maps,
                                const std::vector<tile_animation> &earlier,
                                const std::set<std::string> &sheets_there, int offset_x,
                                int offset_y, long long held, long long memory_limit,
                                tile_set *set, deferred_output *deferring, write_pool *pool)
{
    frame_result result;
    result.animations = earlier;
    const sheet_map &first = maps[0];
    std::vector<frame_grid> grids;
    for (const sheet_map &map : maps) {
        frame_grid grid;
        grid.cells = map.cells.data();
        grid.cell_width = map.cell_width;
        grids.push_back(grid);
    }
    size_t cells = first.cells.size() / first.cell_width;
    std::vector<uint8_t> blank = blank_tile(rule, set->tile_bytes);
    size_t known = set->count;
    long long first_number = set->next;
    frame_animations made = animate_frames(grids, cells, o.frame_ms, earlier, blank.data(), set);
    long long needed = bytes_plus(held, tile_set_bytes(*set, (long long)set->count));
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
    block_grid grid = make_block_grid(0, 0, o.tile_width, o.tile_height, o.margin, o.spacing,
                                      offset_x, offset_y);
    for (size_t k = known; k < set->count; k++) {
        size_t cell = made.added_at[k - known];
        int x = block_left(grid, (int)(cell % first.columns));
        int y = block_top(grid, (int)(cell / first.columns));
        std::string path = tile_path(o.output_dir, set->numbers[k]);
        if (sheets_there.count(path) != 0)
            options_fail_after_writes("%s: it is the picture being cut", path.c_str());
        if (deferring == NULL) {
            hand_in_tile(pool, o, rule.rgba, std::move(path), tile_pixels(*set, k),
                         set->tile_bytes, o.sheets[0].c_str(), std::string());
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
        defer_tile(deferring, 0);
    }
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
        std::string line = frames_line(o, made, first_number);
        if (deferring != NULL)
            defer_text(deferring, 0, std::move(line));
        else
            print_in_order(pool, line);
    }
    return result;
}
