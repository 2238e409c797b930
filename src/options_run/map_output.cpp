// A sheet's cells are kept in 1, 2 or 4 bytes each, as narrow as its tile IDs so far allow,
// and widened when one outgrows them. The atlas is counted against the limit before it is built,
// and every file's name is checked against the sheets before it is written.
#include "map_output.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "atlas.h"
#include "ldtk.h"
#include "map_cells.h"
#include "map_io.h"
#include "memory_ledger.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "png_io.h"
#include "run_error.h"
#include "run_palette.h"
#include "run_sub_palettes.h"
#include "tile_set.h"
#include "tile_set_reader.h"

// Tiled keeps the top three bits of a cell for flips.
uint32_t map_id(const tile_set &set, long long number)
{
    long long id = number - set.first + 1;
    if (id > TILE_ID_MASK)
        options_fail_after_writes("%lld.png: tile numbers span more than a map can hold", number);
    return (uint32_t)id;
}

void add_map_cell(sheet_map *map, uint32_t cell)
{
    size_t at = map->cells.size();
    map->cells.resize(at + map->cell_width);
    put_cell(&map->cells[at], map->cell_width, cell);
}

void widen_map_cells(sheet_map *map, int width, long long blocks)
{
    size_t count = map->cells.size() / map->cell_width;
    std::vector<uint8_t> wider;
    wider.reserve((size_t)blocks * width);
    wider.resize(count * width);
    for (size_t i = 0; i < count; i++)
        put_cell(&wider[i * width], width, cell_at(map->cells.data(), map->cell_width, i));
    map->cells.swap(wider);
    map->cell_width = width;
}

long long map_cells_bytes(const sheet_map &map)
{
    return (long long)map.cells.capacity();
}

namespace {

[[noreturn]] void fail_writing(const std::string &path, png_write_error error)
{
    options_fail("%s: %s", path.c_str(), png_write_reason(error));
}

// The file name of atlas `part` of the run: NAME.png, NAME-1.png, ...
std::string part_name(const options &o, size_t part)
{
    return part == 0 ? o.tileset_name : o.tileset_name + "-" + std::to_string(part);
}

// Tiles per row of the atlas. An atlas there that --append builds on keeps
// the columns it has, so that every tile an earlier map names stays where
// it was and the atlas only grows by rows.
int atlas_columns(const options &o, long long span)
{
    int slot_width = o.tile_width + 2 * o.extrude;
    if (o.append) {
        png_stream stream;
        std::string path = output_path(o.output_dir, o.tileset_name + ".png");
        png_open_result opened = open_png_stream(path.c_str(), NULL, &stream);
        int width = stream.width;
        close_png_stream(&stream);
        if (opened != png_open_result::failed && opened != png_open_result::not_png) {
            if (width % slot_width != 0)
                options_fail("%s is %d pixels wide, not a whole number of %d-pixel slots: "
                             "--append keeps the atlas there; give the --tile-size and "
                             "--extrude it was made with, or cut into another directory",
                             path.c_str(), width, slot_width);
            if (o.atlas_max > 0 && width > o.atlas_max)
                options_fail("%s is %d pixels wide, more than --atlas-max (%d): --append "
                             "keeps the atlas there; give the --atlas-max it was made with, or "
                             "cut into another directory", path.c_str(), width, o.atlas_max);
            return width / slot_width;
        }
    }
    int columns = o.atlas_columns > 0 ? o.atlas_columns : default_atlas_columns(span);
    if (o.atlas_max > 0 && columns > o.atlas_max / slot_width)
        columns = o.atlas_max / slot_width;
    return columns;
}

// How many tile ids an atlas holds: with --atlas-max as many rows of
// `columns` as fit, else all `span` of them.
long long tiles_per_atlas(const options &o, long long span, int columns)
{
    if (o.atlas_max > 0)
        return (long long)columns * (o.atlas_max / (o.tile_height + 2 * o.extrude));
    return span > 0 ? span : 1;
}

// Tiled plays frames of the animated tile's own tile set only.
void check_animations_within(const options &o, const tile_set &set,
                             const std::vector<tile_animation> &animations, long long per_atlas)
{
    for (const tile_animation &animation : animations) {
        long long part = (animation.number - set.first) / per_atlas;
        for (long long frame : animation.frames)
            if ((frame - set.first) / per_atlas != part)
                options_fail("%s: an animated tile and its frame %s are in different atlases: "
                             "give a larger --atlas-max",
                             tile_path(o.output_dir, animation.number).c_str(),
                             tile_path(o.output_dir, frame).c_str());
    }
}

// The tile set, or with --atlas one per atlas: each holds as many rows as
// --atlas-max lets it (all the tiles without it), the next ids in the next.
std::vector<tile_set_file> describe_tile_sets(const options &o, const tile_set &set,
                                              const run_palette *palette,
                                              const std::vector<tile_animation> *animations)
{
    tile_set_file file;
    if (palette != NULL && palette->sub_size != 0)
        file.sub_palettes = &palette->tile_subs;
    file.animations = animations;
    file.name = o.tileset_name;
    file.tile_width = o.tile_width;
    file.tile_height = o.tile_height;
    file.first_number = set.first;
    file.numbers = &set.numbers;
    if (!o.atlas)
        return {file};
    long long span = tile_id_span(file);
    file.atlas_columns = atlas_columns(o, span);
    file.extrude = o.extrude;
    file.run_tiles = span;
    long long per_atlas = tiles_per_atlas(o, span, file.atlas_columns);
    std::vector<tile_set_file> parts;
    for (long long first = 0; first == 0 || first < span; first += per_atlas) {
        tile_set_file part = file;
        part.name = part_name(o, parts.size());
        part.atlas_file = part.name + ".png";
        part.atlas_first_id = first;
        part.atlas_tiles = std::min(per_atlas, span - first);
        parts.push_back(part);
    }
    if (animations != nullptr)
        check_animations_within(o, set, *animations, per_atlas);
    return parts;
}

void write_atlas_of(const options &o, bool rgba, const std::vector<file_identity> &sheets,
                    const tile_set &set, const tile_set_file &file, long long maps_bytes,
                    long long memory_limit, const run_palette *palette)
{
    std::string path = output_path(o.output_dir, file.atlas_file);
    // The user named the atlas only through --tileset: say so.
    if (is_one_of(path.c_str(), sheets))
        options_fail("%s: the atlas would be written over a sheet being cut: give --tileset "
                     "another name", path.c_str());
    if (atlas_width(file) > 1000000 || atlas_height(file) > 1000000)
        options_fail("%s: an atlas of %lld tiles, %d a row, would be more than 1000000 pixels wide "
                     "or high", path.c_str(), file.atlas_tiles, file.atlas_columns);
    // The atlas is built whole in memory, beside the tile set and the maps'
    // cells: its pixels, a pointer to each of its rows and one to each slot's tile.
    long long height = atlas_height(file);
    long long row_bytes = atlas_width(file) * (rgba ? 4 : 3);
    memory_ledger ledger;
    ledger.atlas = bytes_plus(bytes_plus(bytes_times(row_bytes, height),
                                         bytes_times(height, sizeof(uint8_t *))),
                              bytes_times(file.atlas_tiles, sizeof(uint8_t *)));
    ledger.tiles = tile_set_bytes(set, (long long)set.count);
    ledger.earlier_maps = maps_bytes;
    long long needed = ledger_total(ledger);
    if (needed > memory_limit)
        options_fail("%s: too big for the memory limit: an atlas of %lld tiles, %d a row, the "
                     "tiles and the maps need %s, the limit is %s", path.c_str(),
                     file.atlas_tiles, file.atlas_columns, in_bytes(needed).c_str(),
                     in_bytes(memory_limit).c_str());
    atlas_picture atlas;
    atlas.set = &file;
    atlas.tiles.assign(file.atlas_tiles, NULL);
    long long placed = 0;
    std::vector<size_t> slot_tile(palette != NULL ? file.atlas_tiles : 0);
    for (size_t k = 0; k < set.count; k++) {
        long long id = set.numbers[k] - set.first - file.atlas_first_id;
        if (id < 0 || id >= file.atlas_tiles)
            continue;
        atlas.tiles[id] = tile_pixels(set, k);
        if (palette != NULL)
            slot_tile[id] = k;
        placed++;
    }
    atlas.colour = rgba ? png_colour::rgba : png_colour::rgb;
    if (!rgba && o.has_key)
        memcpy(atlas.blank, o.key, 3);
    // A palette atlas is laid out from its tiles' entries, a byte a pixel:
    // less than the RGB pixels the limit counted it by. Its blank slots
    // look as they do in true colour: a colour the tiles lack is added at
    // the palette's end for the atlas alone, or with no room left the atlas
    // is written in true colour.
    std::vector<std::vector<uint8_t>> entries;
    tile_palette own;
    bool blank_slots = placed < atlas_rows(file) * file.atlas_columns;
    uint8_t blank_entry = 0;
    bool indexed = palette != NULL;
    // With sub-palettes the blank colour is entry 0 of every one of them.
    if (indexed && blank_slots && palette->sub_size == 0 &&
        !find_entry(*palette, atlas.blank, &blank_entry)) {
        own = palette->chunks;
        size_t count = own.entries.size() / 3;
        indexed = count < 256;
        own.entries.insert(own.entries.end(), atlas.blank, atlas.blank + 3);
        if (rgba) {
            own.alphas.resize(count, 255);
            own.alphas.push_back(0);
        }
        if (own.bit_depth < 8 && count + 1 > (size_t)1 << own.bit_depth)
            own.bit_depth *= 2;
        blank_entry = (uint8_t)count;
    } else if (indexed) {
        own = palette->chunks;
    }
    if (indexed) {
        atlas.palette = &own;
        atlas.blank[0] = blank_entry;
        entries.resize(file.atlas_tiles);
        size_t pixels = (size_t)o.tile_width * o.tile_height;
        for (long long id = 0; id < file.atlas_tiles; id++) {
            if (atlas.tiles[id] == NULL)
                continue;
            entries[id] = tile_entries(*palette, atlas.tiles[id], pixels,
                                       tile_sub_palette(*palette, slot_tile[(size_t)id]));
            atlas.tiles[id] = entries[id].data();
        }
    }
    png_write_error error = write_atlas(path.c_str(), atlas);
    if (error != png_write_error::none)
        fail_writing(path, error);
}

void write_tile_set(const std::vector<file_identity> &sheets, const std::string &path,
                    const tile_set_file &file)
{
    bool xml = path.compare(path.size() - 4, 4, ".tsx") == 0;
    refuse_a_sheet(path, sheets);
    bool ok = xml ? write_tsx_tile_set(path.c_str(), file) : write_tsj_tile_set(path.c_str(), file);
    if (!ok)
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

// The run's own tile set files (none with --embed), and those of the other
// format there that name one of its atlases: an earlier run's, which must
// say what the atlas holds now.
void write_tile_sets(const options &o, const std::vector<file_identity> &sheets,
                     const std::vector<tile_set_file> &files)
{
    const char *own = o.map == map_format::tmx ? ".tsx" : ".tsj";
    for (const tile_set_file &file : files)
        for (const char *extension : {".tsx", ".tsj"}) {
            std::string path = output_path(o.output_dir, file.name + extension);
            bool written = o.map != map_format::ldtk && !o.embed && strcmp(extension, own) == 0;
            if (written || (!file.atlas_file.empty() &&
                            tile_set_names_image(path.c_str(), file.atlas_file)))
                write_tile_set(sheets, path, file);
        }
}

void write_map(const options &o, const std::vector<file_identity> &sheets,
               const std::string &sheet_path, const sheet_map &cut,
               const std::vector<tile_set_file> &files)
{
    bool xml = o.map == map_format::tmx;
    tile_map map;
    map.layer_name = sheet_name(sheet_path);
    for (const tile_set_file &file : files) {
        map_tile_set named;
        named.first_gid = file.atlas_first_id + 1;
        if (o.embed)
            named.embedded = &file;
        else
            named.file = file.name + (xml ? ".tsx" : ".tsj");
        map.tile_sets.push_back(named);
    }
    // A sheet that lies wholly inside its margin has blocks across but
    // none down, or the other way: a map of no cells is 0 x 0, as Tiled
    // makes one, and not 7 x 0.
    bool no_cells = cut.columns == 0 || cut.rows == 0;
    map.columns = no_cells ? 0 : cut.columns;
    map.rows = no_cells ? 0 : cut.rows;
    map.tile_width = o.tile_width;
    map.tile_height = o.tile_height;
    map.cells = cut.cells.data();
    map.cell_width = cut.cell_width;
    std::string path = output_path(o.output_dir, map.layer_name + (xml ? ".tmx" : ".tmj"));
    refuse_a_sheet(path, sheets);
    bool ok = xml ? write_tmx_map(path.c_str(), map) : write_tmj_map(path.c_str(), map);
    if (!ok)
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

// The run's project, NAME.ldtk: with --append, the levels of the one there
// first (checked before the run wrote anything, append.h), then a level of
// each sheet, named after it.
void write_ldtk(const options &o, const std::vector<file_identity> &sheets,
                const std::vector<sheet_map> &maps, const std::vector<tile_set_file> &files)
{
    std::string path = output_path(o.output_dir, o.tileset_name + ".ldtk");
    refuse_a_sheet(path, sheets);
    ldtk_earlier earlier;
    ldtk_project project;
    std::string why;
    if (o.append && access(path.c_str(), F_OK) == 0) {
        if (!read_ldtk_project(path.c_str(), files[0].atlas_file, &earlier, &why))
            options_fail("%s: %s", path.c_str(), why.c_str());
        project.earlier = &earlier;
    }
    project.grid_size = o.tile_width;
    for (const tile_set_file &file : files)
        project.atlases.push_back(&file);
    std::vector<std::string> taken;
    for (size_t i = 0; i < maps.size(); i++) {
        ldtk_level level;
        // Two sheets may be told apart only by what an identifier cannot hold.
        std::string identifier = ldtk_identifier(sheet_name(o.sheets[i]));
        level.identifier = identifier;
        for (int n = 2; std::find(taken.begin(), taken.end(), level.identifier) != taken.end(); n++)
            level.identifier = identifier + "_" + std::to_string(n);
        taken.push_back(level.identifier);
        bool no_cells = maps[i].columns == 0 || maps[i].rows == 0;
        level.columns = no_cells ? 0 : maps[i].columns;
        level.rows = no_cells ? 0 : maps[i].rows;
        level.cells = maps[i].cells.data();
        level.cell_width = maps[i].cell_width;
        project.levels.push_back(level);
    }
    if (!write_ldtk_project(path.c_str(), project))
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

}  // namespace

void check_ldtk_append(const options &o)
{
    std::string path = output_path(o.output_dir, o.tileset_name + ".ldtk");
    if (o.map != map_format::ldtk || !o.append || access(path.c_str(), F_OK) != 0)
        return;
    ldtk_earlier earlier;
    std::string why;
    if (!read_ldtk_project(path.c_str(), o.tileset_name + ".png", &earlier, &why))
        options_fail("%s: %s: --append adds levels only to a project tilecut made; cut into "
                     "another directory or give --tileset another name", path.c_str(),
                     why.c_str());
}

void check_animations_in_atlases(const options &o, const tile_set &set,
                                 const std::vector<tile_animation> &animations)
{
    if (!o.atlas || o.atlas_max == 0 || animations.empty())
        return;
    long long span = set.numbers.empty() ? 0 : set.numbers.back() - set.first + 1;
    check_animations_within(o, set, animations,
                            tiles_per_atlas(o, span, atlas_columns(o, span)));
}

void write_map_files(const options &o, bool rgba, const std::vector<file_identity> &sheets,
                     const tile_set &set, const std::vector<sheet_map> &maps,
                     long long memory_limit, const run_palette *palette,
                     const std::vector<tile_animation> *animations)
{
    // The sub-palettes name no file: written first, one that fails leaves
    // no map or tile set behind.
    for (size_t i = 0; i < maps.size() && palette != NULL && palette->sub_size != 0; i++)
        write_palette_map(o, sheets, o.sheets[i], maps[i], set, *palette);
    std::vector<tile_set_file> files = describe_tile_sets(o, set, palette, animations);
    long long maps_bytes = 0;
    for (const sheet_map &map : maps)
        maps_bytes = bytes_plus(maps_bytes, map_cells_bytes(map));
    if (o.atlas)
        for (const tile_set_file &file : files)
            write_atlas_of(o, rgba, sheets, set, file, maps_bytes, memory_limit, palette);
    write_tile_sets(o, sheets, files);
    if (o.map == map_format::ldtk)
        write_ldtk(o, sheets, maps, files);
    else
        for (size_t i = 0; i < maps.size(); i++)
            write_map(o, sheets, o.sheets[i], maps[i], files);
}
