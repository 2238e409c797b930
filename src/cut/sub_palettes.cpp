// Every way places tiles in one order (most colours first), as a large
// tile is the hardest to place late; the search works on bit sets of the
// colours, renumbered densely, and only on the tiles whose colours no
// other tile holds all of, as such a tile can always join that one.
#include "sub_palettes.h"

#include <algorithm>
#include <bitset>
#include <map>

namespace {

// The search gives up after this many placements, a few milliseconds, or
// before it starts on more tiles than this, each a level of its recursion.
const long search_steps = 200000;
const size_t search_items = 1024;

// The tiles' places, most colours first, ties in tile order.
std::vector<size_t> by_colour_count(const std::vector<std::vector<uint32_t>> &tiles)
{
    std::vector<size_t> order(tiles.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return tiles[a].size() > tiles[b].size();
    });
    return order;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> colours)
{
    std::sort(colours.begin(), colours.end());
    colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
    return colours;
}

// How many of `tile`'s colours (ascending) `palette` (ascending) lacks.
size_t lacking(const std::vector<uint32_t> &palette, const std::vector<uint32_t> &tile)
{
    size_t missing = 0, p = 0;
    for (uint32_t colour : tile) {
        while (p < palette.size() && palette[p] < colour)
            p++;
        if (p == palette.size() || palette[p] != colour)
            missing++;
    }
    return missing;
}

void merge_into(std::vector<uint32_t> *palette, const std::vector<uint32_t> &tile)
{
    std::vector<uint32_t> merged;
    std::set_union(palette->begin(), palette->end(), tile.begin(), tile.end(),
                   std::back_inserter(merged));
    palette->swap(merged);
}

// From each tile's sub-palette: the sub-palettes renumbered in the order
// the tiles take them, and their colours.
sub_palette_fit settled(const std::vector<std::vector<uint32_t>> &tiles, int count,
                        const std::vector<int> &chosen)
{
    sub_palette_fit fit;
    fit.fits = true;
    fit.palettes.resize((size_t)count);
    fit.tile_palettes.resize(tiles.size());
    std::vector<int> renumbered((size_t)count, -1);
    int next = 0;
    for (size_t i = 0; i < tiles.size(); i++) {
        int &to = renumbered[(size_t)chosen[i]];
        if (to < 0)
            to = next++;
        fit.tile_palettes[i] = to;
        merge_into(&fit.palettes[(size_t)to], sorted(tiles[i]));
    }
    return fit;
}

// Places the tiles, most colours first, each in the first sub-palette that
// can take it, or with `by_shared` in the one it shares the most colours
// with, one still empty where it shares none; false, with the tile that
// none could take, if one cannot be placed.
bool place_in_order(const std::vector<std::vector<uint32_t>> &tiles, int count, int room,
                    bool by_shared, std::vector<int> *chosen, size_t *stuck)
{
    std::vector<std::vector<uint32_t>> palettes((size_t)count);
    chosen->assign(tiles.size(), -1);
    for (size_t i : by_colour_count(tiles)) {
        std::vector<uint32_t> tile = sorted(tiles[i]);
        int best = -1;
        size_t best_score = 0;
        for (int p = 0; p < count && !(best >= 0 && !by_shared); p++) {
            size_t missing = lacking(palettes[(size_t)p], tile);
            if (palettes[(size_t)p].size() + missing > (size_t)room)
                continue;
            // A tile sharing nothing goes where it keeps the others' room.
            size_t score = 2 * (tile.size() - missing) + (palettes[(size_t)p].empty() ? 1 : 0);
            if (best < 0 || score > best_score) {
                best = p;
                best_score = score;
            }
        }
        if (best < 0) {
            *stuck = i;
            return false;
        }
        merge_into(&palettes[(size_t)best], tile);
        (*chosen)[i] = best;
    }
    return true;
}

typedef std::bitset<256> colour_bits;

struct search {
    std::vector<colour_bits> items;  // the tiles searched, most colours first
    std::vector<colour_bits> palettes;
    std::vector<int> chosen;  // each item's sub-palette
    size_t room = 0;
    long steps = 0;
};

bool place_from(search *s, size_t item)
{
    if (item == s->items.size())
        return true;
    const colour_bits &tile = s->items[item];
    // The sub-palettes that can take it, those it shares most with first;
    // of the empty ones, only the first, as they are all alike.
    std::vector<std::pair<size_t, size_t>> tries;  // (colours it adds, sub-palette)
    bool empty_tried = false;
    for (size_t p = 0; p < s->palettes.size(); p++) {
        bool empty = s->palettes[p].none();
        if (empty && empty_tried)
            continue;
        empty_tried = empty_tried || empty;
        size_t after = (s->palettes[p] | tile).count();
        if (after <= s->room)
            tries.emplace_back(after - s->palettes[p].count(), p);
    }
    std::stable_sort(tries.begin(), tries.end());
    for (const auto &attempt : tries) {
        if (++s->steps > search_steps)
            return false;
        colour_bits before = s->palettes[attempt.second];
        s->palettes[attempt.second] |= tile;
        s->chosen[item] = (int)attempt.second;
        if (place_from(s, item + 1))
            return true;
        s->palettes[attempt.second] = before;
    }
    return false;
}

// The bounded search; false where it finds no fit in its steps.
bool search_fit(const std::vector<std::vector<uint32_t>> &tiles, int count, int room,
                std::vector<int> *chosen)
{
    std::map<uint32_t, size_t> dense;
    for (const std::vector<uint32_t> &tile : tiles)
        for (uint32_t colour : tile)
            dense.emplace(colour, dense.size());
    if (dense.size() > 256)
        return false;  // more colours than any N x M palette holds
    std::vector<colour_bits> bits(tiles.size());
    for (size_t i = 0; i < tiles.size(); i++)
        for (uint32_t colour : tiles[i])
            bits[i].set(dense[colour]);
    // A tile whose colours another (earlier in the order) holds all of goes with it.
    search s;
    s.room = (size_t)room;
    std::vector<size_t> holder(tiles.size());
    for (size_t i : by_colour_count(tiles)) {
        size_t found = s.items.size();
        for (size_t k = 0; k < s.items.size() && found == s.items.size(); k++)
            if ((bits[i] & ~s.items[k]).none())
                found = k;
        if (found == s.items.size()) {
            if (s.items.size() == search_items)
                return false;
            s.items.push_back(bits[i]);
        }
        holder[i] = found;
    }
    s.palettes.assign((size_t)count, colour_bits());
    s.chosen.assign(s.items.size(), -1);
    if (!place_from(&s, 0))
        return false;
    chosen->resize(tiles.size());
    for (size_t i = 0; i < tiles.size(); i++)
        (*chosen)[i] = s.chosen[holder[i]];
    return true;
}

}  // namespace

sub_palette_fit first_fit_decreasing(const std::vector<std::vector<uint32_t>> &tiles, int count,
                                     int room)
{
    std::vector<int> chosen;
    size_t stuck = 0;
    if (place_in_order(tiles, count, room, false, &chosen, &stuck))
        return settled(tiles, count, chosen);
    sub_palette_fit failed;
    failed.stuck = stuck;
    return failed;
}

sub_palette_fit fit_sub_palettes(const std::vector<std::vector<uint32_t>> &tiles, int count,
                                 int room)
{
    sub_palette_fit simple = first_fit_decreasing(tiles, count, room);
    if (simple.fits)
        return simple;
    std::vector<int> chosen;
    size_t stuck = 0;
    if (place_in_order(tiles, count, room, true, &chosen, &stuck))
        return settled(tiles, count, chosen);
    if (search_fit(tiles, count, room, &chosen))
        return settled(tiles, count, chosen);
    return simple;
}
