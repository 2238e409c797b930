// Each sheet is checked against --memory from its header, then read a band ahead while the
// band cutter finds each block's repeat in parallel; the run's thread then takes the blocks in
// order, numbering new tiles and handing them to the write pool.
#include "sheet_cut.h"

#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "band_cutter.h"
#include "band_reader.h"
#include "blocks.h"
#include "cut_count.h"
#include "fork_join.h"
#include "grid_finder.h"
#include "hand_in.h"
#include "map_cells.h"
#include "map_io.h"
#include "map_output.h"
#include "memory_ledger.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "preview.h"
#include "run_error.h"
#include "run_palette.h"
#include "run_words.h"
#include "sheet.h"
#include "signals.h"
#include "thousands.h"
#include "tile_budget.h"
#include "tile_set.h"
#include "write_pool.h"

namespace {

// Whether a turned repeat is a repeat where the grid and the tile size are
// chosen: LDtk flips a tile but cannot turn it, so there a turned repeat is
// a tile of its own, as the cut writes it.
bool turned_repeats_count(const options &o)
{
    return o.rotations && o.map != map_format::ldtk;
}

// Whether a mirrored repeat is one there: with --flips, and with --rotations,
// whose mirrors LDtk draws too.
bool mirrored_repeats_count(const options &o)
{
    return o.flips || (o.rotations && !turned_repeats_count(o));
}

// An offset and what the cut writes there, with what it writes at 0,0;
// `counted` when the count is the cut's, not the search's estimate.
struct offset_count {
    int x = 0, y = 0;
    cut_count count, zero;
    bool counted = false;
    bool unsure = false;  // the search could not count every offset
};

// One sheet being cut, and what the steps of its cut share.
struct sheet_cut {
    sheet *s = NULL;
    const options *o = NULL;
    const std::set<std::string> *sheets_there = NULL;  // tile names that are sheets
    const run_memory *memory = NULL;
    band_cutter *cutter = NULL;
    tile_set *set = NULL;
    write_pool *pool = NULL;
    block_grid grid;
    cut_rule rule;            // the run's, with the sheet's key_marks_empty
    bool keep_cells = false;  // with --map
    // Without --alpha, a sheet whose header allows see-through pixels is
    // looked at for one, until one is seen.
    bool look_for_see_through = false;
    bool seen_see_through = false;
    int sheet_index = 0;      // its place among the run's sheets
    deferred_output *deferring = NULL;  // with --max-tiles: what it does once every sheet is cut
    int offset_x = 0, offset_y = 0;  // the grid's, given or found
    // --offset=auto's offset where no count of a cut fitted the limit: its
    // line waits for the cut's counts.
    bool offset_uncounted = false;
    offset_count offset_taken;
    memory_ledger holding;    // what the run holds beside the tile set and what it defers
    near_probe probe;         // for the tiles added since a band was cut
    progress line;
    sheet_tally tally;
};

// What the run holds now, with `tiles` for the tile set.
memory_ledger ledger_now(const sheet_cut &cut, long long tiles)
{
    memory_ledger ledger = cut.holding;
    if (cut.deferring != NULL)
        ledger.deferred = deferred_bytes(*cut.deferring);
    ledger.tiles = tiles;
    return ledger;
}

// Checks what --max-tiles, --no-new-tiles, --indexed or --atlas-max (with
// animations) defers, once it has grown, against the limit.
void check_deferred(const sheet_cut &cut)
{
    long long needed =
        ledger_total(ledger_now(cut, tile_set_bytes(*cut.set, (long long)cut.set->count)));
    const options &o = *cut.o;
    const char *deferring = o.max_tiles != 0 ? "--max-tiles"
                            : o.no_new_tiles ? "--no-new-tiles"
                            : o.indexed      ? "--indexed"
                            : o.atlas_max > 0 ? "--atlas-max"
                                              : "--frames";
    if (needed <= cut.memory->limit)
        return;
    size_t held = cut.deferring->events.size();
    options_fail("%s: too much to hold back for %s: %s %s of tiles, held until every sheet "
                 "is cut, and what the run holds beside them need %s, the limit is %s",
                 cut.s->path.c_str(), deferring, with_thousands((long long)held).c_str(),
                 held == 1 ? "line or run" : "lines and runs", in_bytes(needed).c_str(),
                 in_bytes(cut.memory->limit).c_str());
}

// Makes the map's cells wide enough for the id of tile `number`. The old
// cells and the wider ones are held at once while it widens: with what the
// run holds beside them (cut->holding, whose block map is then the wider) and
// the tile set (`set_bytes`), they must fit the limit.
void widen_for(sheet_cut *cut, long long number, long long set_bytes)
{
    sheet_tally *tally = &cut->tally;
    // An id too big for a map is refused where the cell is made (map_id).
    long long id = std::min(number - cut->set->first + 1, (long long)TILE_ID_MASK);
    int width = cell_width((uint32_t)id);
    if (width <= tally->map.cell_width)
        return;
    long long wider = bytes_times(tally->counts.blocks, width);
    memory_ledger widening = ledger_now(*cut, set_bytes);
    widening.wider_map = wider;
    long long needed = ledger_total(widening);
    if (needed > cut->memory->limit)
        options_fail_after_writes("%s: too many distinct tiles for the memory limit: for %lld.png "
                                  "the block map needs %d bytes a block, and with what the run "
                                  "holds beside it %s, the limit is %s", cut->s->path.c_str(),
                                  number, width, in_bytes(needed).c_str(),
                                  in_bytes(cut->memory->limit).c_str());
    widen_map_cells(&tally->map, width, tally->counts.blocks);
    cut->holding.block_map = wider;
}

// The sheet's block grid and its tally, before any block is cut.
void lay_out_cut(sheet_cut *cut)
{
    const options &o = *cut->o;
    cut->grid = make_block_grid(cut->s->width, cut->s->height, o.tile_width, o.tile_height,
                                o.margin, o.spacing, cut->offset_x, cut->offset_y);
    cut->look_for_see_through = !o.alpha && (!cut->s->streamed || cut->s->stream.has_alpha);
    cut->keep_cells = o.map != map_format::none;
    cut->tally.counts.blocks = (long long)cut->grid.columns * cut->grid.rows;
    cut->tally.map.columns = cut->grid.columns;
    cut->tally.map.rows = cut->grid.rows;
    cut->tally.counts.first_written = cut->set->next;
    if (o.preview)
        start_preview_marks(&cut->tally.marks, cut->grid);
}

// Whether the cut at `a` is the one to take over that at `b`: fewer tiles
// written, then more whole blocks, then the smallest Y, then X.
bool cuts_better(const offset_count &a, const offset_count &b)
{
    if (a.count.tiles != b.count.tiles)
        return a.count.tiles < b.count.tiles;
    if (a.count.whole_blocks != b.count.whole_blocks)
        return a.count.whole_blocks > b.count.whole_blocks;
    return a.y != b.y ? a.y < b.y : a.x < b.x;
}

// The counts of `offsets` (0,0 last), the first alone and then up to
// `threads` at once, each thread taking the next offset in the list (a
// streamed sheet decoded for each count on a stream of its own, the run's
// left at its first row), with the figures
// of the counts one after another (count_shortlist). Each stops once past
// the fewest tiles of a listed count finished other than 0,0's: it then has
// more than the best, as it would have stopped one after the other too, and
// cannot win. 0,0's figure is said, so it is counted again where the bound
// it saw was not the others' final best. Empty where a signal came, unless
// the safe point ends the run, or where no helper could start.
std::vector<offset_count> count_side_by_side(
    sheet_cut *cut, const count_rule &how, const std::vector<std::pair<int, int>> &offsets,
    long long most_bytes, int threads,
    const std::function<bool(const offset_count &)> &listed)
{
    const sheet *s = cut->s;
    const options &o = *cut->o;
    std::vector<offset_count> counts(offsets.size());
    size_t zero_at = offsets.size() - 1;
    std::atomic<long long> fewest(LLONG_MAX);
    std::atomic<size_t> next(0);
    std::atomic<bool> stopping(false);
    auto count_at = [&](size_t i, long long most_tiles, const std::atomic<long long> *now,
                        const std::function<bool()> &go_on) {
        block_grid grid = make_block_grid(s->width, s->height, o.tile_width, o.tile_height,
                                          o.margin, o.spacing, offsets[i].first,
                                          offsets[i].second);
        offset_count &here = counts[i];
        here.x = offsets[i].first;
        here.y = offsets[i].second;
        std::string error;
        sheet own;
        sheet *counted = cut->s;
        if (s->streamed) {
            copy_looked_at(*s, &own);
            own.streamed = true;
            own.stream_bytes = s->stream_bytes;
            if (!reopen_sheet(&own, o.has_key ? o.key : NULL, &error))
                options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
            counted = &own;
        }
        if (!count_cut(counted, grid, how, *cut->set, most_tiles, most_bytes, &here.count,
                       &error, NULL, now, go_on))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    };
    // Only the run's thread looks for a signal, between the bands of the
    // counts it makes, and then stops every count at its next band, so that
    // the helpers are joined before it ends the run. Once it has no offset
    // left, a signal waits for the counts still going, as it waits for a
    // count made one after another.
    std::function<bool()> on_the_run = [&stopping] {
        if (signal_waiting())
            stopping = true;
        return !stopping;
    };
    std::function<bool()> on_a_helper = [&stopping] { return !stopping; };
    stop_at_safe_point(cut->pool);
    fork_join helpers;
    try {
        start_fork_join(&helpers, threads - 1);
    } catch (const std::bad_alloc &) {
        return std::vector<offset_count>();
    }
    auto count_next = [&](size_t i, const std::function<bool()> &go_on) {
        count_at(i, LLONG_MAX, &fewest, go_on);
        const offset_count &here = counts[i];
        if (i == zero_at || here.count.stopped || !listed(here))
            return;
        long long seen = fewest.load();
        while (here.count.tiles < seen && !fewest.compare_exchange_weak(seen, here.count.tiles)) {
        }
    };
    // The search's first pick alone first: the others, off the grid it finds
    // as a rule, then stop soon past its tiles, where beside it they ran on
    // until it was done (on the bench's 4096 x 4096 level, 250 MB at the
    // peak against 60, and no sooner done).
    next = 1;
    count_next(0, on_the_run);
    // A streamed sheet's counts side by side take no more room in all than
    // one count alone: each is bounded by the first's tiles, and as many run
    // as that bound's room fits in one count's; none beside it where the
    // first set no bound. A sheet held whole is counted as --memory allows.
    int at_once = threads;
    if (s->streamed) {
        long long first = fewest.load();
        block_grid grid = make_block_grid(s->width, s->height, o.tile_width, o.tile_height,
                                          o.margin, o.spacing, 0, 0);
        long long each = bytes_plus(band_reader_bytes(grid, s->width),
                                    tile_set_bytes(*cut->set, first == LLONG_MAX ? 0 : first + 1));
        at_once = first == LLONG_MAX ? 1 : (int)std::max(1LL, std::min<long long>(
                                                                   threads, most_bytes / each));
    }
    run_on_all(&helpers, [&](int number) {
        if (number >= at_once)
            return;
        const std::function<bool()> &go_on = number == 0 ? on_the_run : on_a_helper;
        try {
            for (size_t i; go_on() && (i = next++) < offsets.size();)
                count_next(i, go_on);
        } catch (...) {
            stopping = true;
            throw;
        }
    });
    stop_fork_join(&helpers);
    if (stopping) {
        stop_at_safe_point(cut->pool);
        return std::vector<offset_count>();
    }
    // One after the other, 0,0 stops once past `best`, the fewest of the
    // others': where it saw more, it went on past where it would have stopped.
    long long best = fewest.load();
    const cut_count &zero = counts[zero_at].count;
    if (best != LLONG_MAX && zero.tiles > best && !(zero.stopped && zero.tiles == best + 1))
        count_at(zero_at, best, NULL, std::function<bool()>());
    return counts;
}

// --offset=auto's second step: the cut is counted at each offset the search
// shortlisted and at 0,0, each stopped once it has more tiles than the best
// so far, and its own tiles within `most_bytes`; the best by cuts_better is
// taken. Up to `side_by_side` of them are counted at once, with the same
// figures (count_side_by_side); -t auto's
// counts bounded by `weight` too (unless NULL) are counted one after the
// other, as those it stopped are counted again. Where the
// list is every offset of a lattice, unsifted (`unsifted`), one with no
// non-empty whole block is not taken, other than 0,0, as the search would
// not have listed it. The sheet is left at its first row.
offset_count count_shortlist(sheet_cut *cut, const grid_choice &choice, long long most_bytes,
                             int side_by_side = 1, const weight_bound *weight = NULL,
                             bool unsifted = false)
{
    sheet *s = cut->s;
    const options &o = *cut->o;
    count_rule how;
    how.rule = cut->rule;
    how.rule.key_marks_empty = s->key_marks_empty;
    how.flips = mirrored_repeats_count(o);
    how.rotations = turned_repeats_count(o);
    how.tolerance = o.tolerance;
    // 0,0 last, as a cut off its grid writes many tiles: past the best's it
    // stops, and the line says "at least".
    std::vector<std::pair<int, int>> offsets;
    for (const std::pair<int, int> &at : choice.shortlist)
        if (at != std::make_pair(0, 0))
            offsets.push_back(at);
    offsets.push_back({0, 0});
    const uint8_t *key = o.has_key ? o.key : NULL;
    std::string error;
    auto count_at = [&](std::pair<int, int> at, long long most_tiles, const weight_bound *bound) {
        stop_at_safe_point(cut->pool);
        block_grid grid = make_block_grid(s->width, s->height, o.tile_width, o.tile_height,
                                          o.margin, o.spacing, at.first, at.second);
        offset_count here;
        here.x = at.first;
        here.y = at.second;
        if (!count_cut(s, grid, how, *cut->set, most_tiles, most_bytes, &here.count, &error,
                       bound) ||
            !rewind_sheet(s, key, &error))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
        return here;
    };
    offset_count best;
    bool found = false;
    cut_count zero;
    std::vector<offset_count> outweighed;
    auto listed = [&](const offset_count &here) {
        return !unsifted || here.count.whole_blocks > 0 ||
               std::make_pair(here.x, here.y) == offsets.back();
    };
    std::vector<offset_count> counted;
    if (weight == NULL && side_by_side > 1 && offsets.size() > 1)
        counted = count_side_by_side(cut, how, offsets, most_bytes,
                                     std::min(side_by_side, (int)offsets.size()), listed);
    for (size_t i = 0; i < offsets.size(); i++) {
        const std::pair<int, int> &at = offsets[i];
        offset_count here = i < counted.size()
                                ? counted[i]
                                : count_at(at, found ? best.count.tiles : LLONG_MAX, weight);
        if (at == offsets.back())
            zero = here.count;
        if (here.count.outweighed)
            outweighed.push_back(here);
        if (here.count.stopped || !listed(here))
            continue;
        if (!found || cuts_better(here, best))
            best = here;
        found = true;
    }
    if (weight != NULL && found) {
        // The size may win: an offset its weight stopped may still have had
        // fewer tiles than the best, and is counted again without it, as are
        // 0,0's tiles, past the best's, so that the offset and the counts are
        // those of the counts without the bound.
        for (const offset_count &stopped : outweighed) {
            std::pair<int, int> at(stopped.x, stopped.y);
            if (stopped.count.tiles > best.count.tiles)
                continue;
            offset_count here = count_at(at, best.count.tiles, NULL);
            if (!here.count.stopped && listed(here) && cuts_better(here, best))
                best = here;
        }
        if (std::make_pair(best.x, best.y) != offsets.back())
            zero = count_at(offsets.back(), best.count.tiles, NULL).count;
        else
            zero = best.count;
    }
    best.counted = found;
    if (!found) {
        // No count fitted in the limit: the search's choice and its counts.
        best.x = choice.offset_x;
        best.y = choice.offset_y;
        best.count.tiles = choice.tiles;
        best.count.blocks = choice.blocks;
    }
    best.zero = zero;
    return best;
}

// What --offset=auto's search on a sheet is told and holds: the search,
// what the run then holds (`ledger`, totalling `needed`) and what the counts
// after it may take (`count_bytes`).
struct search_plan {
    grid_search search;
    memory_ledger ledger;
    long long needed = 0, count_bytes = 0;
};

search_plan plan_search(const sheet_cut &cut, int threads)
{
    const sheet *s = cut.s;
    const options &o = *cut.o;
    const run_memory &memory = *cut.memory;
    search_plan plan;
    grid_search &search = plan.search;
    search.tile_width = o.tile_width;
    search.tile_height = o.tile_height;
    search.margin = o.margin;
    search.spacing = o.spacing;
    search.flips = mirrored_repeats_count(o);
    search.rotations = turned_repeats_count(o);
    search.tolerance = o.tolerance;
    search.threads = threads;
    search.between_bands = [](void *pool) { stop_at_safe_point((write_pool *)pool); };
    search.between_bands_data = cut.pool;
    memory_ledger &ledger = plan.ledger;
    ledger.source = (long long)sheet_source_bytes(*s);
    ledger.streamed = s->streamed;
    ledger.earlier_maps = memory.earlier_maps;
    ledger.tiles = tile_set_bytes(*cut.set, (long long)cut.set->count);
    ledger.searching = true;
    ledger.search_pass = grid_finder_bytes(search, s->width, s->height);
    // The offsets' sets take half of what the limit leaves beside what a
    // run on one thread holds, and no more than the search can use: the
    // same at any -j, so that the offset found and its counts are too; the
    // rest is for what more threads hold.
    grid_search alone_search = search;
    alone_search.threads = 1;
    memory_ledger alone = ledger;
    alone.search_pass = grid_finder_bytes(alone_search, s->width, s->height);
    alone.writers = write_pool_bytes(1, o.compression,
                                     tile_bytes(o.tile_width, o.tile_height, cut.rule.rgba),
                                     o.tile_height, tile_path(o.output_dir, INT_MIN).size());
    search.set_budget =
        std::max(0LL, std::min(grid_sets_most_bytes, (memory.limit - ledger_total(alone)) / 2));
    ledger.offset_sets = search.set_budget;
    ledger.writers = memory.writers;
    plan.needed = ledger_total(ledger);
    // The search's pass is over when they count: they have the room it had
    // on one thread, the same at any -j, so that the offset taken is too.
    plan.count_bytes = bytes_plus(alone.search_pass, search.set_budget);
    return plan;
}

// How many of the shortlist's counts run side by side, each with the room
// one count has (`plan.count_bytes`) and, for a streamed sheet, a stream of
// its own: as many as fit in the limit with what the run holds beside them
// once the search's pass is over, at most `threads` and `counts`, and one
// where only one fits.
int counts_side_by_side(const search_plan &plan, long long limit, int threads, size_t counts)
{
    memory_ledger counting = plan.ledger;
    counting.search_pass = 0;
    long long each = bytes_plus(plan.count_bytes, plan.ledger.streamed ? plan.ledger.source : 0);
    int side_by_side = 1;
    while (side_by_side < threads && (size_t)side_by_side < counts) {
        counting.offset_sets = bytes_times(side_by_side + 1, each);
        if (ledger_total(counting) > limit)
            break;
        side_by_side++;
    }
    return side_by_side;
}

// --offset=auto: the sheet is read once to find where its grid lies (read
// whole first if it is not streamed, which the cut then uses), within what
// is left of the limit beside what the run holds, and put back at its first
// row for the cut. `unsure` when the search could not count every offset.
// A search the limit cannot hold fails the run, or with `too_big` (-t auto,
// which passes such a size over) sets it and counts nothing. -t auto gives
// the offsets that line up with the grid found at 8 x 8 as `lattice`, the
// others one, and its bound on the counts' weight.
offset_count search_offset(sheet_cut *cut, int threads, bool *unsure, bool *too_big,
                           int lattice = 1, int lattice_x = 0, int lattice_y = 0,
                           const weight_bound *weight = NULL)
{
    sheet *s = cut->s;
    const options &o = *cut->o;
    const run_memory &memory = *cut->memory;
    search_plan plan = plan_search(*cut, threads);
    grid_search &search = plan.search;
    search.lattice = lattice;
    search.lattice_x = lattice_x;
    search.lattice_y = lattice_y;
    long long needed = plan.needed;
    if (needed > memory.limit && too_big != NULL) {
        *too_big = true;
        return offset_count();
    }
    if (needed > memory.limit)
        options_fail_after_writes("%s: too big for the memory limit to find its grid offset: "
                                  "%d x %d pixels need %s (%s), the limit is %s", s->path.c_str(),
                                  s->width, s->height, in_bytes(needed).c_str(),
                                  ledger_parts(plan.ledger).c_str(),
                                  in_bytes(memory.limit).c_str());
    std::string error;
    const uint8_t *key = o.has_key ? o.key : NULL;
    if (!read_whole_sheet(s, key, memory.limit - needed + plan.ledger.source, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    search.rule = cut->rule;
    search.rule.key_marks_empty = s->key_marks_empty;
    grid_choice choice;
    // -t auto (`too_big`) counts one after another: its counts are many and
    // most stop a few bands in, once past the first's tiles, where side by
    // side they would run on until it is done.
    int at_once = too_big != NULL
                      ? 1
                      : counts_side_by_side(plan, memory.limit, threads,
                                            (size_t)grid_shortlist_size + 1);
    // On -t auto's lattice every offset is counted, without a search: from
    // memory, at most 64 counts stopped early by the bounds cost less than
    // the search's pass, and they hold every offset the search would list.
    // A sheet decoded again for each count is counted so only where the
    // lattice has no more offsets than the search would count after it.
    bool in_memory = s->read_whole;
    if (lattice > 1 && o.spacing == 0 && o.tile_width % lattice == 0 &&
        o.tile_height % lattice == 0 &&
        (in_memory ||
         (o.tile_width / lattice) * (o.tile_height / lattice) <= grid_shortlist_size)) {
        for (int j = 0; j < o.tile_height / lattice; j++)
            for (int i = 0; i < o.tile_width / lattice; i++)
                choice.shortlist.push_back({lattice_x % lattice + i * lattice,
                                            lattice_y % lattice + j * lattice});
        *unsure = false;
        return count_shortlist(cut, choice, plan.count_bytes, at_once, weight, true);
    }
    if (!find_grid_offset(s, search, &choice, &error) || !rewind_sheet(s, key, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    *unsure = choice.unsure;
    return count_shortlist(cut, choice, plan.count_bytes, at_once, weight);
}

// Says the offset --offset=auto took, unless --quiet.
void say_offset(sheet_cut *cut, const offset_count &taken, bool after_cut)
{
    if (cut->o->level == verbosity::quiet)
        return;
    std::string line = offset_line(cut->s->path.c_str(), taken.x, taken.y, taken.count,
                                   taken.zero, taken.unsure, after_cut);
    if (cut->deferring != NULL)
        defer_text(cut->deferring, cut->sheet_index, std::move(line));
    else
        print_in_order(cut->pool, line);
}

// --offset=auto on the sheet being cut: its offset, said before the cut;
// where no count of a cut fitted the limit, the search's own counts are not
// the cut's, and it is said once cut, with the cut's (`cut->offset_uncounted`).
void find_offset(sheet_cut *cut, int threads)
{
    bool unsure = false;
    offset_count taken = search_offset(cut, threads, &unsure, NULL);
    taken.unsure = unsure;
    cut->offset_x = taken.x;
    cut->offset_y = taken.y;
    if (!taken.counted) {
        cut->offset_uncounted = true;
        cut->offset_taken = taken;
        return;
    }
    say_offset(cut, taken, false);
}

// The line of an offset taken uncounted, with what the cut wrote and cut.
void say_offset_as_cut(sheet_cut *cut)
{
    offset_count taken = cut->offset_taken;
    const sheet_counts &counts = cut->tally.counts;
    taken.count = cut_count();
    taken.count.tiles = counts.written;
    taken.count.blocks = counts.blocks - counts.empty;
    if (taken.x == 0 && taken.y == 0)
        taken.zero = taken.count;
    say_offset(cut, taken, true);
}

// What the cut of a sheet holds beside its tiles, in cut->holding: two
// bands (one read while the other is cut) and the band's blocks cut; beside
// them the run holds the cells of earlier sheets' maps, kept until every
// sheet is cut, and the writers' queue.
void hold_sheet(sheet_cut *cut)
{
    const sheet &s = *cut->s;
    const run_memory &memory = *cut->memory;
    const tile_set &set = *cut->set;
    memory_ledger *holding = &cut->holding;
    holding->bands =
        bytes_plus(band_reader_bytes(cut->grid, s.width),
                   bytes_times(cut->grid.columns,
                               bytes_plus((long long)set.tile_bytes, (long long)cut_block_bytes)));
    holding->band_rows = band_rows(cut->grid);
    holding->source = (long long)sheet_source_bytes(s);
    holding->streamed = s.streamed;
    holding->keeps_map = cut->keep_cells;
    holding->block_map =
        cut->keep_cells ? bytes_times(cut->tally.counts.blocks, cut->tally.map.cell_width) : 0;
    holding->earlier_maps = memory.earlier_maps;
    holding->marks = cut->o->preview ? preview_marks_bytes(cut->grid) : 0;
    holding->earlier_marks = memory.earlier_marks;
    holding->writers = memory.writers;
}

// A sheet is checked before anything its size is allocated, so that a
// header that claims a huge picture is refused at once. Sets cut->holding
// and returns what the run then needs with the tiles so far.
long long check_sheet_memory(sheet_cut *cut)
{
    const sheet &s = *cut->s;
    const run_memory &memory = *cut->memory;
    hold_sheet(cut);
    memory_ledger ledger = ledger_now(*cut, tile_set_bytes(*cut->set, (long long)cut->set->count));
    long long needed = ledger_total(ledger);
    if (needed <= memory.limit)
        return needed;
    options_fail_after_writes("%s: too big for the memory limit: %d x %d pixels need %s (%s), the "
                              "limit is %s", s.path.c_str(), s.width, s.height,
                              in_bytes(needed).c_str(), ledger_parts(ledger).c_str(),
                              in_bytes(memory.limit).c_str());
}

// Reads the picture whole if it must be held (in what is left of the limit
// beside `needed`, which counts it already), shows the progress line and
// starts `reader` on the sheet's bands.
void start_reading(sheet_cut *cut, long long needed, band_reader *reader)
{
    sheet *s = cut->s;
    const options &o = *cut->o;
    std::string error;
    if (!read_whole_sheet(s, o.has_key ? o.key : NULL,
                          cut->memory->limit - needed + (long long)sheet_source_bytes(*s), &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    cut->rule.key_marks_empty = s->key_marks_empty;
    if (cut->keep_cells)
        cut->tally.map.cells.reserve(
            (size_t)bytes_times(cut->tally.counts.blocks, cut->tally.map.cell_width));
    cut->line.shown = o.level == verbosity::normal && isatty(STDERR_FILENO);
    cut->line.tiles_are = cut->deferring != NULL ? "found" : "written";
    draw_progress(&cut->line, *s, 0, cut->tally.counts.blocks, 0, true);
    start_band_reader(reader, s, cut->grid);
}

// The block at `column`, `row` repeats tile `found` of the set, lying as
// `bits` say, no channel more than `off` from it.
void take_repeat(sheet_cut *cut, int row, int column, long long found, uint32_t bits, int off)
{
    const tile_set &set = *cut->set;
    if (cut->deferring != NULL && (size_t)found >= cut->deferring->earlier)
        cut->deferring->unmatched++;
    if (off == 0)
        cut->tally.counts.repeats++;
    else
        cut->tally.counts.near_repeats++;
    long long number = set.numbers[found];
    if (cut->keep_cells) {
        widen_for(cut, number, tile_set_bytes(set, (long long)set.count));
        add_map_cell(&cut->tally.map, map_id(set, number) | bits);
    }
    if (cut->o->preview)
        add_block_mark(&cut->tally.marks,
                       off != 0    ? block_mark::near_repeat
                       : bits != 0 ? block_mark::turned_repeat
                                   : block_mark::repeat,
                       number);
    if (cut->o->level != verbosity::verbose)
        return;
    int x = block_left(cut->grid, column), y = block_top(cut->grid, row);
    if (cut->deferring != NULL) {
        defer_line(cut->deferring, deferred_kind::repeat_line, cut->sheet_index, x, y, number,
                   bits, off);
        check_deferred(*cut);
        return;
    }
    print_in_order(cut->pool, repeat_line(cut->s->path.c_str(), x, y, number, bits, off));
}

// The block at `column`, `row` is a new tile: it takes the next number and
// goes to the writers.
void take_new_tile(sheet_cut *cut, int row, int column, const uint8_t *tile, uint64_t hash)
{
    const options &o = *cut->o;
    tile_set *set = cut->set;
    long long number = set->next;
    if (number > INT_MAX)
        options_fail_after_writes("tile numbers have run out: the next tile would be %lld.png",
                                  number);
    long long set_bytes = tile_set_bytes(*set, (long long)set->count + 1);
    long long needed = ledger_total(ledger_now(*cut, set_bytes));
    if (needed > cut->memory->limit)
        options_fail_after_writes("%s: too many distinct tiles for the memory limit: %lld tiles "
                                  "and what the run holds beside them need %s, the limit is %s",
                                  cut->s->path.c_str(), (long long)set->count + 1,
                                  in_bytes(needed).c_str(), in_bytes(cut->memory->limit).c_str());
    if (cut->keep_cells)
        widen_for(cut, number, set_bytes);
    std::string path = tile_path(o.output_dir, number);
    if (cut->sheets_there->count(path) != 0)
        options_fail_after_writes("%s: it is the picture being cut", path.c_str());
    int x = block_left(cut->grid, column), y = block_top(cut->grid, row);
    bool past_budget =
        o.no_new_tiles || (o.max_tiles != 0 && (long long)set->count >= o.max_tiles);
    bool verbose = o.level == verbosity::verbose;
    if (cut->deferring != NULL) {
        cut->deferring->unmatched++;
        if (cut->deferring->palette != NULL)
            add_tile_colours(cut->deferring->palette, tile, set->tile_bytes, cut->sheet_index, x,
                             y);
        if (past_budget && cut->deferring->past_sheet < 0) {
            cut->deferring->past_sheet = cut->sheet_index;
            cut->deferring->past_x = x;
            cut->deferring->past_y = y;
        }
        if (verbose)
            defer_line(cut->deferring, deferred_kind::written_line, cut->sheet_index, x, y,
                       number, 0);
        else
            defer_tile(cut->deferring, cut->sheet_index);
    } else {
        hand_in_tile(cut->pool, o, cut->rule.rgba, std::move(path), tile, set->tile_bytes, cut->s->path.c_str(),
                     verbose ? written_line(cut->s->path.c_str(), x, y, number) : std::string());
    }
    add_tile(set, tile, hash);
    if (cut->keep_cells)
        add_map_cell(&cut->tally.map, map_id(*set, number));
    if (o.preview)
        add_block_mark(&cut->tally.marks, past_budget ? block_mark::past_budget
                                                      : block_mark::new_tile, number);
    cut->tally.counts.written++;
    if (cut->deferring != NULL)
        check_deferred(*cut);
}

// Decides the block at `column` of the band just cut: empty, a repeat or a
// new tile. The cutter looked in the set as it was with `known` tiles.
void take_block(sheet_cut *cut, const cut_band_blocks &blocks, int row, int column, size_t known)
{
    if (!blocks.content[column]) {
        cut->tally.counts.empty++;
        if (cut->keep_cells)
            add_map_cell(&cut->tally.map, 0);
        if (cut->o->preview)
            add_block_mark(&cut->tally.marks, block_mark::empty, 0);
        return;
    }
    const uint8_t *tile = &blocks.tiles[column * cut->set->tile_bytes];
    // Only a tile added since the band was cut can be one more to find.
    uint64_t hash = blocks.hashes[column];
    uint32_t bits = blocks.bits[column];
    long long found = blocks.found[column];
    int off = blocks.off[column];
    const tile_set &set = *cut->set;
    bool exact = found >= 0 && off == 0;
    if (!exact && set.count > known) {
        uint32_t exact_bits = 0;
        long long exact_found = find_tile(set, tile, hash, &exact_bits);
        if (exact_found >= 0) {
            found = exact_found;
            bits = exact_bits;
            off = 0;
            exact = true;
        }
    }
    if (!exact && set.near.tolerance > 0 && set.count > known) {
        // A tile added since may be within N in an earlier orientation than
        // the one found, or in any when none was.
        size_t limit = set.orientations.size();
        if (found >= 0)
            limit = (size_t)(std::find(set.orientations.begin(), set.orientations.end(), bits) -
                             set.orientations.begin());
        near_match match = find_near_tile(set, tile, known, limit, &cut->probe);
        if (match.position >= 0) {
            found = match.position;
            bits = match.bits;
            off = match.off;
        }
    }
    // LDtk flips a tile but cannot turn it: a turned repeat is a tile of its
    // own, unless one added since is it as it lies or flipped.
    bool turned = found >= 0 && (bits & FLIPPED_DIAGONALLY) != 0 &&
                  cut->o->map == map_format::ldtk;
    if (turned && set.count > known) {
        uint32_t again_bits = 0;
        long long again = find_tile(set, tile, hash, &again_bits);
        if (again >= 0 && (again_bits & FLIPPED_DIAGONALLY) == 0) {
            found = again;
            bits = again_bits;
            off = 0;
            turned = false;
        }
    }
    if (found >= 0 && !turned) {
        take_repeat(cut, row, column, found, bits, off);
        return;
    }
    if (turned)
        cut->tally.counts.turned++;
    take_new_tile(cut, row, column, tile, hash);
    draw_progress(&cut->line, *cut->s, (long long)row * cut->grid.columns + column + 1,
                  cut->tally.counts.blocks, cut->tally.counts.written, false);
}

// Whether a pixel that a block of the band covers is see-through: the
// margin, the spacing and the strips before the offset are cut into no
// tile, so what they hold is lost to none.
bool blocks_see_through(const block_grid &grid, const uint8_t *band, int sheet_width, int rows)
{
    for (int y = 0; y < rows; y++)
        for (int column = 0; column < grid.columns; column++) {
            int left = block_left(grid, column);
            int end = std::min(left + grid.tile_width, grid.right);
            if (end > left && any_see_through(band + ((size_t)y * sheet_width + left) * 4,
                                              (size_t)(end - left)))
                return true;
        }
    return false;
}

// Cuts block row `row` and takes its blocks in order, into `blocks`.
void cut_block_row(sheet_cut *cut, band_reader *reader, int row, cut_band_blocks *blocks)
{
    std::string error;
    const uint8_t *band = next_band(reader, row, &error);
    if (band == NULL)
        options_fail_after_writes("%s: %s", cut->s->path.c_str(), error.c_str());
    if (cut->look_for_see_through && !cut->seen_see_through)
        cut->seen_see_through = blocks_see_through(cut->grid, band, cut->s->width,
                                                   block_rows_inside(cut->grid, row));
    size_t known = cut->set->count;
    cut_band(cut->cutter, cut->grid, cut->rule, band, cut->s->width,
             block_rows_inside(cut->grid, row), *cut->set, blocks);
    release_band(reader);
    for (int column = 0; column < cut->grid.columns; column++) {
        stop_at_safe_point(cut->pool);
        take_block(cut, *blocks, row, column, known);
    }
    if (!pass_on_tiles(cut->pool, &error))
        options_fail("%s", error.c_str());
    draw_progress(&cut->line, *cut->s, (long long)(row + 1) * cut->grid.columns,
                  cut->tally.counts.blocks, cut->tally.counts.written, false);
}

}  // namespace

tile_set run_tile_set(const options &o, int width, int height, const cut_rule &rule)
{
    tile_set set = make_tile_set(tile_bytes(width, height, rule.rgba), o.start);
    allow_orientations(&set, width, height, rule.rgba ? 4 : 3, o.flips, o.rotations);
    if (o.tolerance > 0)
        allow_near_repeats(&set, o.tolerance);
    return set;
}

sheet_tally cut_sheet(sheet *s, int sheet_index, const options &o, const cut_rule &rule,
                      const std::set<std::string> &sheets_there, const run_memory &memory,
                      band_cutter *cutter, tile_set *set, deferred_output *deferring,
                      write_pool *pool, int jobs)
{
    sheet_cut cut;
    cut.s = s;
    cut.rule = rule;
    cut.sheet_index = sheet_index;
    cut.deferring = deferring;
    cut.o = &o;
    cut.sheets_there = &sheets_there;
    cut.memory = &memory;
    cut.cutter = cutter;
    cut.set = set;
    cut.pool = pool;
    // An offset past INT_MAX lies past any sheet, as INT_MAX does.
    cut.offset_x = (int)std::min<long long>(o.offset_x, INT_MAX);
    cut.offset_y = (int)std::min<long long>(o.offset_y, INT_MAX);
    if (o.offset_auto)
        find_offset(&cut, jobs);
    cut.tally.offset_x = cut.offset_x;
    cut.tally.offset_y = cut.offset_y;
    lay_out_cut(&cut);
    long long needed = check_sheet_memory(&cut);
    // Its thread stops when it goes, on a failure too, before the bands it
    // reads into and the sheet are let go of.
    band_reader reader;
    start_reading(&cut, needed, &reader);
    cut_band_blocks blocks;
    for (int row = 0; row < cut.grid.rows; row++)
        cut_block_row(&cut, &reader, row, &blocks);
    stop_band_reader(&reader);
    erase_progress(cut.line);
    if (cut.offset_uncounted)
        say_offset_as_cut(&cut);
    if (cut.seen_see_through && o.level != verbosity::quiet)
        fprintf(stderr, "tilecut: %s has transparency, which is lost without --alpha: --alpha "
                "keeps it\n", s->path.c_str());
    return std::move(cut.tally);
}


// What a tile weighs beside its pixels, in pixels.
const long long tile_weight = 64;

size_choice choose_tile_size(sheet *s, const options &o, const cut_rule &rule,
                             const run_memory &memory, write_pool *pool, int jobs)
{
    // Square sizes first, the smaller first, then the others, the larger
    // first: a level's tiles are square as a rule, and a square on its grid
    // weighs little, which bounds the counts of the sizes after it. The
    // order changes no choice: ties are broken by size (`beats`).
    std::vector<std::pair<int, int>> sizes;
    for (int width : auto_tile_sides)
        for (int height : auto_tile_sides)
            if (tile_size_fits(o, width, height))
                sizes.push_back({width, height});
    std::stable_sort(sizes.begin(), sizes.end(),
                     [](const std::pair<int, int> &a, const std::pair<int, int> &b) {
                         bool a_square = a.first == a.second, b_square = b.first == b.second;
                         if (a_square != b_square)
                             return a_square;
                         if (a_square)
                             return a.first < b.first;
                         if (a.first * a.second != b.first * b.second)
                             return a.first * a.second > b.first * b.second;
                         return a.first != b.first ? a.first > b.first : a.second > b.second;
                     });
    const uint8_t *key = o.has_key ? o.key : NULL;
    std::string error;
    if (!o.offset_auto && !read_whole_sheet(s, key, memory.limit, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    // A streamed sheet is read once and held as RGBA while the sizes are
    // weighed, where each size's search and counts would read it again,
    // when that takes no more than a quarter of the limit and changes no
    // size's search: each fits the limit or not as it did, with the same
    // room for its sets.
    sheet held;
    sheet *weighed = s;
    const std::pair<int, int> eighth(8, 8);
    if (o.offset_auto && s->streamed) {
        copy_looked_at(*s, &held);
        held.whole_bytes = bytes_times((long long)s->width * s->height, 4);
        held.read_whole = true;
        bool alike = held.whole_bytes <= memory.limit / 4;
        std::vector<std::pair<int, int>> searched = sizes;
        searched.push_back(eighth);
        for (const std::pair<int, int> &size : searched) {
            options at = o;
            at.tile_width = size.first;
            at.tile_height = size.second;
            tile_set set = run_tile_set(o, size.first, size.second, rule);
            sheet_cut cut;
            cut.o = &at;
            cut.memory = &memory;
            cut.set = &set;
            cut.rule = rule;
            cut.s = s;
            search_plan streamed = plan_search(cut, jobs);
            cut.s = &held;
            search_plan holding = plan_search(cut, jobs);
            alike = alike && holding.search.set_budget == streamed.search.set_budget &&
                    (holding.needed <= memory.limit) == (streamed.needed <= memory.limit);
        }
        if (alike) {
            stop_at_safe_point(pool);
            held.rgba.resize((size_t)held.whole_bytes);
            if (!read_sheet_rows(s, s->height, held.rgba.data(), &error) ||
                !rewind_sheet(s, key, &error))
                options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
            weighed = &held;
        }
    }
    // What the cut at one size writes, at the offset given or found among
    // the offsets on `lattice`, each count stopped past `weight`'s bound
    // (unless NULL); false if the size is passed over.
    auto count_size = [&](std::pair<int, int> size, int lattice, int lattice_x, int lattice_y,
                          const weight_bound *weight, offset_count *here) {
        options at = o;
        at.tile_width = size.first;
        at.tile_height = size.second;
        tile_set set = run_tile_set(o, size.first, size.second, rule);
        sheet_cut cut;
        cut.s = weighed;
        cut.o = &at;
        cut.memory = &memory;
        cut.set = &set;
        cut.pool = pool;
        cut.rule = rule;
        if (o.offset_auto) {
            // A size whose search the limit cannot hold is passed over.
            bool unsure = false, too_big = false;
            *here = search_offset(&cut, jobs, &unsure, &too_big, lattice, lattice_x, lattice_y,
                                  weight);
            here->unsure = unsure;
            return !too_big;
        }
        stop_at_safe_point(pool);
        count_rule how;
        how.rule = rule;
        how.rule.key_marks_empty = s->key_marks_empty;
        how.flips = mirrored_repeats_count(o);
        how.rotations = turned_repeats_count(o);
        how.tolerance = o.tolerance;
        here->x = (int)std::min<long long>(o.offset_x, INT_MAX);
        here->y = (int)std::min<long long>(o.offset_y, INT_MAX);
        block_grid grid = make_block_grid(s->width, s->height, size.first, size.second,
                                          o.margin, o.spacing, here->x, here->y);
        long long most_bytes = std::max(0LL, memory.limit - (long long)sheet_source_bytes(*s));
        if (!count_cut(s, grid, how, set, LLONG_MAX, most_bytes, &here->count, &error, weight) ||
            !rewind_sheet(s, key, &error))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
        here->counted = !here->count.stopped;
        return true;
    };
    // Every size is a multiple of 8: a grid that lines up with the one found
    // at 8 x 8 lies at an offset of the same remainders mod 8. So with
    // --offset=auto, no spacing and exact repeats the 8 x 8 grid is found
    // first, over its 64 offsets, and each other size searches only the
    // (W / 8) x (H / 8) of its offsets that line up with it. (Near repeats
    // would find a JPEG's own 8 x 8 blocks.) 8 x 8 is counted first where it is
    // weighed too, so that its weight bounds the others' counts.
    // On a picture of a screen's window, 8 x 8's best grid may be off the
    // grid drawn (few blocks, and a desert's sand repeats best off it), and
    // every offset of every size costs little: the lattice is for larger ones.
    const long long lattice_pixels = 640LL * 480;
    offset_count at_eighth;
    bool eighth_allowed = std::find(sizes.begin(), sizes.end(), eighth) != sizes.end();
    bool eighth_counted = false, eighth_passed_over = false;
    int lattice = 1, lattice_x = 0, lattice_y = 0;
    if ((o.offset_auto && o.spacing == 0) || eighth_allowed) {
        eighth_passed_over = !count_size(eighth, 1, 0, 0, NULL, &at_eighth);
        eighth_counted = true;
        if (o.offset_auto && o.spacing == 0 && o.tolerance == 0 && !eighth_passed_over &&
            at_eighth.counted && (long long)s->width * s->height > lattice_pixels) {
            lattice = 8;
            lattice_x = at_eighth.x;
            lattice_y = at_eighth.y;
        }
    }
    // Edge blocks, cut off by the picture's edge, are left out of the
    // tiles' pixels: a capture's crop makes them distinct at any size, and
    // they would weigh for the smallest. Each tile weighs a file's worth more
    // than its pixels, so that quarters a level's tiles share do not make a
    // grid of half the size the lighter.
    auto per_tile = [](std::pair<int, int> size) {
        return (long long)size.first * size.second + tile_weight;
    };
    // Whether a size weighing `score` (`whole` if it has a whole block)
    // beats the best so far: one with a whole block beats any with none,
    // then the lighter wins, then the larger tile, then the wider.
    size_choice best;
    long long best_score = LLONG_MAX;
    bool best_whole = false;
    auto beats = [&](std::pair<int, int> size, bool whole, long long score) {
        if (best.width == 0 || whole != best_whole)
            return best.width == 0 || whole;
        if (score != best_score)
            return score < best_score;
        std::pair<int, int> taken(best.width, best.height);
        if (size.first * size.second != taken.first * taken.second)
            return size.first * size.second > taken.first * taken.second;
        return size != taken && size > taken;
    };
    auto take = [&](std::pair<int, int> size, const offset_count &here) {
        bool whole = here.count.whole_blocks > 0;
        long long score = here.count.whole_tiles * per_tile(size) + here.count.blocks;
        if (!here.counted || !beats(size, whole, score))
            return;
        best_whole = whole;
        best_score = score;
        best.width = size.first;
        best.height = size.second;
        best.offset_x = here.x;
        best.offset_y = here.y;
        best.count = here.count;
        best.zero = here.zero;
        best.unsure = here.unsure;
    };
    // Once a count weighs more than the best's (as much, where it would lose
    // the tie), its size cannot win, and it stops.
    bool eighth_weighed = eighth_counted && !eighth_passed_over && eighth_allowed;
    if (eighth_weighed)
        take(eighth, at_eighth);
    for (const std::pair<int, int> &size : sizes) {
        if (eighth_weighed && size == eighth)
            continue;
        weight_bound bound;
        bound.per_tile = per_tile(size);
        bound.most = beats(size, true, best_score) ? best_score : best_score - 1;
        offset_count here;
        if (count_size(size, lattice, lattice_x, lattice_y, best_whole ? &bound : NULL, &here))
            take(size, here);
    }
    if (best.width == 0)
        options_fail_after_writes("%s: too many tiles at every size for the memory limit to find "
                                  "its tile size: give -t W or WxH", s->path.c_str());
    return best;
}

void check_chosen_cut(sheet *s, const options &sized, const cut_rule &rule,
                      const run_memory &memory, const size_choice &chosen)
{
    tile_set set = run_tile_set(sized, chosen.width, chosen.height, rule);
    sheet_cut cut;
    cut.s = s;
    cut.o = &sized;
    cut.memory = &memory;
    cut.set = &set;
    cut.rule = rule;
    cut.offset_x = chosen.offset_x;
    cut.offset_y = chosen.offset_y;
    lay_out_cut(&cut);
    hold_sheet(&cut);
    memory_ledger ledger = ledger_now(cut, tile_set_bytes(set, chosen.count.tiles));
    long long needed = ledger_total(ledger);
    if (needed > memory.limit)
        options_fail("%s: too many distinct tiles for the memory limit: the cut at %dx%d writes "
                     "%s tiles, which need %s (%s), the limit is %s", s->path.c_str(),
                     chosen.width, chosen.height, with_thousands(chosen.count.tiles).c_str(),
                     in_bytes(needed).c_str(), ledger_parts(ledger).c_str(),
                     in_bytes(memory.limit).c_str());
}
