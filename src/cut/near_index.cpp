// Each allowed orientation of a tile is filed once, under the grid cell of two opposite quarters'
// channel means, with its cells' channel sums; a block looks in the grid cells its means +- N
// reach (at most 64, about 11 as a rule), and in each down the branches of the cell's tree its
// sums +- N reach, filters by the cells' sums and compares the few left, in the order that
// decides the winner, so the first within N is the answer.
#include "near_index.h"

#include <string.h>

#include <algorithm>

#include "tile_set.h"

namespace {

// The grid's step, in a mean value: a mean moves by at most N, so a block's
// reach of 2N on an axis spans one step about half the time, never three.
long long grid_step(const near_index &index)
{
    return 4LL * index.tolerance + 2;
}

// The channel sums of `tile`'s cells into `sums` (index.features of them),
// and its sums on the grid's axes into `axes`.
void sum_cells(const near_index &index, const uint8_t *tile, uint32_t *sums, long long axes[6])
{
    memset(sums, 0, index.features * sizeof *sums);
    int channels = index.channels;
    for (int y = 0; y < index.height; y++) {
        uint32_t *row = sums + (size_t)index.cell_of_y[y] * index.cells_x * channels;
        const uint8_t *pixel = tile + (size_t)y * index.width * channels;
        for (int x = 0; x < index.width; x++, pixel += channels) {
            uint32_t *cell = row + (size_t)index.cell_of_x[x] * channels;
            for (int c = 0; c < channels; c++)
                cell[c] += pixel[c];
        }
    }
    for (int a = 0; a < index.axes; a++) {
        axes[a] = 0;
        for (size_t cell = 0; cell < index.cell_quarter.size(); cell++)
            if (index.cell_quarter[cell] == index.axis_quarter[a])
                axes[a] += sums[cell * channels + index.axis_channel[a]];
    }
}

// The grid cell at the given coordinates, one an axis.
uint64_t grid_key(const near_index &index, const int coordinates[6])
{
    uint64_t key = 0;
    for (int a = 0; a < index.axes; a++)
        key = key << 10 | (uint64_t)coordinates[a];
    return key;
}

int coordinate(const near_index &index, int axis, long long sum)
{
    return (int)(std::max(0LL, sum) / (grid_step(index) * index.axis_pixels[axis]));
}

// A tile's cells' sums as the tree files them.
void file_sums(const near_index &index, const uint32_t *sums, uint16_t *filed)
{
    for (size_t f = 0; f < index.features; f++)
        filed[f] = (uint16_t)(sums[f] >> index.sum_shift);
}

// Whether the cells' sums of a block and a tile, as filed, allow their
// pixels to be within tolerance.
bool sums_within(const near_index &index, const uint16_t *block, const uint16_t *tile)
{
    for (size_t f = 0; f < index.features; f++) {
        int gap = (int)block[f] - (int)tile[f];
        if ((uint32_t)(gap < 0 ? -gap : gap) > index.sum_reach[f])
            return false;
    }
    return true;
}

}  // namespace

void allow_near_repeats(tile_set *set, int tolerance)
{
    near_index &index = set->near;
    index.tolerance = tolerance;
    index.width = set->tile_width;
    index.height = set->tile_height;
    index.channels = set->channels;
    index.cells_x = std::min(4, index.width);
    index.cells_y = std::min(4, index.height);
    index.features = (size_t)index.cells_x * index.cells_y * index.channels;
    index.cell_of_x.resize(index.width);
    index.cell_of_y.resize(index.height);
    size_t cells = (size_t)index.cells_x * index.cells_y;
    std::vector<long long> pixels(cells, 0);
    for (int x = 0; x < index.width; x++)
        index.cell_of_x[x] = (uint8_t)(x * index.cells_x / index.width);
    for (int y = 0; y < index.height; y++)
        index.cell_of_y[y] = (uint8_t)(y * index.cells_y / index.height);
    for (int y = 0; y < index.height; y++)
        for (int x = 0; x < index.width; x++)
            pixels[(size_t)index.cell_of_y[y] * index.cells_x + index.cell_of_x[x]]++;
    // A cell's sum may move by N for each channel value in it. Two sums
    // within d of each other are within ceil(d / 2^k) once both are shifted
    // right by k bits, so the tree's filter misses none.
    long long most_pixels = *std::max_element(pixels.begin(), pixels.end());
    index.sum_shift = 0;
    while ((most_pixels * 255) >> index.sum_shift > 65535)
        index.sum_shift++;
    index.cell_values.assign(index.features, 0);
    index.sum_reach.assign(index.features, 0);
    index.cell_quarter.assign(cells, 0);
    long long quarter_pixels[4] = {0, 0, 0, 0};
    for (int cy = 0; cy < index.cells_y; cy++)
        for (int cx = 0; cx < index.cells_x; cx++) {
            size_t cell = (size_t)cy * index.cells_x + cx;
            for (int c = 0; c < index.channels; c++) {
                size_t f = cell * index.channels + c;
                index.cell_values[f] = pixels[cell] * tolerance;
                long long unit = 1LL << index.sum_shift;
                index.sum_reach[f] = (uint32_t)((index.cell_values[f] + unit - 1) / unit);
            }
            int q = (cy * 2 / index.cells_y) * 2 + cx * 2 / index.cells_x;
            index.cell_quarter[cell] = (uint8_t)q;
            quarter_pixels[q] += pixels[cell];
        }
    // Opposite quarters, as unlike as a tile's parts are; a tile of one
    // pixel has one quarter.
    int first = 0, last = 3;
    while (quarter_pixels[first] == 0)
        first++;
    while (quarter_pixels[last] == 0)
        last--;
    index.axes = 0;
    for (int q : {first, last}) {
        if (q == last && last == first && index.axes > 0)
            break;
        for (int c = 0; c < 3; c++) {
            index.axis_quarter[index.axes] = q;
            index.axis_channel[index.axes] = c;
            index.axis_pixels[index.axes] = quarter_pixels[q];
            index.axes++;
        }
    }
}

namespace {

// A bucket holds this many entries before it is split: few enough that a
// scan of one is short, enough that the tree stays small beside the sums.
const size_t BUCKET_ENTRIES = 32;

// The fewest entries a split leaves on either side: a bucket then holds at
// least this many, which bounds the buckets and nodes an entry costs.
const size_t BUCKET_LEAST = BUCKET_ENTRIES / 4;

// Splits leaf `leaf` across the widest gap between two of its entries' sums,
// of any sum, that leaves BUCKET_LEAST entries or more on each side: a
// block's reach +- N crosses it least often there. Nothing when no sum
// does (sums nearly all alike).
void split_leaf(near_index *index, uint32_t leaf)
{
    uint32_t bucket = index->nodes[leaf].above;
    near_bucket &full = index->buckets[bucket];
    size_t features = index->features, count = full.entries.size();
    std::vector<uint16_t> values(count);
    uint32_t feature = 0, split = 0;
    int widest = 0;
    for (size_t f = 0; f < features; f++) {
        for (size_t e = 0; e < count; e++)
            values[e] = full.sums[e * features + f];
        std::sort(values.begin(), values.end());
        for (size_t at = BUCKET_LEAST; at + BUCKET_LEAST <= count; at++)
            if (values[at] - values[at - 1] > widest) {
                widest = values[at] - values[at - 1];
                feature = (uint32_t)f;
                // Halfway across, as a block may come from either side.
                split = ((uint32_t)values[at - 1] + values[at] + 1) / 2;
            }
    }
    if (widest == 0) {
        index->nodes[leaf].split = (uint32_t)(2 * count);
        return;
    }
    near_bucket low_half, high_half;
    for (size_t e = 0; e < count; e++) {
        near_bucket &half = full.sums[e * features + feature] < split ? low_half : high_half;
        half.entries.push_back(full.entries[e]);
    }
    low_half.entries.shrink_to_fit();
    high_half.entries.shrink_to_fit();
    low_half.sums.reserve(low_half.entries.size() * features);
    high_half.sums.reserve(high_half.entries.size() * features);
    for (size_t e = 0; e < count; e++) {
        near_bucket &half = full.sums[e * features + feature] < split ? low_half : high_half;
        half.sums.insert(half.sums.end(), &full.sums[e * features],
                         &full.sums[(e + 1) * features]);
    }
    // The leaf's bucket goes below, a new one above.
    index->buckets[bucket] = std::move(low_half);
    index->buckets.push_back(std::move(high_half));
    near_node below_node, above_node;
    below_node.above = bucket;
    below_node.split = (uint32_t)BUCKET_ENTRIES + 1;
    above_node.above = (uint32_t)index->buckets.size() - 1;
    above_node.split = (uint32_t)BUCKET_ENTRIES + 1;
    index->nodes.push_back(below_node);
    index->nodes.push_back(above_node);
    near_node &branch = index->nodes[leaf];
    branch.feature = feature;
    branch.split = split;
    branch.below = (uint32_t)index->nodes.size() - 2;
    branch.above = (uint32_t)index->nodes.size() - 1;
}

// Files one entry with its sums in the tree whose root is `root`.
void file_entry(near_index *index, uint32_t root, const near_entry &entry, const uint16_t *sums)
{
    uint32_t node = root;
    while (index->nodes[node].below != 0) {
        const near_node &branch = index->nodes[node];
        node = sums[branch.feature] < branch.split ? branch.below : branch.above;
    }
    near_bucket &bucket = index->buckets[index->nodes[node].above];
    bucket.entries.push_back(entry);
    bucket.sums.insert(bucket.sums.end(), sums, sums + index->features);
    if (bucket.entries.size() >= index->nodes[node].split)
        split_leaf(index, node);
}

}  // namespace

void file_near_tile(tile_set *set, size_t position, const uint8_t *forms)
{
    near_index &index = set->near;
    if (index.tolerance == 0)
        return;
    size_t count = set->orientations.size();
    std::vector<uint32_t> sums(index.features);
    std::vector<uint16_t> filed(index.features);
    for (size_t o = 0; o < count; o++) {
        const uint8_t *form = &forms[o * set->tile_bytes];
        // An orientation that draws the tile as an earlier one never wins.
        bool seen = false;
        for (size_t earlier = 0; earlier < o && !seen; earlier++)
            seen = memcmp(&forms[earlier * set->tile_bytes], form, set->tile_bytes) == 0;
        if (seen)
            continue;
        long long axes[6];
        sum_cells(index, form, sums.data(), axes);
        file_sums(index, sums.data(), filed.data());
        int coordinates[6];
        for (int a = 0; a < index.axes; a++)
            coordinates[a] = coordinate(index, a, axes[a]);
        auto cell = index.grid.find(grid_key(index, coordinates));
        if (cell == index.grid.end()) {
            near_node root;
            root.above = (uint32_t)index.buckets.size();
            root.split = (uint32_t)BUCKET_ENTRIES + 1;
            index.buckets.emplace_back();
            index.nodes.push_back(root);
            cell = index.grid.emplace(grid_key(index, coordinates),
                                      (uint32_t)index.nodes.size() - 1).first;
        }
        file_entry(&index, cell->second, near_entry{position, (uint32_t)o}, filed.data());
    }
}

namespace {

// The largest difference of a channel between two rows of `bytes` bytes.
// In runs of 16 bytes of a known length, which the compiler does 16 at a
// time: a near repeat's candidates are compared by the dozen for a block.
int row_difference(const uint8_t *a, const uint8_t *b, size_t bytes)
{
    uint8_t most = 0;
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        uint8_t run = 0;
        for (size_t k = 0; k < 16; k++) {
            uint8_t x = a[i + k], y = b[i + k];
            uint8_t gap = (uint8_t)(x > y ? x - y : y - x);
            run = gap > run ? gap : run;
        }
        most = run > most ? run : most;
    }
    for (; i < bytes; i++) {
        uint8_t gap = (uint8_t)(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
        most = gap > most ? gap : most;
    }
    return most;
}

}  // namespace

int near_difference(const tile_set &set, const uint8_t *tile, uint32_t bits,
                    const uint8_t *block, int limit, near_probe *probe)
{
    if (bits != 0) {
        probe->oriented.resize(set.tile_bytes);
        orient_tile(tile, set.tile_width, set.tile_height, set.channels, bits,
                    probe->oriented.data());
        tile = probe->oriented.data();
    }
    size_t row_bytes = (size_t)set.tile_width * set.channels;
    int most = 0;
    for (int y = 0; y < set.tile_height; y++) {
        const uint8_t *a = tile + y * row_bytes, *b = block + y * row_bytes;
        int gap = row_difference(a, b, row_bytes);
        if (gap > limit)
            return -1;
        most = std::max(most, gap);
    }
    return most;
}

near_match find_near_tile(const tile_set &set, const uint8_t *block, size_t from,
                          size_t orientation_limit, near_probe *probe)
{
    const near_index &index = set.near;
    near_match match;
    if (from >= set.count || orientation_limit == 0)
        return match;
    probe->sums.resize(index.features);
    long long axes[6];
    sum_cells(index, block, probe->sums.data(), axes);
    // Every tile within N lies in one of the grid cells the block's means
    // reach, +- N on each axis.
    int low[6], high[6], at[6];
    for (int a = 0; a < index.axes; a++) {
        long long reach = index.axis_pixels[a] * index.tolerance;
        low[a] = coordinate(index, a, axes[a] - reach);
        high[a] = coordinate(index, a, axes[a] + reach);
        at[a] = low[a];
    }
    probe->candidates.clear();
    probe->filed.resize(index.features);
    file_sums(index, probe->sums.data(), probe->filed.data());
    const uint16_t *sums = probe->filed.data();
    for (;;) {
        auto found = index.grid.find(grid_key(index, at));
        if (found != index.grid.end()) {
            // Down every branch the block's sum +- N reaches on its side.
            probe->nodes.assign(1, found->second);
            while (!probe->nodes.empty()) {
                const near_node &node = index.nodes[probe->nodes.back()];
                probe->nodes.pop_back();
                if (node.below != 0) {
                    long long sum = sums[node.feature], reach = index.sum_reach[node.feature];
                    if (sum - reach < (long long)node.split)
                        probe->nodes.push_back(node.below);
                    if (sum + reach >= (long long)node.split)
                        probe->nodes.push_back(node.above);
                    continue;
                }
                const near_bucket &bucket = index.buckets[node.above];
                for (size_t e = 0; e < bucket.entries.size(); e++) {
                    const near_entry &entry = bucket.entries[e];
                    if (entry.position >= from && entry.orientation < orientation_limit &&
                        sums_within(index, sums, &bucket.sums[e * index.features]))
                        probe->candidates.push_back(entry);
                }
            }
        }
        // The next grid cell, the last axis fastest.
        int a = index.axes - 1;
        while (a >= 0 && at[a] == high[a]) {
            at[a] = low[a];
            a--;
        }
        if (a < 0)
            break;
        at[a]++;
    }
    // In the order that decides: orientation first, then the lowest position.
    std::sort(probe->candidates.begin(), probe->candidates.end(),
              [](const near_entry &x, const near_entry &y) {
                  return x.orientation != y.orientation ? x.orientation < y.orientation
                                                        : x.position < y.position;
              });
    for (const near_entry &e : probe->candidates) {
        uint32_t bits = set.orientations[e.orientation];
        int off = near_difference(set, tile_pixels(set, e.position), bits, block,
                                  index.tolerance, probe);
        if (off >= 0) {
            match.position = (long long)e.position;
            match.bits = bits;
            match.off = off;
            return match;
        }
    }
    return match;
}

long long near_index_bytes_a_tile(const near_index &index, size_t orientations)
{
    if (index.tolerance == 0)
        return 0;
    // The sums and the entry in a bucket, as much again for its vectors to
    // grow into. A grid cell of its own at worst: its node in the map and
    // the map's table, its tree's root node and bucket, as much again for
    // their vectors, and the bucket's two blocks of memory. Every other
    // bucket holds BUCKET_LEAST entries or more and is one of two a split
    // made: two nodes and a bucket for them, so again.
    long long filed = (long long)index.features * 2 + (long long)sizeof(near_entry);
    long long node = (long long)sizeof(near_node), bucket = (long long)sizeof(near_bucket);
    long long blocks = 2 * 16;
    long long cell = 64 + 2 * (node + bucket) + blocks;
    long long split = (2 * (2 * node + bucket) + blocks + (long long)BUCKET_LEAST - 1) /
                      (long long)BUCKET_LEAST;
    return (long long)orientations * (2 * filed + cell + split);
}
