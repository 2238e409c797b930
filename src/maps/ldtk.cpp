// Every member the 1.5.3 schema requires is written, and those Excalibur's LDtk plugin reads
// as null when absent. Uids count up from 1 (the plugin drops a tile set of uid 0); iids are
// random UUIDs. The project is read back whole for --append, only as far as its levels'
// bounds, identifiers, the uids of its tile sets and layers and the tile sets' customData.
#include "ldtk.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "atlas.h"
#include "json_reader.h"
#include "map_cells.h"
#include "tile_set.h"

namespace {

// Written both as the project's jsonVersion and as the header's appVersion. The members written
// below follow this schema, so the number changes only together with them.
const char JSON_VERSION[] = "1.5.3";
// The tag that marks a tile set as tilecut's, so that --append knows the project.
const char TILECUT_TAG[] = "tilecut";
const char LEVEL_COLOUR[] = "#696A79";  // LDtk's own defaults
const char PROJECT_COLOUR[] = "#40465B";

// A version 4 UUID from the system's random source.
std::string random_uuid(std::random_device *random)
{
    // Four 32-bit words fill the 16 bytes. Then the high half of byte 6 becomes the version, 4,
    // and the top two bits of byte 8 the variant, binary 10: 0xAB in byte 6 turns into 0x4B, and
    // 0xFF in byte 8 into 0xBF.
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        uint32_t word = (*random)();
        memcpy(bytes + i, &word, 4);
    }
    bytes[6] = (uint8_t)((bytes[6] & 0x0F) | 0x40);
    bytes[8] = (uint8_t)((bytes[8] & 0x3F) | 0x80);
    // 32 hexadecimal digits, 4 dashes and the NUL that snprintf puts after each pair; the string
    // returned leaves the NUL out.
    char text[37];
    int at = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        at += snprintf(text + at, sizeof text - at, "%02x", bytes[i]);
    }
    return std::string(text, 36);
}

// json_key leaves after_key set for a value that comes through a json_ call. If it stayed set
// here, the next member would take itself for this one's value and leave out its comma.
void member_null(json_writer *w, const char *key)
{
    json_key(w, key);
    w->after_key = false;  // the value is written here, not by a json_ call
    w->out += "null";
}

void member_bool(json_writer *w, const char *key, bool value)
{
    json_key(w, key);
    json_bool(w, value);
}

void member_empty_array(json_writer *w, const char *key)
{
    json_key(w, key);
    json_begin(w, false);
    json_end(w);
}

// A kept level's text as one element of the array being written.
void raw_element(json_writer *w, const std::string &text, size_t begin, size_t end)
{
    // Does by hand what json_before_value and json_begin do for an object in an array, because the
    // text goes in unparsed. Setting holds_objects puts the array's closing bracket on a line of
    // its own even when no new level follows. The array must be the innermost thing open.
    json_writer::level &top = w->open.back();
    if (!top.empty)
        w->out += ",";
    top.empty = false;
    top.holds_objects = true;
    w->out += "\n";
    w->out.append(w->open.size() * 2, ' ');
    w->out.append(text, begin, end - begin);
}

// 0 stands for not found, which works because uids start at 1. Of several equal identifiers the
// first one counts.
long long uid_of(const std::vector<std::pair<std::string, long long>> &uids,
                 const std::string &identifier)
{
    for (const auto &uid : uids)
        if (uid.first == identifier)
            return uid.second;
    return 0;
}

// An atlas's names: its tile set's and its layer's.
std::string tile_set_identifier(const tile_set_file &atlas)
{
    return ldtk_identifier(atlas.name);
}

// The name depends only on the atlas's place in the list. give_uids looks an earlier layer up by
// it, so the order of the atlases must stay the same from run to run for the layers to keep their
// uids.
std::string layer_identifier(size_t part)
{
    return part == 0 ? "Tiles" : "Tiles_" + std::to_string(part);
}

// tile_sets and layers are both indexed by the atlas's place in the project. next is the first uid
// not yet given; the levels take theirs from it, and what is left becomes nextUid.
struct uids {
    std::vector<long long> tile_sets, layers;
    long long next = 1;
};

// The atlases' uids: kept from the project there, else the next free ones.
uids give_uids(const ldtk_project &project)
{
    uids given;
    if (project.earlier != nullptr)
        given.next = project.earlier->next_uid;
    // In a new project with two atlases the tile sets get 1 and 3, the layers 2 and 4, and next
    // ends at 5. With an earlier project, an atlas whose identifier is found there keeps its uid
    // and takes nothing from next, so kept levels still point at the right definitions.
    for (size_t part = 0; part < project.atlases.size(); part++) {
        long long set = 0, layer = 0;
        if (project.earlier != nullptr) {
            set = uid_of(project.earlier->tile_set_uids,
                         tile_set_identifier(*project.atlases[part]));
            layer = uid_of(project.earlier->layer_uids, layer_identifier(part));
        }
        given.tile_sets.push_back(set > 0 ? set : given.next++);
        given.layers.push_back(layer > 0 ? layer : given.next++);
    }
    return given;
}

// Each tile's sub-palette as LDtk's custom data of the tile, the JSON text
// {"palette":N}, which a game parses as it parses the project. A run
// without sub-palettes keeps those of the project there: its tiles keep
// their ids and pixels (--palettes takes no --append).
void write_custom_data(json_writer *w, const ldtk_project &project, const tile_set_file &atlas)
{
    json_key(w, "customData");
    if (atlas.sub_palettes == nullptr && project.earlier != nullptr)
        for (const ldtk_earlier::custom_data_text &kept : project.earlier->custom_data)
            if (kept.tile_set == tile_set_identifier(atlas)) {
                // The earlier value is copied byte for byte from the project's text, so it has to
                // be a whole JSON value; read_definition marks its two ends that way.
                w->after_key = false;  // the value is written here, not by a json_ call
                w->out.append(project.earlier->text, kept.begin, kept.end - kept.begin);
                return;
            }
    json_begin(w, false);
    for (size_t k = 0; atlas.sub_palettes != nullptr && k < atlas.numbers->size(); k++) {
        // A tile's number is turned into its slot in this atlas: with first_number 1 and
        // atlas_first_id 256, tile 260 has id 3. Tiles of the other atlases fall outside the range
        // and are passed over, since sub_palettes runs parallel to all of numbers.
        long long id = (*atlas.numbers)[k] - atlas.first_number - atlas.atlas_first_id;
        if (id < 0 || id >= atlas.atlas_tiles)
            continue;
        json_begin(w, true);
        json_member(w, "data", "{\"" + std::string(SUB_PALETTE_PROPERTY) + "\":" +
                                   std::to_string((*atlas.sub_palettes)[k]) + "}");
        json_member(w, "tileId", id);
        json_end(w);
        pass_on(&w->out, &w->stream, false);
    }
    json_end(w);
}

void write_tile_set_def(json_writer *w, const ldtk_project &project, const tile_set_file &atlas,
                        long long uid)
{
    json_begin(w, true);
    json_member(w, "__cHei", atlas_rows(atlas));
    json_member(w, "__cWid", atlas.atlas_columns);
    write_custom_data(w, project, atlas);
    member_null(w, "embedAtlas");
    member_empty_array(w, "enumTags");
    json_member(w, "identifier", tile_set_identifier(atlas));
    json_member(w, "padding", atlas.extrude);
    json_member(w, "pxHei", atlas_height(atlas));
    json_member(w, "pxWid", atlas_width(atlas));
    json_member(w, "relPath", atlas.atlas_file);
    member_empty_array(w, "savedSelections");
    // Between two neighbouring tiles lie the extrusion of one and that of the other, while
    // padding, at the picture's border, is a single one. With 16 pixel tiles and an extrusion of 1
    // the tiles start at 1, 19 and 37, the same places write_layer gives in src.
    json_member(w, "spacing", 2 * atlas.extrude);
    json_key(w, "tags");
    json_begin(w, false);
    // read_ldtk_project accepts a project only if a tile set with this tag also names the expected
    // atlas picture, so without the tag a later --append would refuse the project.
    json_string(w, TILECUT_TAG);
    json_end(w);
    member_null(w, "tagsSourceEnumUid");
    json_member(w, "tileGridSize", atlas.tile_width);
    json_member(w, "uid", uid);
    json_end(w);
}

// There is one definition for each atlas, because a layer names a single tile set. The uid is the
// one write_layer repeats as layerDefUid, and both functions take the identifier from
// layer_identifier, so they must be given the same part.
void write_layer_def(json_writer *w, size_t part, int grid_size, long long uid,
                     long long tile_set_uid)
{
    json_begin(w, true);
    json_member(w, "__type", "Tiles");
    member_empty_array(w, "autoRuleGroups");
    member_null(w, "autoSourceLayerDefUid");
    member_bool(w, "canSelectWhenInactive", true);
    json_member(w, "displayOpacity", 1);
    member_empty_array(w, "excludedTags");
    json_member(w, "gridSize", grid_size);
    json_member(w, "guideGridHei", 0);
    json_member(w, "guideGridWid", 0);
    member_bool(w, "hideFieldsWhenInactive", false);
    member_bool(w, "hideInList", false);
    json_member(w, "identifier", layer_identifier(part));
    json_member(w, "inactiveOpacity", 1);
    member_empty_array(w, "intGridValues");
    member_empty_array(w, "intGridValuesGroups");
    json_member(w, "parallaxFactorX", 0);
    json_member(w, "parallaxFactorY", 0);
    member_bool(w, "parallaxScaling", true);
    json_member(w, "pxOffsetX", 0);
    json_member(w, "pxOffsetY", 0);
    member_bool(w, "renderInWorldView", true);
    member_empty_array(w, "requiredTags");
    json_member(w, "tilePivotX", 0);
    json_member(w, "tilePivotY", 0);
    json_member(w, "tilesetDefUid", tile_set_uid);
    json_member(w, "type", "Tiles");
    member_empty_array(w, "uiFilterTags");
    json_member(w, "uid", uid);
    member_bool(w, "useAsyncRender", false);
    json_end(w);
}

// The atlas a cell's tile lies in, or -1 for an empty cell.
long long part_of(const ldtk_project &project, uint32_t cell)
{
    // Cells hold the id plus one, with flip bits above it: the bits are masked off first, and an
    // empty cell, 0, becomes -1. An id that lies in no atlas also gives -1, so its cell is drawn
    // by no layer.
    long long id = (long long)(cell & TILE_ID_MASK) - 1;
    if (id < 0)
        return -1;
    for (size_t part = 0; part < project.atlases.size(); part++) {
        const tile_set_file &atlas = *project.atlases[part];
        if (id >= atlas.atlas_first_id && id < atlas.atlas_first_id + atlas.atlas_tiles)
            return (long long)part;
    }
    return -1;
}

// The level's layer of the tiles it draws from atlas `part`; LDtk lists
// a level's layers top first, and these never overlap.
void write_layer(json_writer *w, const ldtk_project &project, const ldtk_level &level,
                 long long level_uid, size_t part, const uids &given, std::random_device *random)
{
    const tile_set_file &atlas = *project.atlases[part];
    int grid = project.grid_size;
    json_begin(w, true);
    json_member(w, "__cHei", level.rows);
    json_member(w, "__cWid", level.columns);
    json_member(w, "__gridSize", grid);
    json_member(w, "__identifier", layer_identifier(part));
    json_member(w, "__opacity", 1);
    json_member(w, "__pxTotalOffsetX", 0);
    json_member(w, "__pxTotalOffsetY", 0);
    json_member(w, "__tilesetDefUid", given.tile_sets[part]);
    json_member(w, "__tilesetRelPath", atlas.atlas_file);
    json_member(w, "__type", "Tiles");
    member_empty_array(w, "autoLayerTiles");
    member_empty_array(w, "entityInstances");
    json_key(w, "gridTiles");
    json_begin(w, false);
    // One slot size serves for both directions, and tileGridSize is likewise a single number, so
    // the tiles have to be square.
    long long slot_size = atlas.tile_width + 2 * atlas.extrude;
    for (size_t i = 0; i < (size_t)level.columns * level.rows; i++) {
        uint32_t cell = cell_at(level.cells, level.cell_width, i);
        // Every layer walks the whole level and takes only its own atlas's cells. The cells thus
        // come row by row, and each one that shows a tile lands in exactly one layer.
        if (part_of(project, cell) != (long long)part)
            continue;
        long long slot = (long long)(cell & TILE_ID_MASK) - 1 - atlas.atlas_first_id;
        long long column = (long long)(i % level.columns), row = (long long)(i / level.columns);
        json_begin(w, true);
        json_key(w, "px");
        json_begin(w, false);
        json_number(w, column * grid);
        json_number(w, row * grid);
        json_end(w);
        json_key(w, "src");
        json_begin(w, false);
        // With 16 pixel tiles, an extrusion of 1 and 4 columns, a slot takes 18 pixels. Slot 5 is
        // column 1 of row 1, so its tile starts at 1 + 18 = 19 both across and down, inside the
        // repeated edge.
        json_number(w, atlas.extrude + slot % atlas.atlas_columns * slot_size);
        json_number(w, atlas.extrude + slot / atlas.atlas_columns * slot_size);
        json_end(w);
        // 1 mirrors left to right, 2 top to bottom, and 3 does both. There is no bit here for a
        // diagonal flip, so the level's cells must come without one.
        json_member(w, "f", (cell & FLIPPED_HORIZONTALLY ? 1 : 0) | (cell & FLIPPED_VERTICALLY ? 2 : 0));
        json_member(w, "t", slot);
        json_key(w, "d");
        json_begin(w, false);
        // The cell's index in the level, counted row by row: in a level 20 columns wide, column 3
        // of row 2 is 43.
        json_number(w, (long long)i);
        json_end(w);
        json_member(w, "a", 1);
        json_end(w);
        // The text is offered to the stream after each tile, so that a large level need not be
        // gathered whole in memory first.
        pass_on(&w->out, &w->stream, false);
    }
    json_end(w);
    json_member(w, "iid", random_uuid(random));
    member_empty_array(w, "intGridCsv");
    json_member(w, "layerDefUid", given.layers[part]);
    json_member(w, "levelId", level_uid);
    member_empty_array(w, "optionalRules");
    member_null(w, "overrideTilesetUid");
    json_member(w, "pxOffsetX", 0);
    json_member(w, "pxOffsetY", 0);
    json_member(w, "seed", (long long)((*random)() % 9999999));
    member_bool(w, "visible", true);
    json_end(w);
}

void write_level(json_writer *w, const ldtk_project &project, const ldtk_level &level,
                 long long uid, long long world_x, const uids &given, std::random_device *random)
{
    json_begin(w, true);
    json_member(w, "__bgColor", LEVEL_COLOUR);
    member_null(w, "__bgPos");
    member_empty_array(w, "__neighbours");
    json_member(w, "__smartColor", "#ADADB5");
    member_null(w, "bgColor");
    json_member(w, "bgPivotX", 0);
    json_member(w, "bgPivotY", 0);
    member_null(w, "bgPos");
    member_null(w, "bgRelPath");
    member_null(w, "externalRelPath");
    member_empty_array(w, "fieldInstances");
    json_member(w, "identifier", level.identifier);
    json_member(w, "iid", random_uuid(random));
    // A layer for each atlas the level draws from, and the first one's
    // when it draws from none, so that every level has its "Tiles".
    std::vector<bool> used(project.atlases.size(), false);
    // The atlases in use are found before any layer is begun, because a layer's members are
    // written ahead of its tiles and could not be taken back if there turned out to be none.
    for (size_t i = 0; i < (size_t)level.columns * level.rows; i++) {
        long long part = part_of(project, cell_at(level.cells, level.cell_width, i));
        if (part >= 0)
            used[(size_t)part] = true;
    }
    // This needs at least one atlas in the project, as used would otherwise be empty.
    if (std::find(used.begin(), used.end(), true) == used.end())
        used[0] = true;
    json_key(w, "layerInstances");
    json_begin(w, false);
    for (size_t part = 0; part < used.size(); part++)
        if (used[part])
            write_layer(w, project, level, uid, part, given, random);
    json_end(w);
    // The cast comes before the multiplication, so the pixel size is worked out in long long and
    // cannot overflow an int.
    json_member(w, "pxHei", (long long)level.rows * project.grid_size);
    json_member(w, "pxWid", (long long)level.columns * project.grid_size);
    json_member(w, "uid", uid);
    member_bool(w, "useAutoIdentifier", false);
    json_member(w, "worldDepth", 0);
    json_member(w, "worldX", world_x);
    json_member(w, "worldY", 0);
    json_end(w);
}

// A tile set's or a layer's identifier and uid; a tile set's image, tags
// and where its customData lies in the text.
struct definition {
    std::string identifier, image;
    long long uid = 0;
    bool tagged = false;
    // Offsets into the project's text, not a copy. They stay equal when there is no customData,
    // which is how read_ldtk_project tells that nothing is to be kept.
    size_t custom_begin = 0, custom_end = 0;
};

// Serves tile sets and layers alike; members that one of them lacks keep their defaults. Each
// branch has to use up the member's value, since json_read_object expects a comma or the closing
// brace right after it.
bool read_definition(json_reader *r, definition *d)
{
    return json_read_object(r, [&](const std::string &key) {
        if (key == "identifier")
            return json_read_string(r, &d->identifier);
        if (key == "uid")
            return json_read_integer(r, &d->uid);
        // A relPath that is not a string, such as null, falls through to json_skip_value and
        // leaves image empty instead of failing the whole read.
        if (key == "relPath" && json_peek(r, '"'))
            return json_read_string(r, &d->image);
        if (key == "customData") {
            // White space is passed first, so that custom_begin falls on the value's first
            // character.
            json_skip_space(r);
            d->custom_begin = r->at;
            bool ok = json_skip_value(r);
            d->custom_end = r->at;
            return ok;
        }
        if (key == "tags")
            return json_read_array(r, [&]() {
                std::string tag;
                if (!json_read_string(r, &tag))
                    return false;
                d->tagged |= tag == TILECUT_TAG;
                return true;
            });
        return json_skip_value(r);
    });
}

bool read_definitions(json_reader *r, std::vector<definition> *tile_sets,
                      std::vector<definition> *layers)
{
    return json_read_object(r, [&](const std::string &key) {
        // Only these two lists of defs are read; entities, enums and the rest are passed over
        // unread.
        std::vector<definition> *list =
            key == "tilesets" ? tile_sets : key == "layers" ? layers : nullptr;
        if (list == nullptr)
            return json_skip_value(r);
        return json_read_array(r, [&]() {
            list->emplace_back();
            return read_definition(r, &list->back());
        });
    });
}

bool read_level(json_reader *r, ldtk_earlier::level *level)
{
    json_skip_space(r);
    // begin and end enclose the level from its opening to its closing brace, without the comma or
    // space around it, which is what raw_element needs to put it back as one element.
    level->begin = r->at;
    long long x = 0, width = 0;
    bool ok = json_read_object(r, [&](const std::string &key) {
        if (key == "identifier")
            return json_read_string(r, &level->identifier);
        if (key == "worldX")
            return json_read_integer(r, &x);
        if (key == "pxWid")
            return json_read_integer(r, &width);
        return json_skip_value(r);
    });
    level->end = r->at;
    // The level's right edge in the world, where a missing member counts as 0: one at 256 that is
    // 320 wide ends at 576.
    level->right = x + width;
    return ok;
}

}  // namespace

std::string ldtk_identifier(const std::string &name)
{
    // Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores. my-map gives
    // my_map, 2nd gives _2nd, and an empty name gives a single underscore. Different names can end
    // up equal, as a-b and a b do, and equal identifiers are taken for the same level or tile set
    // on --append.
    std::string out;
    for (char c : name)
        out += isalnum((unsigned char)c) && (unsigned char)c < 0x80 ? c : '_';
    if (out.empty() || isdigit((unsigned char)out[0]))
        out.insert(0, "_");
    return out;
}

bool read_ldtk_project(const char *file_name, const std::string &atlas_file,
                       ldtk_earlier *earlier, std::string *why)
{
    struct stat status;
    FILE *file = NULL;
    if (stat(file_name, &status) != 0 || !S_ISREG(status.st_mode) ||
        (file = fopen(file_name, "rb")) == NULL) {
        *why = S_ISREG(status.st_mode) ? strerror(errno) : "not a regular file";
        return false;
    }
    // The whole text stays with the caller, because the levels and the customData are kept as
    // offsets into it. It must not change until write_ldtk_project has copied them out.
    std::string &text = earlier->text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    // Asked before fclose, after which the stream can no longer be used.
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        *why = strerror(EIO);
        return false;
    }
    json_reader r{text};
    r.keep_escapes = true;
    std::vector<definition> tile_sets, layers;
    bool external = false;
    bool ok = json_read_object(&r, [&](const std::string &key) {
        if (key == "iid")
            return json_read_string(&r, &earlier->iid);
        if (key == "dummyWorldIid")
            return json_read_string(&r, &earlier->world_iid);
        if (key == "nextUid")
            return json_read_integer(&r, &earlier->next_uid);
        if (key == "externalLevels") {
            json_skip_space(&r);
            // The word is only compared here and still has to be passed over, as r has not moved
            // past it.
            external = text.compare(r.at, 4, "true") == 0;
            return json_skip_value(&r);
        }
        if (key == "defs")
            return read_definitions(&r, &tile_sets, &layers);
        if (key == "levels")
            return json_read_array(&r, [&]() {
                earlier->levels.emplace_back();
                return read_level(&r, &earlier->levels.back());
            });
        return json_skip_value(&r);
    });
    // White space may follow the project's closing brace, but any other text after it makes the
    // file refused.
    json_skip_space(&r);
    if (!ok || r.at != text.size()) {
        *why = "it is not JSON as an LDtk project is written";
        return false;
    }
    bool ours = false;
    for (const definition &d : tile_sets) {
        // The tag and the picture must belong to the same tile set; a tagged one over another
        // picture does not make the project count as ours.
        ours |= d.tagged && d.image == atlas_file;
        earlier->tile_set_uids.emplace_back(d.identifier, d.uid);
        if (d.custom_end > d.custom_begin)
            earlier->custom_data.push_back({d.identifier, d.custom_begin, d.custom_end});
    }
    if (!ours) {
        *why = "not a project tilecut made: no tile set of it is tilecut's over " + atlas_file;
        return false;
    }
    if (external) {
        *why = "its levels are saved in files of their own, which --append does not keep";
        return false;
    }
    for (const definition &d : layers)
        earlier->layer_uids.emplace_back(d.identifier, d.uid);
    return true;
}

bool write_ldtk_project(const char *file_name, const ldtk_project &project)
{
    json_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    std::random_device random;
    const ldtk_earlier *earlier = project.earlier;
    uids given = give_uids(project);
    // The levels' uids are given before anything is written, because nextUid stands near the top
    // of the file and has to lie past all of them.
    std::vector<long long> level_uids;
    for (size_t i = 0; i < project.levels.size(); i++)
        level_uids.push_back(given.next++);
    // An earlier project keeps its own iid, and below its world's; a random one is made only where
    // there is none or it is empty. A level that is made again gets a new iid and uid.
    std::string iid = earlier != nullptr && !earlier->iid.empty() ? earlier->iid : random_uuid(&random);
    std::string world_iid = earlier != nullptr && !earlier->world_iid.empty()
                                ? earlier->world_iid : random_uuid(&random);
    json_begin(&w, true);
    json_key(&w, "__header__");
    json_begin(&w, true);
    json_member(&w, "fileType", "LDtk Project JSON");
    json_member(&w, "app", "tilecut");
    json_member(&w, "doc", "https://ldtk.io/json");
    json_member(&w, "schema", "https://ldtk.io/files/JSON_SCHEMA.json");
    json_member(&w, "appVersion", JSON_VERSION);
    json_end(&w);
    json_member(&w, "iid", iid);
    json_member(&w, "jsonVersion", JSON_VERSION);
    json_member(&w, "appBuildId", 0);
    json_member(&w, "nextUid", given.next);
    json_member(&w, "identifierStyle", "Free");
    member_empty_array(&w, "toc");
    json_member(&w, "worldLayout", "Free");
    json_member(&w, "worldGridWidth", 256);
    json_member(&w, "worldGridHeight", 256);
    json_member(&w, "defaultLevelWidth", 256);
    json_member(&w, "defaultLevelHeight", 256);
    json_member(&w, "defaultPivotX", 0);
    json_member(&w, "defaultPivotY", 0);
    json_member(&w, "defaultGridSize", project.grid_size);
    json_member(&w, "defaultEntityWidth", project.grid_size);
    json_member(&w, "defaultEntityHeight", project.grid_size);
    json_member(&w, "bgColor", PROJECT_COLOUR);
    json_member(&w, "defaultLevelBgColor", LEVEL_COLOUR);
    member_bool(&w, "minifyJson", false);
    member_bool(&w, "externalLevels", false);
    member_bool(&w, "exportTiled", false);
    member_bool(&w, "simplifiedExport", false);
    json_member(&w, "imageExportMode", "None");
    member_bool(&w, "exportLevelBg", true);
    member_null(&w, "pngFilePattern");
    member_bool(&w, "backupOnSave", false);
    json_member(&w, "backupLimit", 10);
    member_null(&w, "backupRelPath");
    json_member(&w, "levelNamePattern", "Level_%idx");
    member_null(&w, "tutorialDesc");
    member_empty_array(&w, "customCommands");
    member_empty_array(&w, "flags");
    json_key(&w, "defs");
    json_begin(&w, true);
    json_key(&w, "layers");
    json_begin(&w, false);
    for (size_t part = project.atlases.size(); part-- > 0;)
        write_layer_def(&w, part, project.grid_size, given.layers[part], given.tile_sets[part]);
    json_end(&w);
    member_empty_array(&w, "entities");
    json_key(&w, "tilesets");
    json_begin(&w, false);
    for (size_t part = 0; part < project.atlases.size(); part++)
        write_tile_set_def(&w, project, *project.atlases[part], given.tile_sets[part]);
    json_end(&w);
    member_empty_array(&w, "enums");
    member_empty_array(&w, "externalEnums");
    member_empty_array(&w, "levelFields");
    json_end(&w);
    json_key(&w, "levels");
    json_begin(&w, false);
    // Earlier levels first, as they were, but those this run remakes; the
    // new ones in a row to the right of them, a tile apart.
    long long world_x = 0;
    if (earlier != nullptr)
        for (const ldtk_earlier::level &level : earlier->levels) {
            bool remade = false;
            // Levels are matched by identifier. A match is left out here and written anew among
            // this run's levels, so it moves from its old place to the row on the right.
            for (const ldtk_level &made : project.levels)
                remade |= made.identifier == level.identifier;
            if (remade)
                continue;
            raw_element(&w, earlier->text, level.begin, level.end);
            pass_on(&w.out, &w.stream, false);
            // The largest edge is sought because kept levels may stand in any order. With a grid
            // of 16, one that ends at 576 puts the first new level at 592; with none kept it
            // stands at 0.
            world_x = std::max(world_x, level.right + project.grid_size);
        }
    for (size_t i = 0; i < project.levels.size(); i++) {
        write_level(&w, project, project.levels[i], level_uids[i], world_x, given, &random);
        // A level of 20 columns on a grid of 16 moves the next one on by 320 + 16 = 336.
        world_x += (long long)project.levels[i].columns * project.grid_size + project.grid_size;
    }
    json_end(&w);
    member_empty_array(&w, "worlds");
    json_member(&w, "dummyWorldIid", world_iid);
    json_end(&w);
    // w.out may still hold text that was not passed on, so this comes after the last bracket, and
    // its result is that of the whole write.
    return finish_stream(file_name, &w.out, &w.stream);
}
