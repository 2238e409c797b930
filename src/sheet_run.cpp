// The options run: every sheet cut in turn into one tile set, each new tile
// handed to the writers to be written once as N.png in the output directory,
// a line per sheet; then, with --map, the files that describe them.
#include "sheet_run.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "append.h"
#include "band_cutter.h"
#include "band_reader.h"
#include "blocks.h"
#include "cleanup.h"
#include "dir_lock.h"
#include "map_output.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "run_error.h"
#include "sheet.h"
#include "tile_set.h"
#include "write_pool.h"

namespace {

__attribute__((format(printf, 1, 2))) std::string formatted(const char *format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The progress line on a terminal's standard error, redrawn at most ten
// times a second.
struct progress {
    bool shown = false;
    struct timespec last = {};
};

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
    fprintf(stderr, "\r%s: %lld of %lld blocks, %lld tiles written\033[K", s.path.c_str(), done,
            blocks, written);
}

void erase_progress(const progress &line)
{
    if (line.shown)
        fputs("\r\033[K", stderr);
}

// "1 tile", "2 tiles".
std::string counted(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What one sheet gave.
struct sheet_tally {
    long long blocks = 0, empty = 0, repeats = 0, written = 0;
    long long first_written = 0;
    sheet_map map;  // with --map
};

void print_summary(write_pool *pool, const sheet &s, const sheet_tally &tally)
{
    std::string line = s.path + ": " + counted(tally.blocks, "block", "blocks") + ", " +
                       std::to_string(tally.empty) + " empty, " +
                       counted(tally.repeats, "repeat", "repeats") + ", " +
                       counted(tally.written, "tile written", "tiles written");
    if (tally.written == 1)
        line += " (" + std::to_string(tally.first_written) + ".png)";
    else if (tally.written > 1)
        line += " (" + std::to_string(tally.first_written) + ".png to " +
                std::to_string(tally.first_written + tally.written - 1) + ".png)";
    print_in_order(pool, line);
}

// A safe point for a signal from outside: the tiles handed in are finished
// and their lines printed first, so that no writer makes a temporary file
// after the clean-up and the log names every tile on disk.
void stop_at_safe_point(write_pool *pool)
{
    if (!signal_waiting())
        return;
    std::string error;
    finish_write_pool(pool, &error);
    stop_if_signalled();
}

// Walks the sheet's blocks band by band, adding new tiles to `set` and
// handing them to the writers. What the band, the whole picture if it is
// held, the map's cells and the tile set take must stay within `memory_limit`.
sheet_tally cut_sheet(sheet *s, const options &o, const std::set<std::string> &sheets_there,
                      long long memory_limit, band_cutter *cutter, tile_set *set,
                      write_pool *pool)
{
    block_grid grid = make_block_grid(s->width, s->height, o.tile_width, o.tile_height, o.margin,
                                      o.spacing);
    cut_rule rule;
    rule.alpha = o.alpha;
    rule.has_key = o.has_key;
    memcpy(rule.key, o.key, 3);

    sheet_tally tally;
    tally.blocks = (long long)grid.columns * grid.rows;
    tally.map.columns = grid.columns;
    tally.map.rows = grid.rows;
    tally.first_written = set->next;
    bool oriented = o.flips || o.rotations;
    tile_forms forms;
    bool keep_cells = o.map != map_format::none;

    // A sheet is checked before anything its size is allocated, so that a
    // header that claims a huge picture is refused at once; one read whole
    // is read only then. Two bands are held (one read while the other is
    // cut) and the band's blocks cut.
    long long band_bytes =
        bytes_plus(band_reader_bytes(grid, s->width),
                   bytes_times(grid.columns, bytes_plus((long long)set->tile_bytes, 9)));
    long long cell_bytes = keep_cells ? bytes_times(tally.blocks, sizeof(uint32_t)) : 0;
    long long held =
        bytes_plus(bytes_plus((long long)sheet_source_bytes(*s), band_bytes), cell_bytes);
    long long needed = bytes_plus(held, tile_set_bytes(*set, (long long)set->count));
    if (needed > memory_limit)
        stop_after_writes(pool, "%s: too big for the memory limit: %d x %d pixels need %s (%stwo "
                          "bands of %d rows, the block map and the tiles so far), the limit is %s",
                          s->path.c_str(), s->width, s->height, in_bytes(needed).c_str(),
                          s->streamed ? "" : "the picture as read and as RGBA, ", band_rows(grid),
                          in_bytes(memory_limit).c_str());
    std::string error;
    if (!read_whole_sheet(s, o.has_key ? o.key : NULL,
                          memory_limit - needed + (long long)sheet_source_bytes(*s), &error))
        stop_after_writes(pool, "%s: %s", s->path.c_str(), error.c_str());
    rule.key_marks_empty = s->key_marks_empty;
    if (keep_cells)
        tally.map.cells.reserve(tally.blocks);
    progress line;
    line.shown = o.level == verbosity::normal && isatty(STDERR_FILENO);
    draw_progress(&line, *s, 0, tally.blocks, 0, true);

    band_reader reader;
    start_band_reader(&reader, s, grid);
    cut_band_blocks blocks;
    // Out of memory ends the run (run_sheets), but the reader's thread must
    // stop before it is let go of.
    try {
        for (int row = 0; row < grid.rows; row++) {
            const uint8_t *band = next_band(&reader, row, &error);
            if (band == NULL)
                stop_after_writes(pool, "%s: %s", s->path.c_str(), error.c_str());
            cut_band(cutter, grid, rule, band, s->width, block_rows_inside(grid, row), !oriented,
                     &blocks);
            release_band(&reader);
            for (int column = 0; column < grid.columns; column++) {
                stop_at_safe_point(pool);
                if (!blocks.content[column]) {
                    tally.empty++;
                    if (keep_cells)
                        tally.map.cells.push_back(0);
                    continue;
                }
                const uint8_t *tile = &blocks.tiles[column * set->tile_bytes];
                uint64_t hash;
                long long found;
                uint32_t bits = 0;
                if (oriented) {
                    make_tile_forms(*set, tile, &forms);
                    hash = forms.key;
                    found = find_oriented_tile(*set, forms, &bits);
                } else {
                    hash = blocks.hashes[column];
                    found = find_tile(*set, tile, hash);
                }
                if (found >= 0) {
                    tally.repeats++;
                    long long number = set->numbers[found];
                    if (keep_cells)
                        tally.map.cells.push_back(map_id(*set, number, pool) | bits);
                    if (o.level == verbosity::verbose)
                        print_in_order(pool, formatted("%s: block at %d,%d repeats %lld.png",
                                                       s->path.c_str(), block_left(grid, column),
                                                       block_top(grid, row), number));
                    continue;
                }
                long long number = set->next;
                if (number > INT_MAX)
                    stop_after_writes(pool,
                                      "tile numbers have run out: the next tile would be %lld.png",
                                      number);
                long long set_bytes = tile_set_bytes(*set, (long long)set->count + 1);
                if (bytes_plus(held, set_bytes) > memory_limit)
                    stop_after_writes(pool,
                                      "%s: too many distinct tiles for the memory limit: %lld "
                                      "tiles and a band need %s, the limit is %s", s->path.c_str(),
                                      (long long)set->count + 1,
                                      in_bytes(bytes_plus(held, set_bytes)).c_str(),
                                      in_bytes(memory_limit).c_str());
                tile_job job;
                job.path = tile_path(o.output_dir, number);
                if (sheets_there.count(job.path) != 0)
                    stop_after_writes(pool, "%s: it is the picture being cut", job.path.c_str());
                job.pixels.assign(tile, tile + set->tile_bytes);
                job.width = grid.tile_width;
                job.height = grid.tile_height;
                job.alpha = o.alpha;
                if (!write_tile_later(pool, std::move(job), &error))
                    stop("%s", error.c_str());
                add_tile(set, tile, hash);
                if (keep_cells)
                    tally.map.cells.push_back(map_id(*set, number, pool));
                tally.written++;
                if (o.level == verbosity::verbose)
                    print_in_order(pool, formatted("%s: block at %d,%d written as %lld.png",
                                                   s->path.c_str(), block_left(grid, column),
                                                   block_top(grid, row), number));
                draw_progress(&line, *s, (long long)row * grid.columns + column + 1, tally.blocks,
                              tally.written, false);
            }
            if (!pass_on_tiles(pool, &error))
                stop("%s", error.c_str());
            draw_progress(&line, *s, (long long)(row + 1) * grid.columns, tally.blocks,
                          tally.written, false);
        }
    } catch (const std::bad_alloc &) {
        stop_band_reader(&reader);
        throw;
    }
    stop_band_reader(&reader);
    erase_progress(line);
    return tally;
}

}  // namespace

int run_sheets(const options &o)
{
    handle_fatal_signals();
    if (!guard_standard_output())
        stop("standard output: %s", strerror(errno));
    // Every sheet's header is read before anything is made or written, so
    // that a sheet that cannot be cut ends the run before the first tile.
    std::vector<sheet> sheets(o.sheets.size());
    for (size_t i = 0; i < o.sheets.size(); i++) {
        std::string error;
        if (!look_at_sheet(o.sheets[i], o.has_key ? o.key : NULL, &sheets[i], &error))
            stop("%s: %s", o.sheets[i].c_str(), error.c_str());
    }
    // A run that made the directory and ended before writing into it
    // removes it, maybe while this one waited for its lock: then the
    // directory is made and locked again.
    for (;;) {
        make_output_directory(o.output_dir);
        struct stat made, locked;
        if (stat(o.output_dir.c_str(), &made) != 0)
            continue;
        std::string lock_error;
        if (!lock_directory(o.output_dir.c_str(), &lock_error))
            stop("%s: %s", o.output_dir.c_str(), lock_error.c_str());
        if (stat(o.output_dir.c_str(), &locked) == 0 && locked.st_dev == made.st_dev &&
            locked.st_ino == made.st_ino)
            break;
    }
    hold_signals_until_safe_points();

    int jobs = o.jobs;
    if (jobs == 0) {
        unsigned cores = std::thread::hardware_concurrency();
        jobs = cores == 0 ? 1 : cores > (unsigned)most_write_threads ? most_write_threads : (int)cores;
    }
    long long memory_limit = o.memory_limit;
    if (memory_limit == 0)
        memory_limit = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGE_SIZE) / 2;

    std::vector<file_identity> sheet_files = identities_of(o.sheets);
    write_pool pool;
    band_cutter cutter;
    const char *cutting = NULL;  // the sheet being cut, for a message
    try {
        tile_set set = make_tile_set(tile_bytes(o.tile_width, o.tile_height, o.alpha), o.start);
        allow_orientations(&set, o.tile_width, o.tile_height, o.alpha ? 4 : 3, o.flips,
                           o.rotations);
        if (o.append)
            read_earlier_tiles(o, &set);
        std::set<std::string> sheets_there = sheets_among_outputs(o.output_dir, sheet_files);
        start_write_pool(&pool, jobs, sheet_files);
        // The run's thread cuts too: -j N threads cut a band's blocks.
        start_band_cutter(&cutter, jobs - 1);
        std::vector<sheet_map> maps;
        for (sheet &s : sheets) {
            cutting = s.path.c_str();
            std::string error;
            if (!reopen_sheet(&s, o.has_key ? o.key : NULL, &error))
                stop_after_writes(&pool, "%s: %s", s.path.c_str(), error.c_str());
            sheet_tally tally = cut_sheet(&s, o, sheets_there, memory_limit, &cutter, &set, &pool);
            close_sheet(&s);
            if (o.level != verbosity::quiet)
                print_summary(&pool, s, tally);
            if (o.map != map_format::none)
                maps.push_back(std::move(tally.map));
        }
        cutting = NULL;
        stop_band_cutter(&cutter);
        // Every tile is on disk before a map or tile set names it.
        std::string error;
        if (!finish_write_pool(&pool, &error))
            stop("%s", error.c_str());
        if (o.map != map_format::none)
            write_map_files(o, sheet_files, set, maps, memory_limit);
    } catch (const std::bad_alloc &) {
        // The limit counts what the run holds, not what the machine has
        // left: an allocation may still fail. The threads stop first, and
        // the error exit removes what is unfinished.
        stop_band_cutter(&cutter);
        if (cutting != NULL)
            stop_after_writes(&pool, "%s: out of memory", cutting);
        stop_after_writes(&pool, "out of memory");
    }
    release_held_signals();
    // Standard output may be a file on a full disk: say so rather than exit 0.
    if (fflush(stdout) != 0 || ferror(stdout))
        stop("standard output: %s", strerror(errno));
    return 0;
}
