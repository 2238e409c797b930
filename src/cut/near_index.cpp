// Each allowed orientation of a tile is filed once, under the grid cell of two opposite quarters'
// channel means, with its cells' channel sums; a block looks in the grid cells its means +- N
// reach (at most 64, about 11 as a rule), filters by the cells' sums and compares the few left,
// in the order that decides the winner, so the first within N is the answer.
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

// Whether the cells' sums of a block and a tile allow their pixels to be
// within tolerance.
bool sums_within(const near_index &index, const uint32_t *block, const uint32_t *tile)
{
    for (size_t f = 0; f < index.features; f++) {
        long long gap = (long long)block[f] - (long long)tile[f];
        if (gap < 0)
            gap = -gap;
        if (gap > index.cell_values[f])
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
    // A cell's sum may move by N for each channel value in it.
    index.cell_values.assign(index.features, 0);
    index.cell_quarter.assign(cells, 0);
    long long quarter_pixels[4] = {0, 0, 0, 0};
    for (int cy = 0; cy < index.cells_y; cy++)
        for (int cx = 0; cx < index.cells_x; cx++) {
            size_t cell = (size_t)cy * index.cells_x + cx;
            for (int c = 0; c < index.channels; c++)
                index.cell_values[cell * index.channels + c] = pixels[cell] * tolerance;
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

void file_near_tile(tile_set *set, size_t position, const uint8_t *forms)
{
    near_index &index = set->near;
    if (index.tolerance == 0)
        return;
    size_t count = set->orientations.size();
    for (size_t o = 0; o < count; o++) {
        const uint8_t *form = &forms[o * set->tile_bytes];
        // An orientation that draws the tile as an earlier one never wins.
        bool seen = false;
        for (size_t earlier = 0; earlier < o && !seen; earlier++)
            seen = memcmp(&forms[earlier * set->tile_bytes], form, set->tile_bytes) == 0;
        if (seen)
            continue;
        size_t entry = index.entries.size();
        index.sums.resize(index.sums.size() + index.features);
        long long axes[6];
        sum_cells(index, form, &index.sums[entry * index.features], axes);
        int coordinates[6];
        for (int a = 0; a < index.axes; a++)
            coordinates[a] = coordinate(index, a, axes[a]);
        index.entries.push_back(near_entry{position, (uint32_t)o});
        index.grid[grid_key(index, coordinates)].push_back((uint32_t)entry);
    }
}

namespace {

template <int channels>
int row_difference(const uint8_t *a, const uint8_t *b, int width)
{
    int most = 0;
    for (int i = 0; i < width * channels; i++) {
        int gap = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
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
        int gap = set.channels == 3 ? row_difference<3>(a, b, set.tile_width)
                                    : row_difference<4>(a, b, set.tile_width);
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
    for (;;) {
        auto found = index.grid.find(grid_key(index, at));
        if (found != index.grid.end())
            for (uint32_t entry : found->second) {
                const near_entry &e = index.entries[entry];
                if (e.position >= from && e.orientation < orientation_limit &&
                    sums_within(index, probe->sums.data(),
                                &index.sums[(size_t)entry * index.features]))
                    probe->candidates.push_back(entry);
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
              [&index](uint32_t a, uint32_t b) {
                  const near_entry &x = index.entries[a], &y = index.entries[b];
                  return x.orientation != y.orientation ? x.orientation < y.orientation
                                                        : x.position < y.position;
              });
    for (uint32_t entry : probe->candidates) {
        const near_entry &e = index.entries[entry];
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
    // The sums and the entry, as much again for their vectors to grow into,
    // the grid's entry and a grid cell of its own at worst.
    long long entry = 2 * ((long long)index.features * 4 + (long long)sizeof(near_entry)) + 8 + 96;
    return (long long)orientations * entry;
}
