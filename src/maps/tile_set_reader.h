// Reading back, for --append, what a tile set file says: the tile count
// and the atlas it names.
#ifndef TILECUT_TILE_SET_READER_H
#define TILECUT_TILE_SET_READER_H

#include <string>
#include <vector>

#include "map_io.h"

// How many tiles the tile set in `file_name` says the maps may name (its
// tilecut-tiles property, else its tilecount: the tile set's own, read as
// XML or JSON, so that no name passes for them), or -1 when it is not there,
// not a regular file, or says none.
long long listed_tile_count(const char *file_name);

// Whether the tile set in `file_name` (TSX or TSJ) names `image` as its
// picture: an atlas tile set of that atlas.
bool tile_set_names_image(const char *file_name, const std::string &image);

// The animated tiles of the tile set in `file_name` (TSX or TSJ, read
// whole), numbers and frames as its own tile ids, and its tilecount (-1
// when it gives none). True with none when there is no such regular file;
// false when it cannot be read, or an animation cannot be read in it.
bool read_tile_animations(const char *file_name, std::vector<tile_animation> *animations,
                          long long *tile_count);

#endif
