// The search for --offset=auto. Window hashes (window_hash.h) are polynomials modulo 2^61 - 1
// with bases drawn at random for each run: each row's W-pixel runs are rolled across the row, and each column of run hashes is rolled down the
// last H rows, both ways where mirrors count (a mirrored window's hash is its runs read the other
// way) and with the two bases swapped where quarter turns do (a transposed window reads columns
// first). A window's key is the least hash of its allowed orientations, so a tile and its turned
// copies are one. With --tolerance a window is hashed by the coarse means of its cells instead of
// its pixels, on three grids of steps, and is new only if no grid's key came before: noise seldom
// moves a mean past a step of every grid. Rows are hashed on every thread in spans, windows rolled
// down on every thread in spans of their starts (the run's fork-join pool), each span and row to
// the first thread free, and each offset's set of keys (key_set.h) is filed in a step by one
// thread, which first widens it into room the calling thread took. A step can fail only for want
// of memory: the pool brings that std::bad_alloc back to the run as thrown.
#include "grid_finder.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "band_reader.h"
#include "fork_join.h"
#include "key_set.h"
#include "window_hash.h"

namespace {

// Near repeats: at most this many cells across a window, each channel's
// mean quantised in steps of twice the tolerance (so that noise of half
// the tolerance either way seldom crosses one), on this many grids shifted
// apart.
const int most_cells_across = 4;
const int quantising_grids = 3;

// The distinct keys of the windows of one offset, in its key set; with --tolerance a window has a key on each of `grids` quantising
// grids, shifted apart, and is a new tile only if none of them came before,
// so that noise across one grid's step is caught by another. When the
// tables pass their share of the budget, the offsets with
// the most keys a block so far stop counting (trim_tables): each has at
// least `used` tiles. One that might still have won is counted again, with
// the other contenders, in a later pass, in a table made for it beforehand
// (`fixed`) with room for the most tiles it could win with (`most_tiles`):
// past them it has lost.
struct offset_class {
    key_set set;
    size_t used = 0;       // distinct tiles: windows none of whose keys came before
    long long blocks = 0;  // non-empty whole blocks
    bool full = false;     // it holds `used` distinct keys, and there may be more
    bool counting = true;  // its keys are gathered in this pass
    bool fixed = false;    // its table never grows: full at three quarters
    size_t most_tiles = SIZE_MAX;
};

// The pass's shape and state.
struct finder {
    grid_search search;
    int sheet_width = 0;
    int left = 0, inside_width = 0;  // the area inside the margin, across
    int inside_height = 0;
    int nx = 0;                      // window starts across
    // Values a window start holds are kept by offset: those of X = x0 %
    // step_x side by side, so that the thread that files offset X,Y finds
    // them in a few cache lines of its own.
    int per = 0, row_len = 0;
    int W = 0, H = 0, step_x = 0, step_y = 0;
    int threads = 1;
    // Orientations: families of row base (a, or b for the turned ones),
    // runs read both ways with mirrors, columns too.
    int families = 1, row_ways = 1, column_ways = 1;
    int row_variants = 1;
    uint64_t bases[2] = {0, 0}, inverses[2] = {0, 0};
    uint64_t pixel_key = 0;
    // Near repeats: cells of sub_w x sub_h pixels, kx x ky of them a window.
    bool coarse = false;
    int grids = 1;  // the quantising grids, each its own keys
    int sub_w = 1, sub_h = 1, kx = 0, ky = 0;
    long long quantum = 1;
    // Powers for the rolls: base^k and base^(k-1), across and down.
    uint64_t across_k[2] = {0, 0}, across_k1[2] = {0, 0};
    uint64_t down_k[2] = {0, 0}, down_k1[2] = {0, 0};
    int band_rows = 0;  // rows read at once: whole tiles' heights, about 2 MiB
    int ring_rows = 0;  // a band and the tile's height of rows before it
    std::vector<uint64_t> run_hashes;  // ring_rows x row_variants x nx
    std::vector<uint16_t> run_counts;  // ring_rows x nx: non-empty pixels of each run
    std::vector<uint32_t> cell_sums;   // coarse: ring_rows x inside_width x 4
    std::vector<uint32_t> cell_means;  // coarse: a row's sums over cells, per thread
    std::vector<uint64_t> scratch;     // a row's pixel or cell values, per thread
    std::vector<uint64_t> rolled;      // a row's run hashes in order, per thread
    std::vector<uint64_t> keys;        // window keys of a few rows, row_len a row
    int key_rows = 1;
    std::vector<uint64_t> column_hashes;  // nx x row_variants x column_ways
    std::vector<uint32_t> column_counts;  // nx
    std::vector<offset_class> classes;    // step_x x step_y, row by row
    // The offsets searched: X % every_x == on_x, Y % every_y == on_y.
    int every_x = 1, every_y = 1, on_x = 0, on_y = 0;
    size_t most_slots = 0;                // what the tables may take in all
};

// Before a band of `count` rows: each table that gathers keys is widened,
// by doubling, to hold what the band may bring at most half full. The room
// is taken on the calling thread, so that none grows on a helper thread,
// whose heap would keep what it let go of, and the keys are moved on every
// thread, as moving them all here left the others waiting. Rooms beside the
// old tables take at most an eighth of the tables' budget at once, moved in
// batches, so that the peak stays near what the tables hold.
void make_room(finder *f, fork_join *pool, int count)
{
    size_t band_keys = (size_t)((count + f->step_y - 1) / f->step_y) * f->per * f->grids;
    std::vector<size_t> batch;
    size_t taken = 0;
    auto move_batch = [f, pool, &batch, &taken] {
        std::atomic<size_t> next(0);
        run_on_all(pool, [f, &batch, &next](int) {
            for (size_t k; (k = next++) < batch.size();)
                move_into_wider_room(&f->classes[batch[k]].set);
        });
        batch.clear();
        taken = 0;
    };
    for (size_t i = 0; i < f->classes.size(); i++) {
        offset_class &c = f->classes[i];
        if (!c.counting || c.full || c.fixed)
            continue;
        size_t needed = (c.set.entries + band_keys) * 2;
        if (c.set.table.size() >= needed)
            continue;
        size_t size = std::max({needed, c.set.table.size() * 2, (size_t)64});
        if (!batch.empty() && taken + size > f->most_slots / 8)
            move_batch();
        take_wider_room(&c.set, size);
        taken += size;
        batch.push_back(i);
    }
    if (!batch.empty())
        move_batch();
}

// Past the budget, between bands: the offsets with the most keys a block so
// far stop counting, most first, until the tables take half the budget; the
// one with the fewest never does.
void trim_tables(finder *f)
{
    size_t total = 0;
    for (const offset_class &c : f->classes)
        total += c.fixed ? 0 : c.set.table.size();
    if (total <= f->most_slots)
        return;
    std::vector<size_t> order;
    for (size_t i = 0; i < f->classes.size(); i++)
        if (f->classes[i].counting && !f->classes[i].fixed && !f->classes[i].set.table.empty())
            order.push_back(i);
    const std::vector<offset_class> &classes = f->classes;
    std::sort(order.begin(), order.end(), [&classes](size_t a, size_t b) {
        const offset_class &x = classes[a], &y = classes[b];
        __int128 left = (__int128)x.used * y.blocks, right = (__int128)y.used * x.blocks;
        return left != right ? left > right : a > b;
    });
    for (size_t k = 0; k + 1 < order.size() && total > f->most_slots / 2; k++) {
        offset_class &c = f->classes[order[k]];
        // 0,0 is kept exact while it is small: the run says its count.
        if (order[k] == 0 && c.set.table.size() <= f->most_slots / 8)
            continue;
        total -= c.set.table.size();
        c.full = true;
        std::vector<uint64_t>().swap(c.set.table);
    }
}

// The side of a cell: the smallest divisor of `side` of at least four
// pixels (or the side) that makes at most four cells across it.
int cell_side(int side)
{
    for (int d = std::min(side, 4); d <= side; d++)
        if (side % d == 0 && side / d <= most_cells_across)
            return d;
    return side;
}

void lay_out_finder(finder *f, const grid_search &search, int sheet_width, int sheet_height)
{
    f->search = search;
    f->sheet_width = sheet_width;
    f->W = search.tile_width;
    f->H = search.tile_height;
    f->left = std::min(search.margin, sheet_width);
    f->inside_width = (int)std::max(0LL, (long long)sheet_width - 2LL * search.margin);
    f->inside_height = (int)std::max(0LL, (long long)sheet_height - 2LL * search.margin);
    f->nx = std::max(0, f->inside_width - f->W + 1);
    // An offset past the last window start holds no window, and below it a
    // start is its own offset: the steps need be no longer than the starts,
    // which keeps a spacing up to INT_MAX from sizing anything.
    long long down = std::max(1, f->inside_height - f->H + 1);
    f->step_x = (int)std::min((long long)search.tile_width + search.spacing,
                              (long long)std::max(1, f->nx));
    f->step_y = (int)std::min((long long)search.tile_height + search.spacing, down);
    if (search.lattice > 1 && f->step_x % search.lattice == 0) {
        f->every_x = search.lattice;
        f->on_x = search.lattice_x % search.lattice;
    }
    if (search.lattice > 1 && f->step_y % search.lattice == 0) {
        f->every_y = search.lattice;
        f->on_y = search.lattice_y % search.lattice;
    }
    f->per = (f->nx + f->step_x - 1) / f->step_x;
    f->row_len = f->per * f->step_x;
    f->threads = std::max(1, search.threads);
    f->families = search.rotations ? 2 : 1;
    f->row_ways = f->column_ways = search.flips || search.rotations ? 2 : 1;
    f->row_variants = f->families * f->row_ways;
    f->coarse = search.tolerance > 0;
    if (f->coarse) {
        // About four cells a side of at least four pixels, each channel's
        // mean: fine enough that a window a pixel off is another, coarse
        // enough that noise seldom moves a mean past a step.
        f->sub_w = cell_side(f->W);
        f->sub_h = cell_side(f->H);
        if (search.rotations)
            f->sub_w = f->sub_h = std::min(f->sub_w, f->sub_h);
        f->kx = f->W / f->sub_w;
        f->ky = f->H / f->sub_h;
        f->quantum = 2LL * search.tolerance * f->sub_w * f->sub_h;
        f->grids = quantising_grids;
    } else {
        f->kx = f->W;
        f->ky = f->H;
    }
    // Few bands, as each costs the threads a wait; not many more rows than
    // a tile's height of a wide sheet.
    long long fit = (2LL << 20) / std::max(1LL, (long long)sheet_width * 4);
    f->band_rows =
        (int)std::max<long long>(f->H, std::min<long long>(8LL * f->H, fit) / f->H * f->H);
    f->ring_rows = f->band_rows + f->H;
    // The keys of a band's rows at once, or of as many as take 4 MiB.
    f->key_rows = (int)std::max(1LL, std::min<long long>(f->band_rows, (4LL << 20) / 8 /
                                                                  std::max(1, f->row_len)));
}

long long finder_bytes(const finder &f)
{
    long long bytes = (long long)f.ring_rows * f.row_len * (f.grids * f.row_variants * 8 + 2);
    bytes += (long long)f.row_len * (f.row_variants * f.column_ways * 8 + 4);
    bytes += (long long)f.threads * f.nx * 16;
    bytes += (long long)f.key_rows * f.row_len * 8 * f.grids;
    bytes += 2LL * f.band_rows * f.sheet_width * 4;  // the band reader's two bands
    // The sets' room for a band's keys, made before it (make_room).
    bytes += (long long)(f.band_rows + f.step_y) * f.row_len * f.grids * 16;
    if (f.coarse)
        bytes += (long long)(f.ring_rows + f.threads) * f.inside_width * 16;
    bytes += (long long)f.threads * f.inside_width * 8;
    bytes += (long long)f.step_x * f.step_y * (long long)sizeof(offset_class);
    return bytes;
}

void draw_bases(finder *f)
{
    for (int k = 0; k < 2; k++) {
        f->bases[k] = 2 + random_word() % (hash_modulus - 3);
        f->inverses[k] = mod_pow(f->bases[k], hash_modulus - 2);
    }
    f->pixel_key = random_word();
    for (int k = 0; k < 2; k++) {
        f->across_k[k] = mod_pow(f->bases[k], (uint64_t)f->kx);
        f->across_k1[k] = mod_pow(f->bases[k], (uint64_t)f->kx - 1);
        f->down_k[k] = mod_pow(f->bases[k], (uint64_t)f->ky);
        f->down_k1[k] = mod_pow(f->bases[k], (uint64_t)f->ky - 1);
    }
}

uint32_t load_pixel(const uint8_t *from)
{
    uint32_t pixel;
    memcpy(&pixel, from, 4);
    return pixel;
}

// A part of a row's window starts, [begin, end).
struct span {
    int begin = 0, end = 0;
};

// Puts a span of a row's values, in window-start order, where they are kept.
template <typename T>
void scatter(const finder &f, span part, const T *in_order, T *kept)
{
    int x = part.begin % f.step_x, k = part.begin / f.step_x;
    for (int x0 = part.begin; x0 < part.end; x0++) {
        kept[(size_t)x * f.per + k] = in_order[x0];
        if (++x == f.step_x) {
            x = 0;
            k++;
        }
    }
}

// Rolls the kx-term hashes of `values` (at stride `stride`) across a span
// of the row: forward, the first value highest, and backward, the first
// lowest; into `out` where they are kept, through `rolled` (2 nx).
void roll_runs(finder &f, span part, const uint64_t *values, int stride, uint64_t *out,
               int family, uint64_t *rolled)
{
    uint64_t base = f.bases[family], inverse = f.inverses[family];
    uint64_t top = f.across_k[family], below_top = f.across_k1[family];
    uint64_t *forward = rolled, *backward = rolled + f.nx;
    bool both = f.row_ways > 1;
    for (int x0 = part.begin; x0 < part.end; x0++) {
        if (x0 - part.begin < stride) {
            uint64_t fw = 0, bw = 0, power = 1;
            for (int i = 0; i < f.kx; i++) {
                fw = mod_add(mod_mul(fw, base), values[x0 + i * stride]);
                bw = mod_add(bw, mod_mul(values[x0 + i * stride], power));
                power = mod_mul(power, base);
            }
            forward[x0] = fw;
            backward[x0] = bw;
            continue;
        }
        uint64_t gone = values[x0 - stride], come = values[x0 + (f.kx - 1) * stride];
        forward[x0] = mod_add(mod_sub(mod_mul(forward[x0 - stride], base), mod_mul(gone, top)),
                              come);
        if (both)
            backward[x0] = mod_add(mod_mul(mod_sub(backward[x0 - stride], gone), inverse),
                                   mod_mul(come, below_top));
    }
    uint64_t *kept = out + (size_t)(family * f.row_ways) * f.row_len;
    scatter(f, part, forward, kept);
    if (both)
        scatter(f, part, backward, kept + f.row_len);
}

// The non-empty pixels of each W-pixel run that starts in the span, by
// `filled`, which tells a pixel that is not empty.
template <typename Filled>
void count_runs_by(finder &f, span part, const uint8_t *row, uint16_t *counts, Filled filled)
{
    int count = 0;
    const uint8_t *from = row + (size_t)(f.left + part.begin) * 4;
    for (int x = 0; x < f.W; x++)
        count += filled(from + 4 * x);
    int x = part.begin % f.step_x, k = part.begin / f.step_x;
    from = row + (size_t)f.left * 4;
    for (int x0 = part.begin; x0 < part.end; x0++) {
        counts[(size_t)x * f.per + k] = (uint16_t)count;
        if (++x == f.step_x) {
            x = 0;
            k++;
        }
        if (x0 + 1 < part.end)
            count += filled(from + 4 * (x0 + f.W)) - filled(from + 4 * x0);
    }
}

// The runs counted as empty_pixel tells them; where only the key colour
// itself is empty, by the pixel's word, as asking empty_pixel of every
// pixel twice took a sixth of the search.
void count_runs(finder &f, span part, const uint8_t *row, uint16_t *counts)
{
    const cut_rule &rule = f.search.rule;
    if (!rule.keep_alpha && rule.has_key && rule.key_tolerance == 0 && rule.key_marks_empty) {
        uint32_t key = rule.key[0] | (uint32_t)rule.key[1] << 8 | (uint32_t)rule.key[2] << 16;
        count_runs_by(f, part, row, counts, [key](const uint8_t *pixel) {
            return (int)((load_pixel(pixel) & 0xFFFFFF) != key);
        });
        return;
    }
    count_runs_by(f, part, row, counts,
                  [&rule](const uint8_t *pixel) { return (int)!empty_pixel(rule, pixel); });
}

// A span of an exact row: each pixel as its tile holds it, hashed, then the
// runs that start there.
void hash_exact_row(finder &f, span part, const uint8_t *row, int slot, uint64_t *values,
                    uint64_t *rolled)
{
    const cut_rule &rule = f.search.rule;
    const uint8_t *from = row + (size_t)f.left * 4;
    for (int x = part.begin; x < part.end + f.W - 1; x++) {
        uint32_t pixel = load_pixel(from + 4 * x);
        uint32_t held = !rule.rgba                      ? pixel & 0xFFFFFF
                        : empty_pixel(rule, from + 4 * x) ? 0
                        : rule.keep_alpha                 ? pixel
                                                          : pixel | 0xFF000000u;
        values[x] = mixed(held ^ f.pixel_key);
    }
    uint64_t *out = &f.run_hashes[(size_t)slot * f.grids * f.row_variants * f.row_len];
    for (int family = 0; family < f.families; family++)
        roll_runs(f, part, values, 1, out, family, rolled);
    count_runs(f, part, row, &f.run_counts[(size_t)slot * f.row_len]);
}

// Near repeats, first step: each row's sums of sub_w pixels a channel.
void sum_cells_across(finder &f, const uint8_t *row, int slot)
{
    const cut_rule &rule = f.search.rule;
    const uint8_t *from = row + (size_t)f.left * 4;
    uint32_t *sums = &f.cell_sums[(size_t)slot * f.inside_width * 4];
    uint32_t running[4] = {0, 0, 0, 0};
    auto channels = [&](int x, uint32_t *c) {
        uint32_t pixel = load_pixel(from + 4 * x);
        bool empty = empty_pixel(rule, from + 4 * x);
        for (int k = 0; k < 4; k++)
            c[k] = rule.rgba && empty ? 0 : k < 3 || rule.keep_alpha ? (pixel >> (8 * k)) & 0xFF
                                          : rule.rgba             ? 255 : 0;
    };
    uint32_t c[4], d[4];
    for (int x = 0; x < f.sub_w && x < f.inside_width; x++) {
        channels(x, c);
        for (int k = 0; k < 4; k++)
            running[k] += c[k];
    }
    for (int x = 0; x + f.sub_w <= f.inside_width; x++) {
        memcpy(&sums[(size_t)x * 4], running, sizeof running);
        if (x + f.sub_w < f.inside_width) {
            channels(x + f.sub_w, c);
            channels(x, d);
            for (int k = 0; k < 4; k++)
                running[k] += c[k] - d[k];
        }
    }
    count_runs(f, span{0, f.nx}, row, &f.run_counts[(size_t)slot * f.row_len]);
}

// Near repeats, second step: once `row` is read, the cells whose top row
// is sub_h - 1 above it are whole; their means, coarsely, are the values
// hashed across, into the slot of the cells' top row.
void hash_cell_row(finder &f, long long row, uint64_t *values, uint64_t *rolled,
                   uint32_t *means)
{
    long long top = row - f.sub_h + 1;
    if (top < 0)
        return;
    int across = f.inside_width - f.sub_w + 1;
    for (int x = 0; x < across; x++) {
        uint32_t *sum = &means[(size_t)x * 4];
        sum[0] = sum[1] = sum[2] = sum[3] = 0;
        for (int j = 0; j < f.sub_h; j++) {
            const uint32_t *s =
                &f.cell_sums[((size_t)((row - j) % f.ring_rows) * f.inside_width + x) * 4];
            for (int k = 0; k < 4; k++)
                sum[k] += s[k];
        }
    }
    // Each grid's steps lie a fraction of a step from the last one's.
    for (int grid = 0; grid < f.grids; grid++) {
        uint64_t shift = (uint64_t)(f.quantum * grid / f.grids);
        for (int x = 0; x < across; x++) {
            const uint32_t *sum = &means[(size_t)x * 4];
            uint64_t coarse = 0;
            for (int k = 0; k < 4; k++)
                coarse = (coarse << 16) | ((sum[k] + shift) / (uint64_t)f.quantum);
            values[x] = mixed(coarse ^ f.pixel_key);
        }
        uint64_t *out = &f.run_hashes[((size_t)(top % f.ring_rows) * f.grids + grid) *
                                      f.row_variants * f.row_len];
        for (int family = 0; family < f.families; family++)
            roll_runs(f, span{0, f.nx}, values, f.sub_w, out, family, rolled);
    }
}

// No window here: not yet whole, or empty.
const uint64_t no_window = ~0ULL;

// The windows whose bottom row is `row`, at kept places [begin, end): their
// running sums brought down a row, and each whole one's key, or no_window,
// into `keys` (row_len of them for each grid).
void roll_windows(finder *f, long long row, size_t begin, size_t end, uint64_t *keys)
{
    int variants = f->row_variants * f->column_ways;
    long long top = row - f->H + 1;
    int slot = (int)(row % f->ring_rows);
    int gone_slot = (int)((row - f->H + f->ring_rows) % f->ring_rows);
    bool rolling_out = row >= f->H;
    size_t len = (size_t)f->row_len;
    const uint16_t *counts = &f->run_counts[(size_t)slot * len];
    const uint16_t *gone_counts = &f->run_counts[(size_t)gone_slot * len];
    const uint64_t *come_row = &f->run_hashes[(size_t)slot * f->grids * f->row_variants * len];
    const uint64_t *gone_row = &f->run_hashes[(size_t)gone_slot * f->grids * f->row_variants * len];
    for (size_t at = begin; at < end; at++) {
        if (f->every_x > 1 && (int)(at / f->per) % f->every_x != f->on_x) {
            keys[at] = no_window;
            continue;
        }
        uint32_t *count = &f->column_counts[at];
        *count += counts[at] - (rolling_out ? gone_counts[at] : 0);
        uint64_t *sums = &f->column_hashes[at * variants];
        if (!f->coarse) {
            for (int v = 0; v < f->row_variants; v++) {
                int down = 1 - v / f->row_ways;  // the other base, down the columns
                uint64_t come = come_row[v * len + at];
                uint64_t gone = rolling_out ? gone_row[v * len + at] : 0;
                uint64_t *fw = &sums[v * f->column_ways];
                fw[0] = mod_add(mod_sub(mod_mul(fw[0], f->bases[down]),
                                        mod_mul(gone, f->down_k[down])), come);
                if (f->column_ways > 1)
                    fw[1] = mod_add(mod_mul(mod_sub(fw[1], gone), f->inverses[down]),
                                    mod_mul(come, f->down_k1[down]));
            }
        }
        keys[at] = no_window;
        if (top < 0 || *count == 0)
            continue;
        if (!f->coarse) {
            uint64_t key = sums[0];
            for (int v = 1; v < variants; v++)
                key = std::min(key, sums[v]);
            keys[at] = key;
            continue;
        }
        for (int grid = 0; grid < f->grids; grid++) {
            uint64_t key = no_window;
            for (int v = 0; v < f->row_variants; v++) {
                int down = 1 - v / f->row_ways;
                uint64_t fw = 0, bw = 0, power = 1;
                for (int j = 0; j < f->ky; j++) {
                    long long cell_top = top + (long long)j * f->sub_h;
                    uint64_t h = f->run_hashes[(((size_t)(cell_top % f->ring_rows) * f->grids +
                                                 grid) * f->row_variants + v) * len + at];
                    fw = mod_add(mod_mul(fw, f->bases[down]), h);
                    bw = mod_add(bw, mod_mul(h, power));
                    power = mod_mul(power, f->bases[down]);
                }
                key = std::min(key, fw);
                if (f->column_ways > 1)
                    key = std::min(key, bw);
            }
            // Each grid's keys apart from the others' in the one table.
            keys[grid * len + at] = key + ((uint64_t)grid << 61);
        }
    }
}

// Files the windows of offset `index` (X,Y at Y * step_x + X) whose bottom
// rows are the `now` from `from`, their keys as roll_windows left them at
// f->keys, in the order of the rows and across them: only one thread files
// an offset in a step, so no two touch its table.
void file_offset(finder *f, size_t index, long long from, int now)
{
    int x = (int)(index % f->step_x), offset_y = (int)(index / f->step_x);
    if (x % f->every_x != f->on_x || offset_y % f->every_y != f->on_y)
        return;
    offset_class *c = &f->classes[index];
    // The rows whose windows' tops are at Y, down the step.
    long long first_top = from - f->H + 1;
    int r = (int)std::max(0LL, -first_top);
    r += (int)(((offset_y - (first_top + r) % f->step_y) % f->step_y + f->step_y) % f->step_y);
    size_t len = (size_t)f->row_len;
    for (; r < now; r += f->step_y) {
        const uint64_t *keys = &f->keys[(size_t)r * f->grids * len];
        const uint64_t *kept = keys + (size_t)x * f->per;
        for (int k = 0; k < f->per; k++) {
            if (kept[k] == no_window)
                continue;
            c->blocks++;
            if (!c->counting || c->full)
                continue;
            if ((c->set.entries + f->grids) * 4 > c->set.table.size() * 3) {
                c->full = true;
                continue;
            }
            if (f->grids == 1) {
                c->used += add_key(&c->set, kept[k]);
            } else {
                // A near repeat of an earlier window shares a key on some grid.
                bool seen = false;
                for (int grid = 0; grid < f->grids; grid++)
                    seen |= has_key(c->set, kept[grid * len + k]);
                for (int grid = 0; grid < f->grids; grid++)
                    add_key(&c->set, kept[grid * len + k]);
                c->used += !seen;
            }
            // Lost: it has more tiles than could win; `used` is a bound.
            if (c->used > c->most_tiles)
                c->full = true;
        }
    }
}

// a/b below c/d, exactly.
bool fewer_a_block(long long a, long long b, long long c, long long d)
{
    return (__int128)a * d < (__int128)c * b;
}

// The offset counted whole with the fewest tiles a block, the first of
// equals; -1 if none is.
long long best_counted(const finder &f)
{
    long long best = -1;
    for (size_t i = 0; i < f.classes.size(); i++) {
        const offset_class &c = f.classes[i];
        if (c.blocks == 0 || c.full)
            continue;
        const offset_class *b = best < 0 ? NULL : &f.classes[(size_t)best];
        if (b == NULL || fewer_a_block((long long)c.used, c.blocks, (long long)b->used, b->blocks))
            best = (long long)i;
    }
    return best;
}

// The most tiles offset `i` may have and still be taken before `best` (as
// best_counted says); no more than its blocks. 0,0's are all counted, as
// the run says them.
size_t most_winning_tiles(const finder &f, size_t i, long long best)
{
    const offset_class &c = f.classes[i];
    if (best < 0 || i == 0)
        return (size_t)c.blocks;
    const offset_class &b = f.classes[(size_t)best];
    __int128 product = (__int128)b.used * c.blocks;
    __int128 most = (long long)i < best ? product / b.blocks : (product - 1) / b.blocks;
    return (size_t)std::max<__int128>(0, std::min<__int128>(most, c.blocks));
}

// Takes the offset by the rule; `contenders` receives those that stopped
// counting and might yet have fewer tiles a block than it (or as few, and
// come first).
void choose(const finder &f, grid_choice *out, std::vector<size_t> *contenders)
{
    contenders->clear();
    *out = grid_choice();
    const offset_class &zero = f.classes[0];
    out->tiles_at_zero = (long long)zero.used;
    out->zero_counted_in_part = zero.full;
    long long best = best_counted(f);
    if (best >= 0) {
        out->tiles = (long long)f.classes[(size_t)best].used;
        out->blocks = f.classes[(size_t)best].blocks;
    }
    // An offset with more keys than it could hold has at least that many
    // tiles: it loses unless that many could still be fewer a block.
    long long unsure_best = -1;
    for (size_t i = 0; i < f.classes.size(); i++) {
        const offset_class &c = f.classes[i];
        if (c.blocks == 0 || !c.full)
            continue;
        bool could_win = best < 0 ||
                         fewer_a_block((long long)c.used, c.blocks, out->tiles, out->blocks) ||
                         (!fewer_a_block(out->tiles, out->blocks, (long long)c.used, c.blocks) &&
                          (long long)i < best);
        if (!could_win)
            continue;
        out->unsure = true;
        contenders->push_back(i);
        if (best < 0 && (unsure_best < 0 || fewer_a_block((long long)c.used, c.blocks,
                                                          out->tiles, out->blocks))) {
            unsure_best = (long long)i;
            out->tiles = (long long)c.used;
            out->blocks = c.blocks;
        }
    }
    if (best < 0)
        best = unsure_best;
    if (best < 0)
        return;
    out->offset_x = (int)(best % f.step_x);
    out->offset_y = (int)(best / f.step_x);
}

// The offsets of the pass just made that give the fewest tiles a block, then
// those that give the fewest tiles, each counted whole: `most` at most.
std::vector<size_t> best_offsets(const finder &f, size_t most)
{
    std::vector<size_t> counted;
    for (size_t i = 0; i < f.classes.size(); i++)
        if (f.classes[i].blocks > 0 && !f.classes[i].full)
            counted.push_back(i);
    const std::vector<offset_class> &classes = f.classes;
    std::vector<size_t> by_share = counted, by_tiles = counted, out;
    std::stable_sort(by_share.begin(), by_share.end(), [&classes](size_t a, size_t b) {
        return fewer_a_block((long long)classes[a].used, classes[a].blocks,
                             (long long)classes[b].used, classes[b].blocks);
    });
    std::stable_sort(by_tiles.begin(), by_tiles.end(), [&classes](size_t a, size_t b) {
        return classes[a].used != classes[b].used ? classes[a].used < classes[b].used
                                                  : classes[a].blocks > classes[b].blocks;
    });
    for (size_t k = 0; k < counted.size() && out.size() < most; k++)
        for (size_t i : {by_share[k], by_tiles[k]})
            if (out.size() < most && std::find(out.begin(), out.end(), i) == out.end())
                out.push_back(i);
    return out;
}

// A band's rows to hash, each row (or span of one) taken by the first
// thread that comes for it: a thread that files fewer windows in the step
// hashes more rows.
struct rows_to_hash {
    const uint8_t *rows = NULL;  // NULL: none
    int count = 0, spans = 1;
    long long first_row = 0;
    size_t row_bytes = 0;
    std::atomic<int> next_item{0};
};

// The first hashing of the rows on thread `number`: exact rows hashed, or
// near-repeat rows summed over cells.
void hash_rows(finder *f, rows_to_hash *band, int number)
{
    if (band->rows == NULL)
        return;
    uint64_t *values = &f->scratch[(size_t)number * f->inside_width];
    uint64_t *rolled = &f->rolled[(size_t)number * f->nx * 2];
    int items = f->coarse ? band->count : band->count * band->spans;
    for (int item; (item = band->next_item++) < items;) {
        int r = f->coarse ? item : item / band->spans;
        const uint8_t *row = band->rows + r * band->row_bytes;
        int slot = (int)((band->first_row + r) % f->ring_rows);
        if (f->coarse) {
            sum_cells_across(*f, row, slot);
            continue;
        }
        int part = item % band->spans;
        span piece = {(int)((long long)f->nx * part / band->spans),
                      (int)((long long)f->nx * (part + 1) / band->spans)};
        hash_exact_row(*f, piece, row, slot, values, rolled);
    }
}

// Near repeats, the rows' cells hashed, once every row is summed.
void hash_cell_rows(finder *f, fork_join *pool, rows_to_hash *band)
{
    band->next_item = 0;
    run_on_all(pool, [f, band](int number) {
        uint64_t *values = &f->scratch[(size_t)number * f->inside_width];
        uint64_t *rolled = &f->rolled[(size_t)number * f->nx * 2];
        uint32_t *means = &f->cell_means[(size_t)number * f->inside_width * 4];
        for (int r; (r = band->next_item++) < band->count;)
            hash_cell_row(*f, band->first_row + r, values, rolled, means);
    });
}

// One pass over the sheet from its first row, band by band: each band's
// windows rolled down on every thread, a few rows at a time, and filed
// under their offsets; the next band's rows are hashed in the step that
// files the last of them, as a step of their own left threads waiting.
bool run_pass(finder *f, fork_join *pool, sheet *s, std::string *error)
{
    block_grid bands =
        make_block_grid(s->width, s->height, f->W, f->band_rows, f->search.margin, 0);
    // A sheet held whole is read where it lies, as a reader's copy of each
    // band kept the calling thread waiting.
    bool held = s->read_whole;
    band_reader reader;
    if (!held)
        start_band_reader(&reader, s, bands);
    rows_to_hash next;
    next.row_bytes = (size_t)s->width * 4;
    // Spans of a row long enough that starting each afresh costs little.
    next.spans = std::max(1, std::min((2 * f->threads + f->band_rows - 1) / f->band_rows,
                                      f->nx / (8 * f->W) + 1));
    auto take_band = [&](int band, long long first_row) {
        next.rows = held ? &s->rgba[(size_t)block_top(bands, band) * next.row_bytes]
                         : next_band(&reader, band, error);
        next.count = block_rows_inside(bands, band);
        next.first_row = first_row;
        next.next_item = 0;
        return next.rows != NULL;
    };
    // Once its rows are hashed (and with --tolerance, summed).
    auto finish_band = [&] {
        if (f->coarse)
            hash_cell_rows(f, pool, &next);
        if (!held)
            release_band(&reader);
        next.rows = NULL;
    };
    if (!take_band(0, 0))
        return false;
    run_on_all(pool, [f, &next](int number) { hash_rows(f, &next, number); });
    finish_band();
    long long first_row = 0;  // of the band, counted from the margin
    for (int band = 0; band < bands.rows; band++) {
        int count = block_rows_inside(bands, band);
        make_room(f, pool, count);
        for (int done = 0; done < count; done += f->key_rows) {
            int now = std::min(f->key_rows, count - done);
            long long from = first_row + done;
            // Each step's parts go to the first thread free, as a thread of a
            // busy machine may start late.
            std::atomic<int> next_part(0);
            int parts = f->threads * 4;
            run_on_all(pool, [f, from, now, parts, &next_part](int) {
                size_t len = (size_t)f->row_len;
                for (int part; (part = next_part++) < parts;) {
                    size_t begin = len * part / parts, end = len * (part + 1) / parts;
                    for (int r = 0; r < now; r++)
                        roll_windows(f, from + r, begin, end,
                                     &f->keys[(size_t)r * f->grids * len]);
                }
            });
            bool last = done + now == count && band + 1 < bands.rows;
            if (last && !take_band(band + 1, first_row + count))
                return false;
            std::atomic<size_t> next_offset(0);
            run_on_all(pool, [f, from, now, &next_offset, &next](int number) {
                for (size_t i; (i = next_offset++) < f->classes.size();)
                    file_offset(f, i, from, now);
                hash_rows(f, &next, number);
            });
        }
        if (next.rows != NULL)
            finish_band();
        trim_tables(f);
        if (f->search.between_bands != nullptr)
            f->search.between_bands(f->search.between_bands_data);
        first_row += count;
    }
    stop_band_reader(&reader);
    return true;
}

}  // namespace

long long grid_finder_bytes(const grid_search &search, int sheet_width, int sheet_height)
{
    finder f;
    lay_out_finder(&f, search, sheet_width, sheet_height);
    return finder_bytes(f);
}

bool find_grid_offset(sheet *s, const grid_search &search, grid_choice *out, std::string *error)
{
    finder f;
    lay_out_finder(&f, search, s->width, s->height);
    f.classes.resize((size_t)f.step_x * f.step_y);
    for (size_t i = 0; i < f.classes.size(); i++)
        f.classes[i].counting = (int)(i % f.step_x) % f.every_x == f.on_x &&
                                (int)(i / f.step_x) % f.every_y == f.on_y;
    *out = grid_choice();
    if (f.nx <= 0 || f.inside_height < f.H)
        return true;
    // Between trims the tables may grow to twice what they took, and each is
    // held beside its wider one until its owner has moved its keys there.
    long long set_bytes = std::min(search.set_budget, grid_sets_most_bytes) / 3;
    f.most_slots = (size_t)std::max(64LL, set_bytes / 8);
    draw_bases(&f);
    f.run_hashes.assign((size_t)f.ring_rows * f.grids * f.row_variants * f.row_len, 0);
    f.run_counts.assign((size_t)f.ring_rows * f.row_len, 0);
    f.rolled.assign((size_t)f.threads * f.nx * 2, 0);
    f.keys.assign((size_t)f.key_rows * f.grids * f.row_len, 0);
    if (f.coarse) {
        f.cell_sums.assign((size_t)f.ring_rows * f.inside_width * 4, 0);
        f.cell_means.assign((size_t)f.threads * f.inside_width * 4, 0);
    }
    f.scratch.assign((size_t)f.threads * f.inside_width, 0);
    f.column_hashes.assign((size_t)f.row_len * f.row_variants * f.column_ways, 0);
    f.column_counts.assign((size_t)f.row_len, 0);

    fork_join pool;
    start_fork_join(&pool, f.threads - 1);
    if (!run_pass(&f, &pool, s, error))
        return false;
    std::vector<size_t> contenders;
    choose(f, out, &contenders);
    std::vector<size_t> first_best = best_offsets(f, grid_shortlist_size - 1);
    auto list_offsets = [&f, &first_best, out] {
        out->shortlist.clear();
        out->shortlist.push_back({out->offset_x, out->offset_y});
        for (size_t i : first_best) {
            std::pair<int, int> at((int)(i % f.step_x), (int)(i / f.step_x));
            if (at != out->shortlist[0])
                out->shortlist.push_back(at);
        }
    };
    list_offsets();
    // Each contender is counted once more, in groups whose tables take no
    // more than the sets may (the first pass's are gone by then), each made
    // here beforehand with room for the most tiles it could still win with:
    // so that what the search takes is bounded by what could change its
    // answer, and no table grows on a helper thread, whose heap would keep
    // what it let go of.
    size_t room = 3 * f.most_slots;
    std::vector<bool> recounted(f.classes.size(), false);
    const uint8_t *key = search.rule.has_key ? search.rule.key : NULL;
    for (;;) {
        long long best = best_counted(f);
        std::vector<size_t> group, group_tiles, group_slots;
        size_t taken = 0;
        for (size_t i : contenders) {
            if (recounted[i])
                continue;
            size_t tiles = most_winning_tiles(f, i, best);
            // With --tolerance a window that repeats one on some grid may
            // still bring keys on the others.
            size_t slots = std::max<size_t>(64, ((tiles + 1) * (size_t)f.grids * (f.coarse ? 8 : 4) + 2) / 3);
            slots = std::min(slots, room);
            if (!group.empty() && taken + slots > room)
                break;
            group.push_back(i);
            group_tiles.push_back(tiles);
            group_slots.push_back(slots);
            taken += slots;
        }
        if (group.empty()) {
            list_offsets();
            return true;
        }
        // The others keep their counts, not their keys.
        for (offset_class &c : f.classes) {
            c.blocks = 0;
            c.counting = false;
            std::vector<uint64_t>().swap(c.set.table);
        }
        for (size_t k = 0; k < group.size(); k++) {
            offset_class &c = f.classes[group[k]];
            c = offset_class();
            c.fixed = true;
            c.most_tiles = group_tiles[k];
            c.set.table.assign(group_slots[k], 0);
            recounted[group[k]] = true;
        }
        std::fill(f.column_hashes.begin(), f.column_hashes.end(), 0);
        std::fill(f.column_counts.begin(), f.column_counts.end(), 0);
        if (!rewind_sheet(s, key, error) || !run_pass(&f, &pool, s, error))
            return false;
        choose(f, out, &contenders);
    }
}
