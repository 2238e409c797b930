// The Tiled formats: what a TMX, TMJ, TSX and TSJ file holds and in what order, as Tiled 1.10
// writes them, through the XML and JSON writers.
#include "map_io.h"

#include <algorithm>

#include "atlas.h"
#include "json_writer.h"
#include "map_cells.h"
#include "xml_writer.h"

namespace {

// The format version and the Tiled release every file declares, as Tiled
// 1.10 writes them: loaders that check for tiledversion (Excalibur's) want
// it, and nothing here needs a later format (see docs/guide.md).
const char FORMAT_VERSION[] = "1.10";
const char TILED_VERSION[] = "1.10.2";

// The cells as Tiled's CSV, character data on lines of its own: a comma
// after every cell but the last, a line per row of the map. Digits and
// commas need no escaping.
void xml_csv_cells(xml_writer *w, const tile_map &map)
{
    // The writer leaves a start tag open while attributes may still be added, and the digits below
    // go straight into its text, so the tag must be closed first or they would land inside it.
    xml_close_start_tag(w);
    w->out += "\n";
    for (int row = 0; row < map.rows; row++) {
        for (int column = 0; column < map.columns; column++) {
            // The index is row-major and widened to size_t before the multiplication, since a map
            // of 50000 by 50000 cells passes what an int holds. Flip bits come back at the top of
            // the id, so tile 1 flipped horizontally is written as 2147483649.
            w->out += std::to_string(
                cell_at(map.cells, map.cell_width, (size_t)row * map.columns + column));
            // Only the last cell of the last row goes without a comma; a row's end keeps its own.
            // A 2 by 2 map gives "1,2," and then "3,4".
            if (row < map.rows - 1 || column < map.columns - 1)
                w->out += ",";
        }
        w->out += "\n";
        pass_on(&w->out, &w->stream, false);
    }
}

std::string tile_file_name(long long number)
{
    return std::to_string(number) + ".png";
}

// The animation of tile `number`, or null.
const tile_animation *animation_of(const tile_set_file &set, long long number)
{
    // A set may come without animations, in which case no tile has one.
    if (set.animations == nullptr)
        return nullptr;
    // The binary search needs the animations sorted by ascending tile number; out of order, some
    // would silently not be found.
    auto at = std::lower_bound(
        set.animations->begin(), set.animations->end(), number,
        [](const tile_animation &a, long long n) { return a.number < n; });
    // lower_bound stops at the first number not below the one sought, which may belong to a later
    // tile, hence the check for equality. The pointer leads into the set's own vector and holds
    // only while that is unchanged.
    return at != set.animations->end() && at->number == number ? &*at : nullptr;
}

// The animated tiles an atlas holds: the ids of its slots.
std::vector<const tile_animation *> animations_in_atlas(const tile_set_file &set)
{
    // What is returned are pointers into the set's animations, in their order; callers turn them
    // into slot ids with local_id.
    std::vector<const tile_animation *> held;
    for (size_t i = 0; set.animations != nullptr && i < set.animations->size(); i++) {
        // The set's animations may cover several atlases, so those outside this one are dropped.
        // With first_number 1, atlas_first_id 256 and 256 tiles, number 300 is slot 43 and is
        // kept, while number 200 gives -57 and is not.
        long long id = (*set.animations)[i].number - set.first_number - set.atlas_first_id;
        if (id >= 0 && id < set.atlas_tiles)
            held.push_back(&(*set.animations)[i]);
    }
    return held;
}

// A tile's id in the tile set: in an atlas, its slot.
long long local_id(const tile_set_file &set, long long number)
{
    // For a set of single images the tiles' own ids are written as number minus first_number, so
    // animation frames match them only while atlas_first_id is 0 there.
    return number - set.first_number - set.atlas_first_id;
}

void xml_animation(xml_writer *w, const tile_set_file &set, const tile_animation &animation)
{
    xml_start(w, "animation");
    // Frames and durations run in parallel, so there must be a duration for each frame. A frame
    // names a tile by its id within the same tile set, as Tiled has no way to point into another.
    for (size_t i = 0; i < animation.frames.size(); i++) {
        xml_start(w, "frame");
        xml_attribute(w, "tileid", local_id(set, animation.frames[i]));
        xml_attribute(w, "duration", animation.durations[i]);
        xml_end(w);
    }
    xml_end(w);
}

// Tiled writes a tile's members in the order of their names.
void json_animation(json_writer *w, const tile_set_file &set, const tile_animation &animation)
{
    json_key(w, "animation");
    // With false json_begin opens an array, with true an object; json_end closes whichever was
    // opened last.
    json_begin(w, false);
    for (size_t i = 0; i < animation.frames.size(); i++) {
        json_begin(w, true);
        json_member(w, "duration", animation.durations[i]);
        json_member(w, "tileid", local_id(set, animation.frames[i]));
        json_end(w);
    }
    json_end(w);
}

// The tile set's attributes and what it holds, in a TSX file or inside a
// map (`first_gid` > 0).
void xml_tile_set(xml_writer *w, const tile_set_file &set, long long first_gid)
{
    // An atlas file name chooses between the two kinds of tile set: one image cut into a grid, or
    // a collection with an image for each tile, which needs `numbers`.
    bool atlas = !set.atlas_file.empty();
    xml_start(w, "tileset");
    // Global id 0 is an empty cell in Tiled, so no embedded set can start there and 0 is free to
    // mean a file of its own. Inside a map the versions are left to the map element.
    if (first_gid > 0) {
        xml_attribute(w, "firstgid", first_gid);
    } else {
        xml_attribute(w, "version", FORMAT_VERSION);
        xml_attribute(w, "tiledversion", TILED_VERSION);
    }
    xml_attribute(w, "name", set.name);
    xml_attribute(w, "tilewidth", set.tile_width);
    xml_attribute(w, "tileheight", set.tile_height);
    // Each tile has a border of `extrude` pixels on every side, so two borders lie between
    // neighbours and one at the edge. With 16 pixel tiles and extrude 1, the first starts at 1 and
    // the second at 1 + 16 + 2 = 19.
    if (atlas && set.extrude > 0) {
        xml_attribute(w, "spacing", 2 * set.extrude);
        xml_attribute(w, "margin", set.extrude);
    }
    if (atlas) {
        // The count is of the whole grid, not of the tiles in use: 3 rows of 4 columns give 12
        // even if the last row is part empty.
        xml_attribute(w, "tilecount", atlas_rows(set) * set.atlas_columns);
        xml_attribute(w, "columns", set.atlas_columns);
    } else {
        // This counts images, not ids: numbers 1, 2 and 5 give 3, though the ids reach 4. Zero
        // columns is how Tiled marks a collection of images.
        xml_attribute(w, "tilecount", (long long)set.numbers->size());
        xml_attribute(w, "columns", 0);
    }
    if (set.run_tiles > 0 && first_gid == 0) {  // read back from a tile set file only
        xml_start(w, "properties");
        xml_start(w, "property");
        xml_attribute(w, "name", RUN_TILES_PROPERTY);
        xml_attribute(w, "type", "int");
        xml_attribute(w, "value", set.run_tiles);
        xml_end(w);
        xml_end(w);
    }
    if (atlas) {
        xml_start(w, "image");
        xml_attribute(w, "source", file_reference(set.atlas_file));
        xml_attribute(w, "width", atlas_width(set));
        xml_attribute(w, "height", atlas_height(set));
        xml_end(w);
        // The grid already implies an atlas's tiles, so only those with an animation need an
        // element.
        for (const tile_animation *animation : animations_in_atlas(set)) {
            xml_start(w, "tile");
            xml_attribute(w, "id", local_id(set, animation->number));
            xml_animation(w, set, *animation);
            xml_end(w);
        }
    } else {
        for (long long number : *set.numbers) {
            xml_start(w, "tile");
            xml_attribute(w, "id", number - set.first_number);
            xml_start(w, "image");
            xml_attribute(w, "source", tile_file_name(number));
            xml_attribute(w, "width", set.tile_width);
            xml_attribute(w, "height", set.tile_height);
            xml_end(w);
            if (const tile_animation *animation = animation_of(set, number))
                xml_animation(w, set, *animation);
            xml_end(w);
            // Passing text on after each tile keeps a large collection from piling up in memory.
            pass_on(&w->out, &w->stream, false);
        }
    }
    xml_end(w);
}

// The tile set's members, in a TSJ file or inside a map (`first_gid` > 0),
// in the order Tiled writes them.
void json_tile_set(json_writer *w, const tile_set_file &set, long long first_gid)
{
    bool atlas = !set.atlas_file.empty();
    json_begin(w, true);
    // The members follow the alphabet, and the conditional ones sit at their places in it, so a
    // new member has to be slotted in by name.
    json_member(w, "columns", atlas ? set.atlas_columns : 0);
    if (first_gid > 0)
        json_member(w, "firstgid", first_gid);
    if (atlas) {
        json_member(w, "image", file_reference(set.atlas_file));
        json_member(w, "imageheight", atlas_height(set));
        json_member(w, "imagewidth", atlas_width(set));
    }
    json_member(w, "margin", atlas ? set.extrude : 0);
    json_member(w, "name", set.name);
    if (set.run_tiles > 0 && first_gid == 0) {  // read back from a tile set file only
        json_key(w, "properties");
        json_begin(w, false);
        json_begin(w, true);
        json_member(w, "name", RUN_TILES_PROPERTY);
        json_member(w, "type", "int");
        json_member(w, "value", set.run_tiles);
        json_end(w);
        json_end(w);
    }
    json_member(w, "spacing", atlas ? 2 * set.extrude : 0);
    json_member(w, "tilecount",
                atlas ? atlas_rows(set) * set.atlas_columns : (long long)set.numbers->size());
    if (first_gid == 0)
        json_member(w, "tiledversion", TILED_VERSION);
    json_member(w, "tileheight", set.tile_height);
    std::vector<const tile_animation *> in_atlas;
    if (atlas)
        in_atlas = animations_in_atlas(set);
    // An atlas without animations gets no "tiles" member. For a collection `in_atlas` stays empty,
    // so this block and the next never both write the key.
    if (!in_atlas.empty()) {
        json_key(w, "tiles");
        json_begin(w, false);
        for (const tile_animation *animation : in_atlas) {
            json_begin(w, true);
            json_animation(w, set, *animation);
            json_member(w, "id", local_id(set, animation->number));
            json_end(w);
        }
        json_end(w);
    }
    if (!atlas) {
        json_key(w, "tiles");
        json_begin(w, false);
        for (long long number : *set.numbers) {
            json_begin(w, true);
            // The animation comes before the id to keep the tile's members in alphabetical order
            // too.
            if (const tile_animation *animation = animation_of(set, number))
                json_animation(w, set, *animation);
            json_member(w, "id", number - set.first_number);
            json_member(w, "image", tile_file_name(number));
            json_member(w, "imageheight", set.tile_height);
            json_member(w, "imagewidth", set.tile_width);
            json_end(w);
            pass_on(&w->out, &w->stream, false);
        }
        json_end(w);
    }
    json_member(w, "tilewidth", set.tile_width);
    if (first_gid == 0) {
        json_member(w, "type", "tileset");
        json_member(w, "version", FORMAT_VERSION);
    }
    json_end(w);
}

}  // namespace

std::string file_reference(const std::string &name)
{
    // A colon could make the start of a relative name read as a URL scheme; "./" in front rules
    // that out, so "a:b.png" becomes "./a:b.png".
    return name.find(':') == std::string::npos ? name : "./" + name;
}

long long tile_id_span(const tile_set_file &set)
{
    // back() on an empty vector is undefined, so the empty set is answered first.
    if (set.numbers->empty())
        return 0;
    // The last number must be the largest. Numbers 1, 2 and 5 with first_number 1 span 5 ids, gaps
    // included, and a tile set that follows in a map has to start beyond them all.
    return set.numbers->back() - set.first_number + 1;
}

bool write_tmx_map(const char *file_name, const tile_map &map)
{
    xml_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    xml_start(&w, "map");
    xml_attribute(&w, "version", FORMAT_VERSION);
    xml_attribute(&w, "tiledversion", TILED_VERSION);
    xml_attribute(&w, "orientation", "orthogonal");
    xml_attribute(&w, "renderorder", "right-down");
    xml_attribute(&w, "width", map.columns);
    xml_attribute(&w, "height", map.rows);
    xml_attribute(&w, "tilewidth", map.tile_width);
    xml_attribute(&w, "tileheight", map.tile_height);
    xml_attribute(&w, "infinite", 0);
    // The map's one layer takes id 1, so the next free one is 2; there are no objects, so theirs
    // starts at 1.
    xml_attribute(&w, "nextlayerid", 2);
    xml_attribute(&w, "nextobjectid", 1);
    for (const map_tile_set &set : map.tile_sets) {
        // An embedded set is written out in full and needs a first_gid above 0, or it would take
        // the form of a separate file.
        if (set.embedded != nullptr) {
            xml_tile_set(&w, *set.embedded, set.first_gid);
            continue;
        }
        xml_start(&w, "tileset");
        xml_attribute(&w, "firstgid", set.first_gid);
        xml_attribute(&w, "source", file_reference(set.file));
        xml_end(&w);
    }
    xml_start(&w, "layer");
    xml_attribute(&w, "id", 1);
    xml_attribute(&w, "name", map.layer_name);
    xml_attribute(&w, "width", map.columns);
    xml_attribute(&w, "height", map.rows);
    xml_start(&w, "data");
    xml_attribute(&w, "encoding", "csv");
    xml_csv_cells(&w, map);
    // These close the data, the layer and the map, in that order.
    xml_end(&w);
    xml_end(&w);
    xml_end(&w);
    return finish_stream(file_name, &w.out, &w.stream);
}

bool write_tmj_map(const char *file_name, const tile_map &map)
{
    json_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    json_begin(&w, true);
    json_member(&w, "type", "map");
    json_member(&w, "version", FORMAT_VERSION);
    json_member(&w, "tiledversion", TILED_VERSION);
    json_member(&w, "orientation", "orthogonal");
    json_member(&w, "renderorder", "right-down");
    json_member(&w, "width", map.columns);
    json_member(&w, "height", map.rows);
    json_member(&w, "tilewidth", map.tile_width);
    json_member(&w, "tileheight", map.tile_height);
    json_key(&w, "infinite");
    json_bool(&w, false);
    json_member(&w, "nextlayerid", 2);
    json_member(&w, "nextobjectid", 1);
    json_key(&w, "tilesets");
    json_begin(&w, false);
    for (const map_tile_set &set : map.tile_sets) {
        if (set.embedded != nullptr) {
            json_tile_set(&w, *set.embedded, set.first_gid);
            continue;
        }
        json_begin(&w, true);
        json_member(&w, "firstgid", set.first_gid);
        json_member(&w, "source", file_reference(set.file));
        json_end(&w);
    }
    json_end(&w);
    json_key(&w, "layers");
    json_begin(&w, false);
    json_begin(&w, true);
    json_member(&w, "type", "tilelayer");
    json_member(&w, "id", 1);
    json_member(&w, "name", map.layer_name);
    json_member(&w, "x", 0);
    json_member(&w, "y", 0);
    json_member(&w, "width", map.columns);
    json_member(&w, "height", map.rows);
    json_member(&w, "opacity", 1);
    json_key(&w, "visible");
    json_bool(&w, true);
    json_key(&w, "data");
    json_begin(&w, false);
    // The cells form one flat array, row after row, which a reader splits by the layer's width.
    for (size_t i = 0; i < (size_t)map.columns * map.rows; i++) {
        json_number(&w, cell_at(map.cells, map.cell_width, i));
        pass_on(&w.out, &w.stream, false);
    }
    // From the inside out: the data array, the layer, the list of layers and the map.
    json_end(&w);
    json_end(&w);
    json_end(&w);
    json_end(&w);
    return finish_stream(file_name, &w.out, &w.stream);
}

bool write_tsx_tile_set(const char *file_name, const tile_set_file &set)
{
    xml_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    // A first gid of 0 asks for the form of a separate file, with versions and the run's tile
    // count but no firstgid.
    xml_tile_set(&w, set, 0);
    return finish_stream(file_name, &w.out, &w.stream);
}

bool write_tsj_tile_set(const char *file_name, const tile_set_file &set)
{
    json_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    json_tile_set(&w, set, 0);
    return finish_stream(file_name, &w.out, &w.stream);
}
