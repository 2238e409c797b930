// The lines are made here and printed in order by the write pool, so that
// a run with --max-tiles, which prints them once every sheet is cut, says
// what a run without it says.
#include "run_words.h"

#include <stdio.h>

#include "run_error.h"
#include "tile_set.h"
#include "thousands.h"

void draw_progress(progress *line, const sheet &s, long long done, long long blocks,
                   long long written, bool force)
{
    if (!line->shown)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed_ms = (now.tv_sec - line->last.tv_sec) * 1000LL +
                           (now.tv_nsec - line->last.tv_nsec) / 1000000;
    if (!force && elapsed_ms < 100)
        return;
    line->last = now;
    fprintf(stderr, "\r%s: %lld of %lld blocks, %lld tiles %s\033[K", s.path.c_str(), done,
            blocks, written, line->tiles_are);
}

void erase_progress(const progress &line)
{
    if (line.shown)
        fputs("\r\033[K", stderr);
}

namespace {

// "1 tile", "2 tiles".
std::string counted(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How a repeat lies, in words, by Tiled's flip bits (the diagonal flip
// applied first): "" for as it is.
const char *orientation_words(uint32_t bits)
{
    const uint32_t h = FLIPPED_HORIZONTALLY, v = FLIPPED_VERTICALLY, d = FLIPPED_DIAGONALLY;
    switch (bits) {
    case h: return " mirrored left-right";
    case v: return " mirrored top-bottom";
    case h | v: return " turned a half";
    case d: return " mirrored along the diagonal";
    case d | h: return " turned a quarter clockwise";
    case d | v: return " turned a quarter anticlockwise";
    case d | h | v: return " mirrored along the other diagonal";
    default: return "";
    }
}

}  // namespace

std::string repeat_line(const char *sheet_path, int x, int y, long long number, uint32_t bits,
                        int off)
{
    return formatted("%s: block at %d,%d repeats %lld.png%s%s", sheet_path, x, y, number,
                     orientation_words(bits),
                     off == 0 ? "" : formatted(", at most %d off", off).c_str());
}

std::string written_line(const char *sheet_path, int x, int y, long long number)
{
    return formatted("%s: block at %d,%d written as %lld.png", sheet_path, x, y, number);
}

namespace {

// "grid offset 5,3: 31 tiles in 2,400 blocks", then what the cut at 0,0
// writes and whether the search was unsure, where the offset was searched,
// and whether the counts are the cut's own, made as it cut (`after_cut`).
std::string grid_words(int x, int y, const cut_count &taken, const cut_count *zero, bool unsure,
                       bool after_cut = false)
{
    std::string words = formatted("grid offset %d,%d: ", x, y) + with_thousands(taken.tiles) +
                        (taken.tiles == 1 ? " tile" : " tiles") + " in " +
                        with_thousands(taken.blocks) + (taken.blocks == 1 ? " block" : " blocks");
    if (zero == NULL)
        return words;
    words += std::string(" (at 0,0: ") + (zero->stopped ? "at least " : "") +
             with_thousands(zero->tiles) + ")";
    if (unsure)
        words += "; some offsets had more tiles than --memory lets it count, and might give fewer";
    if (after_cut)
        words += "; taken by the search alone, as no count of a cut fitted --memory";
    return words;
}

}  // namespace

std::string offset_line(const char *sheet_path, int x, int y, const cut_count &taken,
                        const cut_count &zero, bool unsure, bool after_cut)
{
    return std::string(sheet_path) + ": " + grid_words(x, y, taken, &zero, unsure, after_cut);
}

std::string size_line(const char *sheet_path, int width, int height, int x, int y,
                      const cut_count &taken, const cut_count *zero, bool unsure)
{
    return formatted("%s: tiles %dx%d, ", sheet_path, width, height) +
           grid_words(x, y, taken, zero, unsure);
}

// The tiles' names, as the summary gives them: " (N.png)", " (N.png to M.png)".
std::string written_names(long long written, long long first)
{
    if (written == 1)
        return " (" + std::to_string(first) + ".png)";
    if (written > 1)
        return " (" + std::to_string(first) + ".png to " + std::to_string(first + written - 1) +
               ".png)";
    return "";
}

std::string frames_line(const char *sheet_path, const frames_counts &counts)
{
    return std::string(sheet_path) + ": " + counted(counts.frames, "frame", "frames") + ", " +
           counted(counts.animated_tiles, "animated tile", "animated tiles") + " of " +
           counted(counts.animation_frames, "frame", "frames") + " in all in " +
           counted(counts.animated_blocks, "block", "blocks") + ", " +
           counted(counts.written, "tile written", "tiles written") +
           written_names(counts.written, counts.first_written);
}

// With --tolerance the near repeats are counted apart, even when there are
// none, so that a run without it says what it always said.
void print_summary(write_pool *pool, const sheet &s, const sheet_counts &counts, bool near)
{
    std::string line = s.path + ": " + counted(counts.blocks, "block", "blocks") + ", " +
                       std::to_string(counts.empty) + " empty, " +
                       counted(counts.repeats, "repeat", "repeats") + ", ";
    if (near)
        line += counted(counts.near_repeats, "near repeat", "near repeats") + ", ";
    line += counted(counts.written, "tile written", "tiles written") +
            written_names(counts.written, counts.first_written);
    if (counts.turned > 0)
        line += ", " + std::to_string(counts.turned) + " of them turned repeats (LDtk only flips)";
    print_in_order(pool, line);
}
