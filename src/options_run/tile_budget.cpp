// The events are appended in cut order, runs of new tiles folded into one event, so that a run
// without --verbose holds a few events a sheet; the failure names the first tile past the
// budget as the verbose lines name blocks, and the replay walks the events in the same order.
#include "tile_budget.h"

#include "hand_in.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "run_error.h"
#include "run_words.h"

long long held_back_bytes(const held_back &held)
{
    long long bytes = bytes_times((long long)held.events.size(), 2 * (long long)sizeof(held_event));
    for (const std::string &text : held.texts)
        bytes = bytes_plus(bytes, 2 * (long long)(sizeof(std::string) + text.capacity()));
    return bytes;
}

void hold_text(held_back *held, int sheet, std::string line)
{
    held_event event;
    event.kind = held_kind::text;
    event.sheet = sheet;
    event.number = (long long)held->texts.size();
    held->texts.push_back(std::move(line));
    held->events.push_back(event);
}

void hold_tile(held_back *held, int sheet)
{
    if (!held->events.empty() && held->events.back().kind == held_kind::tiles &&
        held->events.back().sheet == sheet) {
        held->events.back().number++;
        return;
    }
    held_event event;
    event.sheet = sheet;
    event.number = 1;
    held->events.push_back(event);
}

void hold_line(held_back *held, held_kind kind, int sheet, int x, int y, long long number,
               uint32_t bits, int off)
{
    held_event event;
    event.kind = kind;
    event.off = (uint8_t)off;
    event.bits = bits;
    event.sheet = sheet;
    event.x = x;
    event.y = y;
    event.number = number;
    held->events.push_back(event);
}

std::string ordinal(long long n)
{
    const char *suffix = "th";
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

void check_tile_budget(const options &o, const tile_set &set, size_t earlier_tiles,
                       const held_back &held)
{
    long long needed = (long long)set.count;
    if (o.max_tiles == 0 || needed <= o.max_tiles)
        return;
    std::string counts = formatted("needs %lld tiles, %lld more than --max-tiles=%lld; the %s is",
                                   needed, needed - o.max_tiles, o.max_tiles,
                                   ordinal(o.max_tiles + 1).c_str());
    // With --append the tiles already there come first: one of them may be past it.
    if ((long long)earlier_tiles > o.max_tiles)
        options_fail("%s %s, already there", counts.c_str(),
                     tile_path(o.output_dir, set.numbers[(size_t)o.max_tiles]).c_str());
    options_fail("%s: %s the block at %d,%d", o.sheets[(size_t)held.past_sheet].c_str(),
                 counts.c_str(), held.past_x, held.past_y);
}

void write_held_back(const options &o, bool rgba, const std::vector<sheet> &sheets,
                     const tile_set &set, size_t first, const held_back &held,
                     const std::vector<sheet_counts> &summaries, write_pool *pool)
{
    size_t position = first;
    for (const held_event &event : held.events) {
        const char *path = sheets[(size_t)event.sheet].path.c_str();
        switch (event.kind) {
        case held_kind::tiles:
            for (long long i = 0; i < event.number; i++, position++) {
                stop_at_safe_point(pool);
                hand_in_tile(pool, o, rgba, tile_path(o.output_dir, set.numbers[position]),
                             tile_pixels(set, position), set.tile_bytes, path, std::string());
            }
            break;
        case held_kind::written_line:
            stop_at_safe_point(pool);
            hand_in_tile(pool, o, rgba, tile_path(o.output_dir, set.numbers[position]),
                         tile_pixels(set, position), set.tile_bytes, path,
                         written_line(path, event.x, event.y, event.number));
            position++;
            break;
        case held_kind::repeat_line:
            print_in_order(pool, repeat_line(path, event.x, event.y, event.number, event.bits,
                                             event.off));
            break;
        case held_kind::summary:
            print_summary(pool, sheets[(size_t)event.sheet], summaries[(size_t)event.number],
                          o.tolerance > 0);
            break;
        case held_kind::text:
            print_in_order(pool, held.texts[(size_t)event.number]);
            break;
        }
    }
}
