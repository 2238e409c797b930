// The directory is listed for N.png names, which are sorted and checked for gaps against the
// tile sets there; each tile's header is checked first, then the tile is read and cut as a sheet
// of one block, so that it enters the set exactly as a cut block would.
#include "append.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "blocks.h"
#include "image_io.h"
#include "map_io.h"
#include "memory_ledger.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "png_io.h"
#include "run_error.h"
#include "sheet.h"
#include "tile_name.h"
#include "tile_set_reader.h"

namespace {

const char *const ELSEWHERE = "or cut into another directory";

// How many tiles the earlier maps may name: the most that a tile set there
// of the run's name lists, in either format; `path` says which file.
long long listed_tiles(const options &o, std::string *path)
{
    long long listed = 0;
    for (const char *extension : {".tsx", ".tsj"}) {
        std::string set_path = output_path(o.output_dir, o.tileset_name + extension);
        long long count = listed_tile_count(set_path.c_str());
        if (count > listed) {
            listed = count;
            *path = set_path;
        }
    }
    return listed;
}

// The maps of earlier runs count their tiles from the set's first number,
// which is --start: a set that no longer begins there, has lost a tile
// inside, or ends before the tiles its tile set lists would shift or blank
// their cells, or show new tiles in them. `numbers` is sorted.
void check_numbering(const options &o, const std::vector<long long> &numbers)
{
    const long long start = o.start;
    std::string set_path;
    long long listed = listed_tiles(o, &set_path);
    if (!numbers.empty() && numbers.front() < start)
        options_fail("%s is below --start (%lld): --append needs the tiles there numbered from "
                     "--start without a gap; give --start=%lld if the set began there, %s",
                     tile_path(o.output_dir, numbers.front()).c_str(), start, numbers.front(),
                     ELSEWHERE);
    if (!numbers.empty() && numbers.front() > start)
        options_fail("%s is missing: --append needs the tiles there numbered from --start "
                     "(%lld) without a gap; put it back, give --start=%lld if the set began at "
                     "%lld.png, %s", tile_path(o.output_dir, start).c_str(), start,
                     numbers.front(), numbers.front(), ELSEWHERE);
    for (size_t i = 1; i < numbers.size(); i++) {
        long long missing = numbers[i - 1] + 1;
        if (numbers[i] == missing)
            continue;
        // A run killed outright may leave a gap among its last tiles, which
        // no map names yet.
        if (missing - start >= listed)
            options_fail("%s is missing: --append needs the tiles there numbered from --start "
                         "(%lld) without a gap; put it back, remove the tiles after it if a run "
                         "that was cut short left them (no tile set there lists them), %s",
                         tile_path(o.output_dir, missing).c_str(), start, ELSEWHERE);
        options_fail("%s is missing: --append needs the tiles there numbered from --start "
                     "(%lld) without a gap; put it back, %s",
                     tile_path(o.output_dir, missing).c_str(), start, ELSEWHERE);
    }
    long long there = numbers.empty() ? 0 : numbers.back() - start + 1;
    if (listed > there)
        options_fail("%s is missing: %s lists %lld tiles from --start (%lld); put it back, %s",
                     tile_path(o.output_dir, start + there).c_str(), set_path.c_str(), listed,
                     start, ELSEWHERE);
}

// Only a regular file is read: a FIFO with no writer would block the run,
// and a device is no tile.
void check_regular_file(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        options_fail("%s: %s", path.c_str(), strerror(errno));
    if (S_ISDIR(status.st_mode))
        options_fail("%s: %s", path.c_str(), strerror(EISDIR));
    if (!S_ISREG(status.st_mode))
        options_fail("%s: not a regular file", path.c_str());
}

// A tile of another size or kind than the run's would draw the earlier maps
// differently under the new tile set: it is refused from its header, before
// anything the size of its pixels is allocated. `rgba` is the run's kind,
// `first_rgba` that of the lowest tile there.
void check_header(const options &o, const std::string &path, bool rgba, bool first_rgba)
{
    png_stream stream;
    png_open_result opened = open_png_stream(path.c_str(), o.has_key ? o.key : NULL, &stream);
    std::string reason = stream.reason;
    int width = stream.width, height = stream.height;
    bool has_alpha = stream.has_alpha;
    close_png_stream(&stream);
    if (opened == png_open_result::failed || opened == png_open_result::not_png)
        options_fail("%s: %s", path.c_str(), reason.c_str());
    if (width != o.tile_width || height != o.tile_height)
        options_fail("%s is %dx%d, not %dx%d: --append needs the tiles there of the run's size; "
                     "give -t %dx%d, %s", path.c_str(), width, height, o.tile_width, o.tile_height,
                     width, height, ELSEWHERE);
    // Only --alpha asks for RGBA tiles whatever is there.
    if (has_alpha != first_rgba)
        options_fail("%s is %s, not %s as %s is: --append needs the tiles there of one kind, %s",
                     path.c_str(), has_alpha ? "RGBA" : "RGB", first_rgba ? "RGBA" : "RGB",
                     tile_path(o.output_dir, o.start).c_str(), ELSEWHERE);
    if (has_alpha != rgba)
        options_fail("%s is %s, not %s: --append needs the tiles there of the run's kind; %s, %s",
                     path.c_str(), has_alpha ? "RGBA" : "RGB", rgba ? "RGBA" : "RGB",
                     has_alpha ? "give --alpha" : "leave out --alpha", ELSEWHERE);
}

// Whether the tile in `path` is RGBA, and its size, from its header.
bool header_says_rgba(const options &o, const std::string &path, int *width, int *height)
{
    check_regular_file(path);
    png_stream stream;
    png_open_result opened = open_png_stream(path.c_str(), o.has_key ? o.key : NULL, &stream);
    std::string reason = stream.reason;
    bool has_alpha = stream.has_alpha;
    *width = stream.width;
    *height = stream.height;
    close_png_stream(&stream);
    if (opened == png_open_result::failed || opened == png_open_result::not_png)
        options_fail("%s: %s", path.c_str(), reason.c_str());
    return has_alpha;
}

// Every name in the output directory. A listing cut short would leave
// tiles out that new ones then replace: it fails the run.
std::vector<std::string> names_there(const options &o)
{
    std::vector<std::string> names;
    DIR *dir = opendir(o.output_dir.c_str());
    if (dir == NULL)
        options_fail("%s: %s", o.output_dir.c_str(), strerror(errno));
    int reason = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == NULL) {
            reason = errno;
            break;
        }
        names.push_back(entry->d_name);
    }
    closedir(dir);
    if (reason != 0)
        options_fail("%s: %s", o.output_dir.c_str(), strerror(reason));
    return names;
}

}  // namespace

earlier_tiles look_at_earlier_tiles(const options &o)
{
    earlier_tiles there;
    std::vector<long long> &numbers = there.numbers;
    for (const std::string &name : names_there(o)) {
        long long number;
        if (tile_number(name.c_str(), &number))
            numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    check_numbering(o, numbers);
    if (!numbers.empty())
        there.rgba = header_says_rgba(o, tile_path(o.output_dir, numbers.front()), &there.width,
                                      &there.height);
    return there;
}

void read_earlier_tiles(const options &o, const earlier_tiles &there, const cut_rule &run_rule,
                        long long memory_limit, tile_set *set)
{
    const std::vector<long long> &numbers = there.numbers;
    if (numbers.empty())
        return;

    block_grid grid =
        make_block_grid(o.tile_width, o.tile_height, o.tile_width, o.tile_height, 0, 0);
    // A tile there holds its empty pixels as 0, 0, 0, 0 where it is RGBA,
    // which the run's blocks become too.
    cut_rule rule = run_rule;
    rule.keep_alpha = rule.rgba;
    // A tile's rows, as read and as the sheet of one block that holds them
    // when it is read whole.
    long long rows_bytes = bytes_times(bytes_times(o.tile_width, o.tile_height), 4);
    memory_ledger ledger;
    ledger.tile_there = bytes_plus(bytes_times(rows_bytes, 2), (long long)set->tile_bytes);
    std::vector<uint8_t> band;
    std::vector<uint8_t> tile;
    for (long long number : numbers) {
        std::string path = tile_path(o.output_dir, number);
        check_regular_file(path);
        check_header(o, path, rule.rgba, there.rgba);
        ledger.tiles = tile_set_bytes(*set, (long long)set->count + 1);
        long long needed = ledger_total(ledger);
        if (needed > memory_limit)
            options_fail("%s: too many distinct tiles for the memory limit: %lld tiles there "
                         "need %s, the limit is %s", path.c_str(), (long long)set->count + 1,
                         in_bytes(needed).c_str(), in_bytes(memory_limit).c_str());
        band.resize((size_t)rows_bytes);
        tile.resize(set->tile_bytes);
        sheet s;
        std::string error;
        if (!open_sheet(path, o.has_key ? o.key : NULL, &sdl_picture_reader, &s, &error))
            options_fail("%s: %s", path.c_str(), error.c_str());
        // The file may have changed since its header was read.
        if (s.width != o.tile_width || s.height != o.tile_height)
            options_fail("%s: changed while it was read", path.c_str());
        if (!read_sheet_rows(&s, o.tile_height, band.data(), &error))
            options_fail("%s: %s", path.c_str(), error.c_str());
        close_sheet(&s);
        rule.key_marks_empty = s.key_marks_empty;
        cut_block(grid, rule, band.data(), o.tile_width, o.tile_height, 0, tile.data());
        // Two equal files: the lookup gives a repeat the lower number.
        add_numbered_tile(set, tile.data(), tile_hash(set->key, tile.data(), tile.size()), number);
    }
    // Past INT_MAX only a new tile needs a number: the cut says so when one does.
    set->next = numbers.back() + 1;
}

namespace {

// The maps in the output directory, TMX and TMJ, by name.
std::vector<std::string> maps_there(const options &o)
{
    std::vector<std::string> paths;
    for (const std::string &name : names_there(o)) {
        size_t length = name.size();
        if (length > 4 && (name.compare(length - 4, 4, ".tmx") == 0 ||
                           name.compare(length - 4, 4, ".tmj") == 0))
            paths.push_back(output_path(o.output_dir, name));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

std::vector<tile_animation> read_earlier_animations(const options &o, const tile_set &set)
{
    // Each animation, and the file it was read from.
    std::vector<std::pair<tile_animation, std::string>> read;
    // Numbers `held` from `first_number` on; each must show tiles there.
    auto take = [&](std::vector<tile_animation> &held, long long first_number,
                    const std::string &path) {
        for (tile_animation &animation : held) {
            animation.number += first_number;
            for (long long &frame : animation.frames) {
                frame += first_number;
                if (frame >= set.next)
                    options_fail("%s: the animation of %s shows %s, which is not there; "
                                 "put it back, %s", path.c_str(),
                                 tile_path(o.output_dir, animation.number).c_str(),
                                 tile_path(o.output_dir, frame).c_str(), ELSEWHERE);
            }
            if (animation.number >= set.next)
                options_fail("%s: %s is animated there but missing; put it back, %s",
                             path.c_str(), tile_path(o.output_dir, animation.number).c_str(),
                             ELSEWHERE);
            read.emplace_back(animation, path);
        }
    };
    // A run in the other format wrote its own tile set beside this one and
    // left this one as it was: each may hold animated tiles the other has not.
    bool set_files = false;  // a tile set file is there
    const char *own = o.map == map_format::tmj ? ".tsj" : ".tsx";
    const char *other = o.map == map_format::tmj ? ".tsx" : ".tsj";
    for (const char *extension : {own, other}) {
        // An atlas split by --atlas-max is a tile set a part, each numbering
        // its tiles from its first slot. The first counts the run's ids: a
        // part past them is an earlier layout's, left there, and not read.
        long long first_id = 0, listed = -1;
        for (int part = 0; part == 0 || first_id < listed; part++) {
            std::string name = part == 0 ? o.tileset_name : o.tileset_name + "-" +
                                                               std::to_string(part);
            std::string path = output_path(o.output_dir, name + extension);
            if (access(path.c_str(), F_OK) != 0)
                break;
            if (part == 0)
                listed = listed_tile_count(path.c_str());
            set_files = true;
            std::vector<tile_animation> held;
            long long tile_count = -1;
            if (!read_tile_animations(path.c_str(), &held, &tile_count))
                options_fail("%s: its animations cannot be read: --append keeps the animated "
                             "tiles there, %s", path.c_str(), ELSEWHERE);
            take(held, set.first + first_id, path);
            if (tile_count <= 0)
                break;
            first_id += tile_count;
        }
    }
    // With --embed the earlier maps hold the tile set, each as it was when
    // its run wrote it: the later a map, the more animated tiles it has. So
    // do they where no tile set file is there, after runs with --embed.
    bool in_maps = o.embed || !set_files;
    for (const std::string &path : in_maps ? maps_there(o) : std::vector<std::string>()) {
        std::vector<tile_animation> held;
        if (!read_map_animations(path.c_str(), o.tileset_name, &held))
            options_fail("%s: its animations cannot be read: --append keeps the animated "
                         "tiles there, %s", path.c_str(), ELSEWHERE);
        take(held, set.first, path);
    }
    // The run's own format first among equal numbers, for the message.
    std::stable_sort(read.begin(), read.end(),
                     [](const std::pair<tile_animation, std::string> &a,
                        const std::pair<tile_animation, std::string> &b) {
                         return a.first.number < b.first.number;
                     });
    std::vector<tile_animation> animations;
    for (size_t i = 0; i < read.size(); i++) {
        const tile_animation &animation = read[i].first;
        if (i == 0 || animation.number != read[i - 1].first.number) {
            animations.push_back(animation);
            continue;
        }
        const tile_animation &kept = animations.back();
        if (animation.frames != kept.frames || animation.durations != kept.durations)
            options_fail("%s and %s animate %s differently: --append keeps the animated tiles "
                         "there; put back the one that was changed, %s",
                         read[i - 1].second.c_str(), read[i].second.c_str(),
                         tile_path(o.output_dir, animation.number).c_str(), ELSEWHERE);
    }
    return animations;
}
