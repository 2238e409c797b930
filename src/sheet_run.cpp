// The options run: every sheet cut in turn into one tile set, each new tile
// written once as N.png in the output directory, a line per sheet.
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

#include <string>
#include <vector>

#include "blocks.h"
#include "cleanup.h"
#include "dir_lock.h"
#include "png_io.h"
#include "sheet.h"
#include "tile_set.h"

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void stop(const char *format, ...)
{
    // A progress line may be showing: the message takes its place.
    if (isatty(STDERR_FILENO))
        fputs("\r\033[K", stderr);
    fputs("tilecut: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    remove_unfinished_files();
    exit(1);
}

// Makes `dir` and every missing directory above it, as mkdir -p does.
void make_output_directory(const std::string &dir)
{
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            stop("%s: %s", part.c_str(), strerror(errno));
        if (slash == std::string::npos)
            break;
    }
    struct stat status;
    if (stat(dir.c_str(), &status) != 0)
        stop("%s: %s", dir.c_str(), strerror(errno));
    if (!S_ISDIR(status.st_mode))
        stop("%s: %s", dir.c_str(), strerror(ENOTDIR));
}

// What a tile's file is called: "N.png" in the current directory, else
// "DIR/N.png".
std::string tile_path(const std::string &dir, long long number)
{
    std::string name = std::to_string(number) + ".png";
    if (dir == ".")
        return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

// The files of the run's sheets, by device and inode, however they are named.
struct file_identity {
    dev_t device;
    ino_t inode;
};

std::vector<file_identity> identities_of(const std::vector<std::string> &paths)
{
    std::vector<file_identity> files;
    for (const std::string &path : paths) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0)
            files.push_back({status.st_dev, status.st_ino});
    }
    return files;
}

void write_tile(const std::string &path, const std::vector<file_identity> &sheets,
                const uint8_t *tile, const block_grid &grid, bool alpha)
{
    // Replacing a sheet of the run would lose a picture not yet cut, or
    // being cut.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0)
        for (const file_identity &sheet_file : sheets)
            if (existing.st_dev == sheet_file.device && existing.st_ino == sheet_file.inode)
                stop("%s: it is the picture being cut", path.c_str());
    size_t row_bytes = (size_t)grid.tile_width * (alpha ? 4 : 3);
    std::vector<const uint8_t *> rows(grid.tile_height);
    for (int y = 0; y < grid.tile_height; y++)
        rows[y] = tile + y * row_bytes;
    struct stat written;
    switch (write_png_file(path.c_str(), rows.data(), grid.tile_width, grid.tile_height,
                           alpha ? png_colour::rgba : png_colour::rgb, &written)) {
    case png_write_error::none:
        return;
    case png_write_error::open:
    case png_write_error::finish:
        stop("%s: %s", path.c_str(), strerror(errno));
    case png_write_error::png_struct:
    case png_write_error::png_info:
        stop("%s: libpng could not be set up", path.c_str());
    case png_write_error::libpng:
        stop("%s: libpng failed while writing it", path.c_str());
    }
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
    // One cell a block, row by row: 0 for an empty block, else the tile's
    // position in the set plus one; what a map of the sheet is made from.
    std::vector<uint32_t> cells;
};

void print_summary(const sheet &s, const sheet_tally &tally)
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
    puts(line.c_str());
}

// Reads and drops `count` rows, a band at a time.
void skip_rows(sheet *s, int count, std::vector<uint8_t> *band, int band_rows)
{
    std::string error;
    while (count > 0) {
        int now = count < band_rows ? count : band_rows;
        if (!read_sheet_rows(s, now, band->data(), &error))
            stop("%s: %s", s->path.c_str(), error.c_str());
        count -= now;
    }
}

// Walks the sheet's blocks band by band, adding new tiles to `set` and
// writing them.
sheet_tally cut_sheet(sheet *s, const options &o, const std::vector<file_identity> &sheet_files,
                      tile_set *set)
{
    block_grid grid = make_block_grid(s->width, s->height, o.tile_width, o.tile_height, o.margin,
                                      o.spacing);
    cut_rule rule;
    rule.alpha = o.alpha;
    rule.has_key = o.has_key;
    rule.key_marks_empty = s->key_marks_empty;
    memcpy(rule.key, o.key, 3);

    sheet_tally tally;
    tally.blocks = (long long)grid.columns * grid.rows;
    tally.first_written = set->first + (long long)set->count;
    tally.cells.reserve(tally.blocks);
    progress line;
    line.shown = o.level == verbosity::normal && isatty(STDERR_FILENO);
    draw_progress(&line, *s, 0, tally.blocks, 0, true);

    std::vector<uint8_t> band((size_t)s->width * 4 * grid.tile_height);
    std::vector<uint8_t> tile(set->tile_bytes);
    std::string error;
    if (grid.rows > 0)
        skip_rows(s, block_top(grid, 0), &band, grid.tile_height);
    for (int row = 0; row < grid.rows; row++) {
        int inside = block_rows_inside(grid, row);
        if (!read_sheet_rows(s, inside, band.data(), &error))
            stop("%s: %s", s->path.c_str(), error.c_str());
        for (int column = 0; column < grid.columns; column++) {
            stop_if_signalled();
            if (!cut_block(grid, rule, band.data(), s->width, inside, column, tile.data())) {
                tally.empty++;
                tally.cells.push_back(0);
                continue;
            }
            uint64_t hash = tile_hash(tile.data(), tile.size());
            long long found = find_tile(*set, tile.data(), hash);
            if (found >= 0) {
                tally.repeats++;
                tally.cells.push_back((uint32_t)found + 1);
                if (o.level == verbosity::verbose)
                    printf("%s: block at %d,%d repeats %lld.png\n", s->path.c_str(),
                           block_left(grid, column), block_top(grid, row), set->first + found);
                continue;
            }
            long long number = set->first + (long long)set->count;
            if (number > INT_MAX)
                stop("tile numbers have run out: the next tile would be %lld.png", number);
            std::string path = tile_path(o.output_dir, number);
            write_tile(path, sheet_files, tile.data(), grid, o.alpha);
            size_t position = add_tile(set, tile.data(), hash);
            tally.cells.push_back((uint32_t)position + 1);
            tally.written++;
            if (o.level == verbosity::verbose)
                printf("%s: block at %d,%d written as %lld.png\n", s->path.c_str(),
                       block_left(grid, column), block_top(grid, row), number);
            draw_progress(&line, *s, (long long)row * grid.columns + column + 1, tally.blocks,
                          tally.written, false);
        }
        if (row + 1 < grid.rows)
            skip_rows(s, block_top(grid, row + 1) - block_top(grid, row) - inside, &band,
                      grid.tile_height);
        draw_progress(&line, *s, (long long)(row + 1) * grid.columns, tally.blocks, tally.written,
                      false);
    }
    erase_progress(line);
    return tally;
}

}  // namespace

int run_sheets(const options &o)
{
    handle_fatal_signals();
    make_output_directory(o.output_dir);
    std::string lock_error;
    if (!lock_directory(o.output_dir.c_str(), &lock_error))
        stop("%s: %s", o.output_dir.c_str(), lock_error.c_str());
    hold_signals_until_safe_points();

    std::vector<file_identity> sheet_files = identities_of(o.sheets);
    tile_set set = make_tile_set(tile_bytes(o.tile_width, o.tile_height, o.alpha), o.start);
    for (const std::string &path : o.sheets) {
        sheet s;
        std::string error;
        if (!open_sheet(path, o.has_key ? o.key : NULL, &s, &error))
            stop("%s: %s", path.c_str(), error.c_str());
        sheet_tally tally = cut_sheet(&s, o, sheet_files, &set);
        close_sheet(&s);
        if (o.level != verbosity::quiet)
            print_summary(s, tally);
    }
    release_held_signals();
    // Standard output may be a file on a full disk: say so rather than exit 0.
    if (fflush(stdout) != 0 || ferror(stdout))
        stop("standard output: %s", strerror(errno));
    return 0;
}
