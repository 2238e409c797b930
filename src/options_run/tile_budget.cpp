// The events are appended in cut order, runs of new tiles folded into one event, so that a run
// without --verbose holds a few events a sheet; the failure names the first tile past the
// budget as the verbose lines name blocks, and the replay walks the events in the same order.
#include "tile_budget.h"

#include "hand_in.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "run_error.h"
#include "run_palette.h"
#include "run_words.h"

// The events and texts are counted twice over to leave room for growth, but the palette is added
// once, by its own count. Only what is noted here is counted: the pixels belong to the tile set.
long long deferred_bytes(const deferred_output &deferred)
{
    long long bytes =
        bytes_times((long long)deferred.events.size(), 2 * (long long)sizeof(deferred_event));
    // A string's capacity, not its length, is what it holds in memory.
    for (const std::string &text : deferred.texts)
        bytes = bytes_plus(bytes, 2 * (long long)(sizeof(std::string) + text.capacity()));
    if (deferred.palette != nullptr)
        bytes = bytes_plus(bytes, run_palette_bytes(*deferred.palette));
    return bytes;
}

// The line itself goes into `texts` and the event keeps just its index, so events stay small and
// of one size. Nothing here removes a text, so an index stays good until the replay.
void defer_text(deferred_output *deferred, int sheet, std::string line)
{
    deferred_event event;
    event.kind = deferred_kind::text;
    event.sheet = sheet;
    // Taken before the push, the size is the index the line is about to get: 0 for the first.
    event.number = (long long)deferred->texts.size();
    deferred->texts.push_back(std::move(line));
    deferred->events.push_back(event);
}

// Only the last event can grow, so the order survives the folding: three new tiles in a row from
// one sheet make one event with number 3, while a line or another sheet in between starts a new
// event.
void defer_tile(deferred_output *deferred, int sheet)
{
    if (!deferred->events.empty() && deferred->events.back().kind == deferred_kind::tiles &&
        deferred->events.back().sheet == sheet) {
        deferred->events.back().number++;
        return;
    }
    deferred_event event;
    event.sheet = sheet;
    event.number = 1;
    deferred->events.push_back(event);
}

// `number` depends on `kind`: the tile's number for a written or repeat line, an index into the
// summaries for a summary. A written_line event also stands for its tile, so that tile must not go
// through defer_tile as well, or the replay would count it twice.
void defer_line(deferred_output *deferred, deferred_kind kind, int sheet, int x, int y,
                long long number, uint32_t bits, int off)
{
    deferred_event event;
    event.kind = kind;
    event.off = (uint8_t)off;
    event.bits = bits;
    event.sheet = sheet;
    event.x = x;
    event.y = y;
    event.number = number;
    deferred->events.push_back(event);
}

std::string ordinal(long long n)
{
    const char *suffix = "th";
    // Numbers ending in 11, 12 or 13 keep "th" whatever their last digit: 213 leaves 13 and gives
    // "213th", while 222 leaves 22 and gives "222nd".
    if (n % 100 < 11 || n % 100 > 13) {
        if (n % 10 == 1)
            suffix = "st";
        else if (n % 10 == 2)
            suffix = "nd";
        else if (n % 10 == 3)
            suffix = "rd";
    }
    return std::to_string(n) + suffix;
}

// A max_tiles of 0 means no budget, and a set of exactly max_tiles passes.
void check_tile_budget(const options &o, const tile_set &set, size_t earlier_tiles,
                       const deferred_output &deferred)
{
    long long needed = (long long)set.count;
    if (o.max_tiles == 0 || needed <= o.max_tiles)
        return;
    // With a budget of 100 and 130 tiles this reads "needs 130 tiles, 30 more than
    // --max-tiles=100; the 101st is", and either message below completes it. Positions count from
    // 0, so numbers[100] belongs to the 101st tile.
    std::string counts = formatted("needs %lld tiles, %lld more than --max-tiles=%lld; the %s is",
                                   needed, needed - o.max_tiles, o.max_tiles,
                                   ordinal(o.max_tiles + 1).c_str());
    // With --append the tiles already there come first: one of them may be past it.
    if ((long long)earlier_tiles > o.max_tiles)
        options_fail("%s %s, already there", counts.c_str(),
                     tile_path(o.output_dir, set.numbers[(size_t)o.max_tiles]).c_str());
    // Reached only when the first tile past the budget is a new one, so the cut must have set
    // past_sheet, which starts at -1 and is used as an index here.
    options_fail("%s: %s the block at %d,%d", o.sheets[(size_t)deferred.past_sheet].c_str(),
                 counts.c_str(), deferred.past_x, deferred.past_y);
}

void check_no_new_tiles(const options &o, const deferred_output &deferred)
{
    // A past_sheet still at -1 means that no block lacked a tile, so the run may go on.
    if (!o.no_new_tiles || deferred.past_sheet < 0)
        return;
    const char *sheet = o.sheets[(size_t)deferred.past_sheet].c_str();
    if (o.frame_ms > 0) {
        std::string which =
            deferred.past_animation
                ? formatted("the block at %d,%d changes, and its animation is not in %s",
                            deferred.past_x, deferred.past_y, o.output_dir.c_str())
                : formatted("the block at %d,%d repeats no tile in %s", deferred.past_x,
                            deferred.past_y, o.output_dir.c_str());
        // The "s" moves from noun to verb: "1 block of the frames needs", "2 blocks of the frames
        // need".
        options_fail("%s: %s; %lld block%s of the frames need%s a tile that is not there, and "
                     "--no-new-tiles adds no tile", sheet, which.c_str(), deferred.unmatched,
                     deferred.unmatched == 1 ? "" : "s", deferred.unmatched == 1 ? "s" : "");
    }
    options_fail("%s: the block at %d,%d repeats no tile in %s; %lld block%s in all repeat%s none, "
                 "and --no-new-tiles adds no tile", sheet,
                 deferred.past_x, deferred.past_y, o.output_dir.c_str(), deferred.unmatched,
                 deferred.unmatched == 1 ? "" : "s", deferred.unmatched == 1 ? "s" : "");
}

namespace {

// Without a palette the sub-palette is 0; with one it is looked up by the tile's position in the
// set, not by its file number.
int sub_palette_at(const run_palette *palette, size_t position)
{
    return palette != nullptr ? tile_sub_palette(*palette, position) : 0;
}

}  // namespace

void write_deferred(const options &o, bool rgba, const std::vector<sheet> &sheets,
                    const tile_set &set, size_t first, const deferred_output &deferred,
                    const std::vector<sheet_counts> &summaries, write_pool *pool,
                    const run_palette *palette)
{
    // Events don't store positions: tiles and written_line events advance this one and the other
    // kinds leave it alone, so the events must follow the order in which tiles joined the set.
    // From 10, a tiles event of 3 takes 10 to 12 and a written_line after it takes 13.
    size_t position = first;
    for (const deferred_event &event : deferred.events) {
        const char *path = sheets[(size_t)event.sheet].path.c_str();
        switch (event.kind) {
        case deferred_kind::tiles:
            for (long long i = 0; i < event.number; i++, position++) {
                // Done before each tile, not once an event, since one folded event can cover a
                // great many tiles.
                stop_at_safe_point(pool);
                hand_in_tile(pool, o, rgba, tile_path(o.output_dir, set.numbers[position]),
                             tile_pixels(set, position), set.tile_bytes, path, std::string(),
                             palette, sub_palette_at(palette, position));
            }
            break;
        // The line is handed in with its tile, not printed separately, so that it can come out
        // right after that tile is written.
        case deferred_kind::written_line:
            stop_at_safe_point(pool);
            hand_in_tile(pool, o, rgba, tile_path(o.output_dir, set.numbers[position]),
                         tile_pixels(set, position), set.tile_bytes, path,
                         written_line(path, event.x, event.y, event.number), palette,
                         sub_palette_at(palette, position));
            position++;
            break;
        case deferred_kind::repeat_line:
            // The pool holds this line back until the tiles handed in before it are written.
            print_in_order(pool, repeat_line(path, event.x, event.y, event.number, event.bits,
                                             event.off));
            break;
        case deferred_kind::summary:
            print_summary(pool, sheets[(size_t)event.sheet], summaries[(size_t)event.number],
                          o.tolerance > 0);
            break;
        case deferred_kind::text:
            print_in_order(pool, deferred.texts[(size_t)event.number]);
            break;
        }
    }
}
