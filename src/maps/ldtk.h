// LDtk projects (file format 1.5.3): one project for a run, a level for each
// sheet, each with a tile layer for each atlas it draws from, the atlases as
// its tile sets; and, for --append, what is kept of a project tilecut wrote.
#ifndef TILECUT_LDTK_H
#define TILECUT_LDTK_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "json_writer.h"
#include "map_io.h"
#include "text_stream.h"

// What --append keeps of the project there: its levels as they are written,
// the uids of its tile sets and layers, so that they keep them, and each
// tile set's customData (its tiles' sub-palettes), which the run cannot make.
struct ldtk_earlier {
    std::string text;  // the project as read
    struct level {
        size_t begin = 0, end = 0;  // the level's object in `text`
        std::string identifier;
        long long right = 0;        // worldX + pxWid
    };
    std::vector<level> levels;
    std::vector<std::pair<std::string, long long>> tile_set_uids, layer_uids;  // by identifier
    struct custom_data_text {
        std::string tile_set;       // its identifier
        size_t begin = 0, end = 0;  // the array in `text`
    };
    std::vector<custom_data_text> custom_data;
    long long next_uid = 1;
    std::string iid, world_iid;
};

// One sheet as a level: its cells as the maps hold them (put_cell), a
// tile's global id and Tiled's flip bits; LDtk flips only, so no cell has
// the diagonal bit.
struct ldtk_level {
    std::string identifier;
    int columns = 0, rows = 0;
    const uint8_t *cells = nullptr;
    int cell_width = 1;
};

struct ldtk_project {
    int grid_size = 0;  // the tiles are square
    // The atlases in id order: a tile's global id is atlas_first_id + slot + 1.
    // With sub-palettes each tile's goes in its tile set's customData as
    // the text {"palette":N}.
    std::vector<const tile_set_file *> atlases;
    std::vector<ldtk_level> levels;
    const ldtk_earlier *earlier = nullptr;  // with --append, if a project was there
};

// `name` as an LDtk identifier: a letter or '_' first, then letters, digits
// and '_'; any other character becomes '_'.
std::string ldtk_identifier(const std::string &name);

// Reads the project in `file_name` for --append. True with `earlier` filled
// when it is one tilecut wrote over `atlas_file`; false with the reason in
// `why` when it cannot be read or is not tilecut's.
bool read_ldtk_project(const char *file_name, const std::string &atlas_file,
                       ldtk_earlier *earlier, std::string *why);

// Writes the project through a temporary file beside it, the text passed
// on as it is made; earlier levels whose identifier one of `project.levels`
// takes are left out. Returns false with errno set on failure, the old file
// untouched.
bool write_ldtk_project(const char *file_name, const ldtk_project &project);

#endif
