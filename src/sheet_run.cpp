// The options run: every sheet cut in turn into one tile set, each new tile
// handed to the writers to be written once as N.png in the output directory,
// a line per sheet; then the maps of the sheets, their tile set and its atlas.
#include "sheet_run.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "band_cutter.h"
#include "band_reader.h"
#include "blocks.h"
#include "cleanup.h"
#include "dir_lock.h"
#include "map_io.h"
#include "png_io.h"
#include "sheet.h"
#include "tile_set.h"
#include "write_pool.h"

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

// Ends the run as stop does once the tiles handed to the writers are on
// disk and the lines before them printed; if one of those tiles could not be
// written, that is the failure reported, as a run on one thread meets it first.
[[noreturn]] __attribute__((format(printf, 2, 3))) void stop_after_writes(write_pool *pool,
                                                                          const char *format, ...)
{
    char message[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string error;
    if (!finish_write_pool(pool, &error))
        stop("%s", error.c_str());
    stop("%s", message);
}

__attribute__((format(printf, 1, 2))) std::string formatted(const char *format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// "512 bytes", "3.0 MiB", "256.0 GiB".
std::string in_bytes(long long bytes)
{
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return formatted("%lld bytes", bytes);
    double value = bytes / 1024.0;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    return formatted("%.1f %s", value, units[unit]);
}

// What the tile set will take with `count` tiles: each tile's pixels, as
// much again for the vector that holds them to grow into, and its index entry.
long long tile_set_bytes(const tile_set &set, long long count)
{
    return count * ((long long)set.tile_bytes * 2 + 64);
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

// What a file in the output directory is called: "NAME" in the current
// directory, else "DIR/NAME".
std::string output_path(const std::string &dir, const std::string &name)
{
    if (dir == ".")
        return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

std::string tile_path(const std::string &dir, long long number)
{
    return output_path(dir, std::to_string(number) + ".png");
}

[[noreturn]] void stop_writing(const std::string &path, png_write_error error)
{
    stop("%s: %s", path.c_str(), png_write_reason(error));
}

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

// Replacing a sheet of the run would lose a picture not yet cut, or being
// cut, or (with maps, written last) one the user still has no copy of.
// The names in the output directory that are sheets of the run when it
// starts, found without a look at each file: a hard link shares the
// sheet's inode, and only a symbolic link can lead elsewhere. The writers
// check again any name that is taken when a tile is written.
std::set<std::string> sheets_among_outputs(const std::string &dir,
                                           const std::vector<file_identity> &sheets)
{
    std::set<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (listing == NULL)
        stop("%s: %s", dir.c_str(), strerror(errno));
    while (struct dirent *entry = readdir(listing)) {
        bool may_be = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        for (const file_identity &sheet_file : sheets)
            may_be = may_be || entry->d_ino == sheet_file.inode;
        if (may_be && is_one_of(output_path(dir, entry->d_name).c_str(), sheets))
            names.insert(output_path(dir, entry->d_name));
    }
    closedir(listing);
    return names;
}

void refuse_a_sheet(const std::string &path, const std::vector<file_identity> &sheets)
{
    if (is_one_of(path.c_str(), sheets))
        stop("%s: it is the picture being cut", path.c_str());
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
    // global id in a map (number - first + 1) and its flip bits.
    std::vector<uint32_t> cells;
    int columns = 0, rows = 0;
};

// The global id a map gives tile number `number`; Tiled keeps the top three
// bits of a cell for flips.
uint32_t map_id(const tile_set &set, long long number, write_pool *pool)
{
    long long id = number - set.first + 1;
    if (id > 0x1FFFFFFF)
        stop_after_writes(pool, "%lld.png: tile numbers span more than a map can hold", number);
    return (uint32_t)id;
}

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
    rule.key_marks_empty = s->key_marks_empty;
    memcpy(rule.key, o.key, 3);

    sheet_tally tally;
    tally.blocks = (long long)grid.columns * grid.rows;
    tally.columns = grid.columns;
    tally.rows = grid.rows;
    tally.first_written = set->next;
    bool oriented = o.flips || o.rotations;
    tile_forms forms;
    bool keep_cells = o.map != map_format::none;

    // Checked before anything the picture's size is allocated, so that a
    // header that claims a huge picture is refused at once. Two bands are
    // held (one read while the other is cut) and the band's blocks cut.
    long long band_bytes = band_reader_bytes(grid, s->width) +
                           (long long)grid.columns * (long long)set->tile_bytes;
    long long cell_bytes = keep_cells ? tally.blocks * (long long)sizeof(uint32_t) : 0;
    long long held = (long long)sheet_source_bytes(*s) + band_bytes + cell_bytes;
    if (held + tile_set_bytes(*set, (long long)set->count) > memory_limit)
        stop_after_writes(pool, "%s: too big for the memory limit: %d x %d pixels need %s (two "
                          "bands of %d rows, the block map and the tiles so far), the limit is %s",
                          s->path.c_str(), s->width, s->height,
                          in_bytes(held + tile_set_bytes(*set, (long long)set->count)).c_str(),
                          grid.tile_height, in_bytes(memory_limit).c_str());
    if (keep_cells)
        tally.cells.reserve(tally.blocks);
    progress line;
    line.shown = o.level == verbosity::normal && isatty(STDERR_FILENO);
    draw_progress(&line, *s, 0, tally.blocks, 0, true);

    band_reader reader;
    start_band_reader(&reader, s, grid);
    cut_band_blocks blocks;
    std::string error;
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
                    tally.cells.push_back(0);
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
                    tally.cells.push_back(map_id(*set, number, pool) | bits);
                if (o.level == verbosity::verbose)
                    print_in_order(pool, formatted("%s: block at %d,%d repeats %lld.png",
                                                   s->path.c_str(), block_left(grid, column),
                                                   block_top(grid, row), number));
                continue;
            }
            long long number = set->next;
            if (number > INT_MAX)
                stop_after_writes(pool, "tile numbers have run out: the next tile would be %lld.png",
                                  number);
            long long set_bytes = tile_set_bytes(*set, (long long)set->count + 1);
            if (held + set_bytes > memory_limit)
                stop_after_writes(pool, "%s: too many distinct tiles for the memory limit: %lld "
                                  "tiles and a band need %s, the limit is %s", s->path.c_str(),
                                  (long long)set->count + 1, in_bytes(held + set_bytes).c_str(),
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
                tally.cells.push_back(map_id(*set, number, pool));
            tally.written++;
            if (o.level == verbosity::verbose)
                print_in_order(pool, formatted("%s: block at %d,%d written as %lld.png",
                                               s->path.c_str(), block_left(grid, column),
                                               block_top(grid, row), number));
            draw_progress(&line, *s, (long long)row * grid.columns + column + 1, tally.blocks,
                          tally.written, false);
        }
        draw_progress(&line, *s, (long long)(row + 1) * grid.columns, tally.blocks, tally.written,
                      false);
    }
    stop_band_reader(&reader);
    erase_progress(line);
    return tally;
}

// A tile's file name as tilecut writes it: a number in canonical form and
// ".png". Returns false for any other name.
bool tile_number(const char *name, long long *number)
{
    char *end = NULL;
    errno = 0;
    long long value = strtoll(name, &end, 10);
    if (end == name || errno == ERANGE || value < INT_MIN || value > INT_MAX ||
        strcmp(end, ".png") != 0 || std::to_string(value) + ".png" != name)
        return false;
    *number = value;
    return true;
}

// With --append, the tiles already in the output directory join the set in
// number order, as if cut, and new ones are numbered past every N.png there.
void read_earlier_tiles(const options &o, tile_set *set)
{
    std::vector<long long> numbers;
    DIR *dir = opendir(o.output_dir.c_str());
    if (dir == NULL)
        stop("%s: %s", o.output_dir.c_str(), strerror(errno));
    while (struct dirent *entry = readdir(dir)) {
        long long number;
        if (tile_number(entry->d_name, &number))
            numbers.push_back(number);
    }
    closedir(dir);
    if (numbers.empty())
        return;
    std::sort(numbers.begin(), numbers.end());

    block_grid grid =
        make_block_grid(o.tile_width, o.tile_height, o.tile_width, o.tile_height, 0, 0);
    cut_rule rule;
    rule.alpha = o.alpha;
    rule.has_key = o.has_key;
    memcpy(rule.key, o.key, 3);
    std::vector<uint8_t> band((size_t)o.tile_width * 4 * o.tile_height);
    std::vector<uint8_t> tile(set->tile_bytes);
    tile_forms forms;
    bool joined = false;
    for (long long number : numbers) {
        std::string path = tile_path(o.output_dir, number);
        sheet s;
        std::string error;
        if (!open_sheet(path, o.has_key ? o.key : NULL, &s, &error))
            stop("%s: %s", path.c_str(), error.c_str());
        if (s.width != o.tile_width || s.height != o.tile_height) {
            fprintf(stderr, "tilecut: warning: %s is %dx%d, not %dx%d: left out of the tile set\n",
                    path.c_str(), s.width, s.height, o.tile_width, o.tile_height);
            close_sheet(&s);
            continue;
        }
        if (!read_sheet_rows(&s, o.tile_height, band.data(), &error))
            stop("%s: %s", path.c_str(), error.c_str());
        close_sheet(&s);
        rule.key_marks_empty = s.key_marks_empty;
        cut_block(grid, rule, band.data(), o.tile_width, o.tile_height, 0, tile.data());
        if (!joined)
            set->first = number;
        joined = true;
        uint64_t key = tile_hash(tile.data(), tile.size());
        if (o.flips || o.rotations) {
            make_tile_forms(*set, tile.data(), &forms);
            key = forms.key;
        }
        add_numbered_tile(set, tile.data(), key, number);
    }
    if (numbers.back() == INT_MAX)
        stop("tile numbers have run out: %s is there already",
             tile_path(o.output_dir, INT_MAX).c_str());
    set->next = std::max(set->next, numbers.back() + 1);
    if (!joined)
        set->first = set->next;
}

tile_set_file describe_tile_set(const options &o, const tile_set &set)
{
    tile_set_file file;
    file.name = o.tileset_name;
    file.tile_width = o.tile_width;
    file.tile_height = o.tile_height;
    file.first_number = set.first;
    file.numbers = set.numbers;
    if (o.atlas) {
        file.atlas_file = o.tileset_name + ".png";
        file.atlas_columns =
            o.atlas_columns > 0 ? o.atlas_columns : default_atlas_columns(tile_id_span(file));
    }
    return file;
}

void write_atlas_of(const options &o, const std::vector<file_identity> &sheets,
                    const tile_set &set, const tile_set_file &file)
{
    std::string path = output_path(o.output_dir, file.atlas_file);
    refuse_a_sheet(path, sheets);
    long long rows = (tile_id_span(file) + file.atlas_columns - 1) / file.atlas_columns;
    if ((long long)file.atlas_columns * o.tile_width > 1000000 || rows * o.tile_height > 1000000)
        stop("%s: an atlas of %lld tiles, %d a row, would be more than 1000000 pixels wide or high",
             path.c_str(), tile_id_span(file), file.atlas_columns);
    atlas_picture atlas;
    atlas.set = &file;
    atlas.tiles.assign(tile_id_span(file), NULL);
    for (size_t k = 0; k < set.count; k++)
        atlas.tiles[set.numbers[k] - set.first] = &set.pixels[k * set.tile_bytes];
    atlas.colour = o.alpha ? png_colour::rgba : png_colour::rgb;
    if (!o.alpha && o.has_key)
        memcpy(atlas.blank, o.key, 3);
    png_write_error error = write_atlas(path.c_str(), atlas);
    if (error != png_write_error::none)
        stop_writing(path, error);
}

void write_tile_set(const options &o, const std::vector<file_identity> &sheets,
                    const tile_set_file &file)
{
    bool xml = o.map == map_format::tmx;
    std::string path = output_path(o.output_dir, o.tileset_name + (xml ? ".tsx" : ".tsj"));
    refuse_a_sheet(path, sheets);
    bool ok = xml ? write_tsx_tile_set(path.c_str(), file) : write_tsj_tile_set(path.c_str(), file);
    if (!ok)
        stop("%s: %s", path.c_str(), strerror(errno));
}

void write_map(const options &o, const std::vector<file_identity> &sheets,
               const std::string &sheet_path, const sheet_tally &tally)
{
    bool xml = o.map == map_format::tmx;
    tile_map map;
    map.layer_name = sheet_name(sheet_path);
    map.tileset_file = o.tileset_name + (xml ? ".tsx" : ".tsj");
    map.columns = tally.columns;
    map.rows = tally.rows;
    map.tile_width = o.tile_width;
    map.tile_height = o.tile_height;
    map.cells = tally.cells;
    std::string path = output_path(o.output_dir, map.layer_name + (xml ? ".tmx" : ".tmj"));
    refuse_a_sheet(path, sheets);
    bool ok = xml ? write_tmx_map(path.c_str(), map) : write_tmj_map(path.c_str(), map);
    if (!ok)
        stop("%s: %s", path.c_str(), strerror(errno));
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

    int jobs = o.jobs;
    if (jobs == 0) {
        unsigned cores = std::thread::hardware_concurrency();
        jobs = cores == 0 ? 1 : cores > (unsigned)most_write_threads ? most_write_threads : (int)cores;
    }
    long long memory_limit = o.memory_limit;
    if (memory_limit == 0)
        memory_limit = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGE_SIZE) / 2;

    std::vector<file_identity> sheet_files = identities_of(o.sheets);
    tile_set set = make_tile_set(tile_bytes(o.tile_width, o.tile_height, o.alpha), o.start);
    allow_orientations(&set, o.tile_width, o.tile_height, o.alpha ? 4 : 3, o.flips, o.rotations);
    if (o.append)
        read_earlier_tiles(o, &set);
    write_pool pool;
    std::set<std::string> sheets_there = sheets_among_outputs(o.output_dir, sheet_files);
    start_write_pool(&pool, jobs, sheet_files);
    // The run's thread cuts too: -j N threads cut a band's blocks.
    band_cutter cutter;
    start_band_cutter(&cutter, jobs - 1);
    std::vector<sheet_tally> tallies;
    for (const std::string &path : o.sheets) {
        sheet s;
        std::string error;
        if (!open_sheet(path, o.has_key ? o.key : NULL, &s, &error))
            stop_after_writes(&pool, "%s: %s", path.c_str(), error.c_str());
        sheet_tally tally = cut_sheet(&s, o, sheets_there, memory_limit, &cutter, &set, &pool);
        close_sheet(&s);
        if (o.level != verbosity::quiet)
            print_summary(&pool, s, tally);
        if (o.map != map_format::none)
            tallies.push_back(std::move(tally));
    }
    stop_band_cutter(&cutter);
    // Every tile is on disk before a map or tile set names it.
    std::string error;
    if (!finish_write_pool(&pool, &error))
        stop("%s", error.c_str());
    // The atlas before the tile set that names it, and the tile set before
    // the maps: no file refers to one that is not there yet.
    if (o.map != map_format::none) {
        tile_set_file set_file = describe_tile_set(o, set);
        if (o.atlas)
            write_atlas_of(o, sheet_files, set, set_file);
        write_tile_set(o, sheet_files, set_file);
        for (size_t i = 0; i < tallies.size(); i++)
            write_map(o, sheet_files, o.sheets[i], tallies[i]);
    }
    release_held_signals();
    // Standard output may be a file on a full disk: say so rather than exit 0.
    if (fflush(stdout) != 0 || ferror(stdout))
        stop("standard output: %s", strerror(errno));
    return 0;
}
