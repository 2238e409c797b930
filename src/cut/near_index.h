// The tiles of a set filed by features that a near repeat shares with its
// tile, for --tolerance: a block whose every channel is within N of a tile's
// has every region's channel sums within N times the region's size of the
// tile's, so a grid over two opposite quarters' channel means, and in each
// of its cells a small tree over the cells' sums, give every tile within N
// (none is missed) and few others, and only those are compared pixel by
// pixel.
#ifndef TILECUT_NEAR_INDEX_H
#define TILECUT_NEAR_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

struct tile_set;

// One allowed orientation of one tile: the set's orientations[orientation]
// of tile `position`.
struct near_entry {
    size_t position;
    uint32_t orientation;
};

// A grid cell holds a small tree over the cells' sums, so that a crowded
// grid cell (tiles drawn on one background share their quarters' means) is
// not scanned whole. A branch sends the entries whose sum number `feature`
// is below `split` to node `below`, the others to node `above`. A leaf has
// below 0 (node 0 is a root, never a child) and holds bucket `above`; as a
// bucket whose sums are nearly all alike cannot be split, it is tried again
// when it holds `split` entries, not on every tile added.
struct near_node {
    uint32_t feature = 0;
    uint32_t split = 0;
    uint32_t below = 0, above = 0;
};

// A leaf's entries with their cells' sums side by side, `features` sums an
// entry as filed (see sum_shift), so that a scan reads on in memory rather
// than jumping for each.
struct near_bucket {
    std::vector<near_entry> entries;
    std::vector<uint16_t> sums;
};

struct near_index {
    int tolerance = 0;  // 0: no near repeats, the set's hash alone finds repeats
    int width = 0, height = 0, channels = 0;
    // A tile is split into cells_x x cells_y cells (4 x 4 at most) whose
    // channel sums are compared before its pixels; the cells fall into
    // quarters, and the red, green and blue sums of the first and the last
    // quarter that has pixels (the top left and the bottom right, as a rule)
    // place the tile in the grid: its axes.
    int cells_x = 0, cells_y = 0;
    size_t features = 0;                   // cells_x * cells_y * channels
    std::vector<uint8_t> cell_of_x, cell_of_y;
    std::vector<long long> cell_values;    // channel values a cell's sum adds up
    // The tree files a cell's sum shifted right by sum_shift bits, to fit
    // 16 (none for cells of up to 257 pixels, as a tile of up to 64 x 64
    // has); a sum filed so moves by at most sum_reach[f] where the sum moves
    // by cell_values[f].
    int sum_shift = 0;
    std::vector<uint32_t> sum_reach;
    std::vector<uint8_t> cell_quarter;
    int axes = 0;                          // 3 or 6
    int axis_quarter[6] = {0, 0, 0, 0, 0, 0}, axis_channel[6] = {0, 0, 0, 0, 0, 0};
    long long axis_pixels[6] = {0, 0, 0, 0, 0, 0};
    std::vector<near_node> nodes;
    std::vector<near_bucket> buckets;
    // A grid cell's key, from its coordinate on each axis, to its tree's root.
    std::unordered_map<uint64_t, uint32_t> grid;
};

// What find_near_tile works in, one for each thread that looks.
struct near_probe {
    std::vector<uint32_t> sums;
    std::vector<uint16_t> filed;  // the block's sums as the tree files them
    std::vector<near_entry> candidates;
    std::vector<uint32_t> nodes;  // the tree's nodes still to visit
    std::vector<uint8_t> oriented;
};

// The tile a block nearly repeats: its position in the set (or -1), the flip
// bits that draw it so, and by how much at most a channel of the block
// differs from the tile's.
struct near_match {
    long long position = -1;
    uint32_t bits = 0;
    int off = 0;
};

// Lets `set` find near repeats within `tolerance` (1 to 255), after
// allow_orientations and before any tile is added.
void allow_near_repeats(tile_set *set, int tolerance);

// Files tile `position` of the set (already in it) under every allowed
// orientation that draws it differently; `forms` holds the tile drawn in
// each of the set's orientations, one after another. Nothing when near
// repeats are off.
void file_near_tile(tile_set *set, size_t position, const uint8_t *forms);

// The tile that `block` repeats within the set's tolerance: of the
// orientations before `orientation_limit` (an index into the set's
// orientations), the first under which any tile at position `from` or later
// is within tolerance, and of those tiles the lowest. The answer is the same
// whatever the index holds beside them.
near_match find_near_tile(const tile_set &set, const uint8_t *block, size_t from,
                          size_t orientation_limit, near_probe *probe);

// The largest difference of a channel between `block` and `tile` drawn with
// flip `bits`, or -1 as soon as one passes `limit`.
int near_difference(const tile_set &set, const uint8_t *tile, uint32_t bits,
                    const uint8_t *block, int limit, near_probe *probe);

// What the index takes for each tile, with `orientations` allowed.
long long near_index_bytes_a_tile(const near_index &index, size_t orientations);

#endif
