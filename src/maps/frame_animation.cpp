// A block's frames are put in the orientation of its first, so that one animated tile serves a
// block and its mirror image, the cell's flip bits applying to every frame as Tiled draws them;
// the frame tiles are numbered as the cells meet them, the animated tiles after them all.
#include "frame_animation.h"

#include <limits.h>

#include <algorithm>
#include <map>
#include <utility>

#include "map_cells.h"
#include "memory_limit.h"

namespace {

// A block's frames after its period is taken and equal frames merged.
typedef std::pair<std::vector<long long>, std::vector<long long>> frame_sequence;

// A changing cell: its place, its sequence's place among those met, and
// its first frame's flip bits.
typedef std::pair<size_t, std::pair<size_t, uint32_t>> animated_cell;

bool is_steady(const std::vector<frame_grid> &frames, size_t cell)
{
    if (frames.empty())
        return true;
    uint32_t first = cell_at(frames[0].cells, frames[0].cell_width, cell);
    for (size_t k = 1; k < frames.size(); k++)
        if (cell_at(frames[k].cells, frames[k].cell_width, cell) != first)
            return false;
    return true;
}

// What the walk over the cells shares.
struct animating {
    tile_set *set = nullptr;
    const uint8_t *blank = nullptr;
    frame_animations *out = nullptr;
    std::vector<uint8_t> block, turned;  // a frame's block, and it as the cell draws it
};

long long number_of_id(const tile_set &set, uint32_t id)
{
    return set.first + (long long)id - 1;
}

size_t position_of(const tile_set &set, long long number)
{
    return (size_t)(std::lower_bound(set.numbers.begin(), set.numbers.end(), number) -
                    set.numbers.begin());
}

// The number of the tile that is `tile` as it is, added if the set has none.
long long find_or_add(animating *a, const uint8_t *tile, size_t cell)
{
    tile_set *set = a->set;
    uint64_t hash = tile_hash(set->key, tile, set->tile_bytes);
    uint32_t bits = 0;
    long long found = find_tile(*set, tile, hash, &bits);
    if (found >= 0 && bits == 0)
        return set->numbers[(size_t)found];
    long long number = set->next;
    add_tile(set, tile, hash);
    a->out->frame_tiles++;
    a->out->added_at.push_back(cell);
    return number;
}

// The tile a frame shows where the cell's flip bits are `first_bits`:
// its tile when it lies as the first frame does, else its block as it
// stands turned back by them.
long long frame_tile(animating *a, uint32_t cell_value, uint32_t first_bits, size_t cell)
{
    const tile_set &set = *a->set;
    if (cell_value == 0)
        return find_or_add(a, a->blank, cell);
    uint32_t id = cell_value & TILE_ID_MASK, bits = cell_value & ~TILE_ID_MASK;
    long long number = number_of_id(set, id);
    if (bits == first_bits)
        return number;
    const uint8_t *tile = tile_pixels(set, position_of(set, number));
    a->block.resize(set.tile_bytes);
    a->turned.resize(set.tile_bytes);
    orient_tile(tile, set.tile_width, set.tile_height, set.channels, bits, a->block.data());
    // A turned block swaps width and height, which only square tiles allow.
    orient_tile(a->block.data(), set.tile_width, set.tile_height, set.channels,
                undoing_orientation(first_bits), a->turned.data());
    return find_or_add(a, a->turned.data(), cell);
}

// The shortest period of `tiles` that divides their count, its equal
// frames in a row merged.
frame_sequence sequence_of(const std::vector<long long> &tiles, int frame_ms)
{
    size_t count = tiles.size(), period = count;
    for (size_t p = 1; p < count; p++) {
        if (count % p != 0)
            continue;
        bool repeats = true;
        for (size_t i = p; i < count && repeats; i++)
            repeats = tiles[i] == tiles[i % p];
        if (repeats) {
            period = p;
            break;
        }
    }
    // Not across the wrap: the map shows the first frame, which must start
    // the animation. Tiled reads a duration past INT_MAX as 0: a merged
    // frame holds as many frames as fit, the rest are a frame of their own.
    const long long longest = INT_MAX / frame_ms * (long long)frame_ms;
    frame_sequence sequence;
    for (size_t i = 0; i < period; i++) {
        if (i > 0 && tiles[i] == tiles[i - 1] && sequence.second.back() + frame_ms <= longest) {
            sequence.second.back() += frame_ms;
            continue;
        }
        sequence.first.push_back(tiles[i]);
        sequence.second.push_back(frame_ms);
    }
    return sequence;
}

}  // namespace

uint32_t undoing_orientation(uint32_t bits)
{
    const uint32_t h = FLIPPED_HORIZONTALLY, v = FLIPPED_VERTICALLY, d = FLIPPED_DIAGONALLY;
    if (bits == (d | h))
        return d | v;
    if (bits == (d | v))
        return d | h;
    return bits;
}

size_t changing_cells(const std::vector<frame_grid> &frames, size_t cells)
{
    size_t changing = 0;
    for (size_t i = 0; i < cells; i++)
        changing += is_steady(frames, i) ? 0 : 1;
    return changing;
}

long long animation_work_bytes(size_t cells, size_t changing)
{
    return bytes_plus(bytes_times((long long)cells, (long long)sizeof(uint32_t)),
                      bytes_times((long long)changing, (long long)sizeof(animated_cell)));
}

frame_animations animate_frames(const std::vector<frame_grid> &frames, size_t cells,
                                int frame_ms, const std::vector<tile_animation> &earlier,
                                const uint8_t *blank, tile_set *set)
{
    frame_animations out;
    animating a;
    a.set = set;
    a.blank = blank;
    a.out = &out;
    out.cells.resize(cells);
    std::map<frame_sequence, long long> known;  // a sequence's animated tile, from before
    for (const tile_animation &animation : earlier)
        known.insert({{animation.frames, animation.durations}, animation.number});
    // The sequences met, in the order their first cells come, and each
    // changing cell's sequence and flip bits.
    std::map<frame_sequence, size_t> met;
    std::vector<const frame_sequence *> in_order;
    std::vector<size_t> first_cell;
    // As many as there are, so that the memory limit counts what it holds.
    std::vector<animated_cell> animated;
    animated.reserve(changing_cells(frames, cells));
    std::vector<long long> tiles(frames.size());
    for (size_t i = 0; i < cells; i++) {
        uint32_t first = frames.empty() ? 0 : cell_at(frames[0].cells, frames[0].cell_width, i);
        out.cells[i] = first;
        if (is_steady(frames, i))
            continue;
        uint32_t first_bits = first & ~TILE_ID_MASK;
        for (size_t k = 0; k < frames.size(); k++)
            tiles[k] = frame_tile(&a, cell_at(frames[k].cells, frames[k].cell_width, i),
                                  first_bits, i);
        frame_sequence sequence = sequence_of(tiles, frame_ms);
        // Near repeats in other orientations may come back as one tile.
        if (sequence.first.size() == 1 && first != 0)
            continue;
        auto entry = met.insert({sequence, in_order.size()});
        if (entry.second) {
            in_order.push_back(&entry.first->first);
            first_cell.push_back(i);
        }
        animated.push_back({i, {entry.first->second, first_bits}});
    }
    // The animated tiles after every frame tile, in the order their cells come.
    std::vector<long long> numbers(in_order.size());
    for (size_t n = 0; n < in_order.size(); n++) {
        const frame_sequence &sequence = *in_order[n];
        auto there = known.find(sequence);
        if (there != known.end()) {
            numbers[n] = there->second;
        } else {
            std::vector<uint8_t> image(tile_pixels(*set, position_of(*set, sequence.first[0])),
                                       tile_pixels(*set, position_of(*set, sequence.first[0])) +
                                           set->tile_bytes);
            tile_animation animation;
            animation.number = set->next;
            animation.frames = sequence.first;
            animation.durations = sequence.second;
            add_tile(set, image.data(), tile_hash(set->key, image.data(), set->tile_bytes));
            out.added_at.push_back(first_cell[n]);
            out.added.push_back(animation);
            numbers[n] = animation.number;
        }
        out.animated_tiles++;
        out.frames += (long long)sequence.first.size();
    }
    for (const auto &cell : animated)
        out.cells[cell.first] =
            (uint32_t)(numbers[cell.second.first] - set->first + 1) | cell.second.second;
    out.animated_cells = (long long)animated.size();
    return out;
}
