// A sheet's cells are kept in 1, 2 or 4 bytes each, as narrow as its tile IDs so far allow,
// and widened when one outgrows them. The atlas is counted against the limit before it is built,
// and every file's name is checked against the sheets before it is written.
#include "map_output.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "map_io.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "png_io.h"
#include "run_error.h"

// Tiled keeps the top three bits of a cell for flips.
uint32_t map_id(const tile_set &set, long long number)
{
    // Ids start at 1 because 0 marks an empty cell: with set.first 5, tile 5 gets id 1 and tile 7
    // gets id 3. The number must not be below set.first.
    long long id = number - set.first + 1;
    // The largest id is 536870911, which fills the 29 bits left under the flip bits.
    if (id > 0x1FFFFFFF)
        options_fail_after_writes("%lld.png: tile numbers span more than a map can hold", number);
    return (uint32_t)id;
}

// The cell must already fit cell_width. A caller with a larger id widens the map first, since
// nothing here checks it.
void add_map_cell(sheet_map *map, uint32_t cell)
{
    // The old size is the new cell's offset. The address is taken only after the resize, which may
    // move the buffer.
    size_t at = map->cells.size();
    map->cells.resize(at + map->cell_width);
    put_cell(&map->cells[at], map->cell_width, cell);
}

// Copies every cell into a buffer of the new width. `blocks` is the cell count to reserve for, so
// later appends up to that number need no reallocation: 3 cells widened to 2 bytes with 100 blocks
// fill 6 bytes of 200 reserved.
void widen_map_cells(sheet_map *map, int width, long long blocks)
{
    size_t count = map->cells.size() / map->cell_width;
    std::vector<uint8_t> wider;
    wider.reserve((size_t)blocks * width);
    wider.resize(count * width);
    for (size_t i = 0; i < count; i++)
        put_cell(&wider[i * width], width, cell_at(map->cells.data(), map->cell_width, i));
    // The old width is needed by cell_at until the copy is done, so buffer and width change
    // together here.
    map->cells.swap(wider);
    map->cell_width = width;
}

// Capacity rather than size, because reserved bytes occupy memory before any cell fills them.
long long map_cells_bytes(const sheet_map &map)
{
    return (long long)map.cells.capacity();
}

namespace {

[[noreturn]] void fail_writing(const std::string &path, png_write_error error)
{
    options_fail("%s: %s", path.c_str(), png_write_reason(error));
}

// The result points into set.numbers, so the tile set must outlive it. Without an atlas,
// atlas_file stays empty, which marks an image collection.
tile_set_file describe_tile_set(const options &o, const tile_set &set)
{
    tile_set_file file;
    file.name = o.tileset_name;
    file.tile_width = o.tile_width;
    file.tile_height = o.tile_height;
    file.first_number = set.first;
    file.numbers = &set.numbers;
    if (o.atlas) {
        file.atlas_file = o.tileset_name + ".png";
        // The default is worked out from the id span, so first_number and numbers have to be
        // filled in before this.
        file.atlas_columns =
            o.atlas_columns > 0 ? o.atlas_columns : default_atlas_columns(tile_id_span(file));
    }
    return file;
}

// The name, the picture's dimensions and the memory are all checked before the slot table is
// allocated or a pixel is written.
void write_atlas_of(const options &o, const std::vector<file_identity> &sheets,
                    const tile_set &set, const tile_set_file &file, long long maps_bytes,
                    long long memory_limit)
{
    std::string path = output_path(o.output_dir, file.atlas_file);
    // The user named the atlas only through --tileset: say so.
    if (is_one_of(path.c_str(), sheets))
        options_fail("%s: the atlas would be written over a sheet being cut: give --tileset "
                     "another name", path.c_str());
    // Rounded up, so that a last row only partly filled still counts: 10 ids at 4 a row give 13 /
    // 4 = 3 rows.
    long long rows = (tile_id_span(file) + file.atlas_columns - 1) / file.atlas_columns;
    // The cast makes the product 64-bit, as columns times tile width could overflow an int before
    // the comparison.
    if ((long long)file.atlas_columns * o.tile_width > 1000000 || rows * o.tile_height > 1000000)
        options_fail("%s: an atlas of %lld tiles, %d a row, would be more than 1000000 pixels wide "
                     "or high", path.c_str(), tile_id_span(file), file.atlas_columns);
    // The atlas is built whole in memory, beside the tile set and the maps'
    // cells: its pixels, a pointer to each of its rows and one to each slot's tile.
    long long height = rows * o.tile_height;
    // Four bytes a pixel with alpha, else three: 16 tiles of 16 pixels with alpha take 1024 bytes
    // a row.
    long long row_bytes = (long long)file.atlas_columns * o.tile_width * (o.alpha ? 4 : 3);
    long long needed = bytes_plus(bytes_plus(bytes_times(row_bytes, height),
                                             bytes_times(height, sizeof(uint8_t *))),
                                  bytes_times(tile_id_span(file), sizeof(uint8_t *)));
    // The tiles and the maps' cells stay in memory while the atlas is built, so they count towards
    // the same limit.
    needed = bytes_plus(bytes_plus(needed, tile_set_bytes(set, (long long)set.count)), maps_bytes);
    if (needed > memory_limit)
        options_fail("%s: too big for the memory limit: an atlas of %lld tiles, %d a row, the "
                     "tiles and the maps need %s, the limit is %s", path.c_str(),
                     tile_id_span(file), file.atlas_columns, in_bytes(needed).c_str(),
                     in_bytes(memory_limit).c_str());
    atlas_picture atlas;
    atlas.set = &file;
    // One slot for each id in the span, not for each tile. Numbers 5 and 7 fill slots 0 and 2, and
    // slot 1 stays null for the missing 6.
    atlas.tiles.assign(tile_id_span(file), NULL);
    for (size_t k = 0; k < set.count; k++)
        atlas.tiles[set.numbers[k] - set.first] = tile_pixels(set, k);
    atlas.colour = o.alpha ? png_colour::rgba : png_colour::rgb;
    // Without alpha a gap cannot be transparent, so blank slots take the key colour when there is
    // one.
    if (!o.alpha && o.has_key)
        memcpy(atlas.blank, o.key, 3);
    png_write_error error = write_atlas(path.c_str(), atlas);
    if (error != png_write_error::none)
        fail_writing(path, error);
}

void write_tile_set(const options &o, const std::vector<file_identity> &sheets,
                    const tile_set_file &file)
{
    // Any format other than tmx takes the JSON extension and writer.
    bool xml = o.map == map_format::tmx;
    std::string path = output_path(o.output_dir, o.tileset_name + (xml ? ".tsx" : ".tsj"));
    // The check comes before the writer, whose final rename would replace a sheet of the same
    // name.
    refuse_a_sheet(path, sheets);
    bool ok = xml ? write_tsx_tile_set(path.c_str(), file) : write_tsj_tile_set(path.c_str(), file);
    if (!ok)
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

void write_map(const options &o, const std::vector<file_identity> &sheets,
               const std::string &sheet_path, const sheet_map &cut)
{
    bool xml = o.map == map_format::tmx;
    tile_map map;
    map.layer_name = sheet_name(sheet_path);
    // Must be built just as write_tile_set builds its file name, or the map would refer to a tile
    // set that is not there.
    map.tileset_file = o.tileset_name + (xml ? ".tsx" : ".tsj");
    map.columns = cut.columns;
    map.rows = cut.rows;
    map.tile_width = o.tile_width;
    map.tile_height = o.tile_height;
    // Borrowed, not copied: `cut` has to stay unchanged until the writer returns.
    map.cells = cut.cells.data();
    map.cell_width = cut.cell_width;
    std::string path = output_path(o.output_dir, map.layer_name + (xml ? ".tmx" : ".tmj"));
    refuse_a_sheet(path, sheets);
    bool ok = xml ? write_tmx_map(path.c_str(), map) : write_tmj_map(path.c_str(), map);
    if (!ok)
        options_fail("%s: %s", path.c_str(), strerror(errno));
}

}  // namespace

// maps[i] is the cut of o.sheets[i], so the two lists must keep the same order and there may be no
// more maps than sheets.
void write_map_files(const options &o, const std::vector<file_identity> &sheets,
                     const tile_set &set, const std::vector<sheet_map> &maps,
                     long long memory_limit)
{
    tile_set_file set_file = describe_tile_set(o, set);
    long long maps_bytes = 0;
    for (const sheet_map &map : maps)
        maps_bytes = bytes_plus(maps_bytes, map_cells_bytes(map));
    // The atlas goes first, so one refused for its name or size stops the run before a tile set or
    // map refers to it.
    if (o.atlas)
        write_atlas_of(o, sheets, set, set_file, maps_bytes, memory_limit);
    write_tile_set(o, sheets, set_file);
    for (size_t i = 0; i < maps.size(); i++)
        write_map(o, sheets, o.sheets[i], maps[i]);
}
