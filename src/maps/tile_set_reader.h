// Reading back, for --append, what a tile set file says: the tile count,
// the atlas it names and the animations, and those a map's own tile sets hold.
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

// With --embed: the animated tiles of the tile sets the map in
// `file_name` (TMX or TMJ, read whole) holds that are the run's, named
// `tile_set_name` or, for a later atlas, `tile_set_name`-K; numbers and
// frames as the map's global ids less one. True with none when there is no
// such regular file or it holds none of them; false when it cannot be read.
bool read_map_animations(const char *file_name, const std::string &tile_set_name,
                         std::vector<tile_animation> *animations);

#endif
