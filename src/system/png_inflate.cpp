// The IDAT chunks are read with pread and each chunk's CRC is checked before any of its bytes reach
// the inflater, so a row given never rests on a chunk libpng would refuse; each piece of the stream is
// walked (deflate_walk) before ISA-L sees it, and ISA-L is given it only up to a block header zlib
// would refuse. A row is given only once ISA-L has inflated a byte past it (zlib decodes the symbol
// after a row before it returns it, and may fail there), the last one only once the stream has ended
// with its Adler-32 checked and with no byte too many. libpng asks for the next chunk before a row
// whenever zlib holds no input, even where what zlib holds would make the row: so the last IDAT's
// last byte is held back until ISA-L has made all it can without it, and no row whose first byte
// needs that byte is given. The filters are undone in the inflated stream itself, so the row above is
// always just before the row being undone.
//
// The chunks are read, checked and walked on a thread of the reader's own, a few pieces ahead of
// ISA-L: the walk costs about what inflating does, and on one thread the two took a third longer.
// ISA-L is given the same pieces as ever, each as the walk left it, so the rows are the same.
#include "png_inflate.h"

#include <isa-l.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <string.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "deflate_walk.h"
#include "signals.h"

namespace {

constexpr size_t input_room = 256 << 10;  // the chunk data held, in all
constexpr int slot_count = 2;             // the thread fills one while ISA-L takes the other
constexpr size_t slot_room = input_room / slot_count;

uint32_t big_endian_at(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
           bytes[3];
}

// Reads `length` bytes at `at` whole, or false.
bool read_at(int fd, uint8_t *into, size_t length, long long at)
{
    while (length > 0) {
        ssize_t got = pread(fd, into, length, (off_t)at);
        if (got <= 0)
            return false;
        into += got;
        length -= (size_t)got;
        at += got;
    }
    return true;
}

}  // namespace

// A piece of the stream as the reader's thread left it: `length` bytes at
// `at` in its slot, the first `given` of them cleared by the walk, `last`
// when they end the last IDAT.
struct input_piece {
    uint32_t at = 0, length = 0, given = 0;
    bool last = false;
};

// Pieces read, checked and walked, for ISA-L to take in turn.
struct input_slot {
    static constexpr int most_pieces = 8;
    std::vector<uint8_t> bytes;
    input_piece pieces[most_pieces];
    int count = 0;
    bool ends = false;  // nothing follows these pieces that ISA-L may be given
};

struct png_inflate {
    png_inflate_setup setup;
    size_t row_bytes = 0;      // a row's samples, without its filter byte
    int bpp = 1;
    long long idat_bound = 0;  // libpng takes every IDAT up to this long
    int rows_given = 0;
    bool stopped = false, ended = false, started = false;
    bool output_was_full = false;  // ISA-L may hold more for the room it lacked
    // The inflated stream from the row above (undone) on; `row_at` is where
    // the next row's filter byte is, `output_end` where inflating goes on.
    std::vector<uint8_t> output;
    size_t row_at = 0, output_end = 0;
    std::vector<uint8_t> zeros;  // the row above the first
    long long output_before = 0;  // the stream's bytes inflated before `output`
    uint32_t withheld = 0;        // the last IDAT's last byte, not yet given to ISA-L
    bool refused_after = false;   // the input ends where zlib would refuse the stream
    int row_limit = INT_MAX;      // rows libpng gives before it asks past the last IDAT
    inflate_state state;
    // The slot ISA-L takes its pieces from, and the next piece there.
    input_slot *taking = nullptr;
    int next_piece = 0;

    // The reader's thread's alone once started: where the chunks are read.
    long long next_header_at = 0;
    long long unread_at = 0;     // of a chunk too long for a slot, read in pieces
    uint32_t unread = 0;
    bool unread_is_last = false;  // that chunk is the last IDAT
    deflate_walk walk;

    // Shared, under `lock`: slots filled go round in order.
    input_slot slots[slot_count];
    std::mutex lock;
    std::condition_variable changed;
    long long filled = 0, taken = 0;  // slots filled by the thread, let go of by ISA-L
    bool closing = false;
    std::atomic<bool> waiting{false};  // ISA-L waits for a slot: hand on what there is
    std::thread reader;
};

namespace {

// Whether a non-empty IDAT follows the chunk before `at`, past empty ones
// with right CRCs: where libpng, asking for the next chunk, gets one.
bool idat_follows(const png_inflate *reader, long long at)
{
    for (;;) {
        uint8_t header[12];
        if (!read_at(reader->setup.fd, header, 8, at) || memcmp(header + 4, "IDAT", 4) != 0)
            return false;
        uint32_t length = big_endian_at(header);
        if (length > 0)
            return length <= reader->idat_bound;
        if (!read_at(reader->setup.fd, header + 8, 4, at + 8) ||
            crc32_gzip_refl(0, header + 4, 4) != big_endian_at(header + 8))
            return false;
        at += 12;
    }
}

// The rows whose first byte ISA-L has made: libpng gives no other before
// it asks past the last IDAT.
void limit_rows_to_made(png_inflate *reader)
{
    long long made = reader->output_before + (long long)reader->output_end;
    long long row = (long long)reader->row_bytes + 1;
    long long rows = (made + row - 1) / row;
    reader->row_limit = rows < reader->setup.height ? (int)rows : reader->setup.height;
}

// Gives ISA-L the piece: up to where zlib would refuse the stream, and
// without the last IDAT's last byte.
void give_input(png_inflate *reader, const input_slot &slot, const input_piece &piece)
{
    inflate_state &state = reader->state;
    uint32_t given = piece.given;
    if (given < piece.length) {
        reader->refused_after = true;
    } else if (piece.last) {
        given = piece.length - 1;
        reader->withheld = 1;
    }
    state.next_in = const_cast<uint8_t *>(slot.bytes.data()) + piece.at;
    state.avail_in = given;
    // ISA-L has made all it can of what came before.
    if (given == 0 && reader->withheld > 0) {
        limit_rows_to_made(reader);
        state.avail_in = reader->withheld;
        reader->withheld = 0;
    }
}

enum class piece_read { read, no_room, none };

// Reads the next piece of IDAT data whose chunk's CRC is right into `slot`
// after its `used` bytes: the next non-empty chunk's data, or its next
// piece. `no_room` leaves the chunks as they were; `none` is anything else
// but an IDAT with a right CRC, or a failure to read.
piece_read read_piece(png_inflate *reader, input_slot *slot, size_t used, input_piece *piece)
{
    int fd = reader->setup.fd;
    size_t room = slot_room - used;
    uint8_t *into = slot->bytes.data() + used;
    piece->at = (uint32_t)used;
    if (reader->unread > 0) {
        uint32_t now = reader->unread < slot_room ? reader->unread : (uint32_t)slot_room;
        if (now > room)
            return piece_read::no_room;
        if (!read_at(fd, into, now, reader->unread_at))
            return piece_read::none;
        reader->unread -= now;
        reader->unread_at += now;
        piece->length = now;
        piece->last = reader->unread == 0 && reader->unread_is_last;
        return piece_read::read;
    }
    for (;;) {
        uint8_t header[8];
        if (!read_at(fd, header, 8, reader->next_header_at))
            return piece_read::none;
        uint32_t length = big_endian_at(header);
        if (length > reader->idat_bound || memcmp(header + 4, "IDAT", 4) != 0)
            return piece_read::none;
        // A chunk too long to hold is checked in the whole of a slot.
        if ((length <= slot_room ? length : slot_room) > room)
            return piece_read::no_room;
        long long data_at = reader->next_header_at + 8;
        reader->next_header_at = data_at + length + 4;
        uint32_t crc = crc32_gzip_refl(0, header + 4, 4);
        uint8_t stored[4];
        if (length <= slot_room) {
            if (!read_at(fd, into, length + 4, data_at))
                return piece_read::none;
            crc = crc32_gzip_refl(crc, into, length);
            if (crc != big_endian_at(into + length))
                return piece_read::none;
            if (length == 0)
                continue;
            piece->length = length;
            piece->last = !idat_follows(reader, reader->next_header_at);
            return piece_read::read;
        }
        // Too long to hold: its CRC first, then its bytes again in pieces.
        for (uint32_t done = 0; done < length;) {
            uint32_t now = length - done < slot_room ? length - done : (uint32_t)slot_room;
            if (!read_at(fd, into, now, data_at + done))
                return piece_read::none;
            crc = crc32_gzip_refl(crc, into, now);
            done += now;
        }
        if (!read_at(fd, stored, 4, data_at + length) || crc != big_endian_at(stored))
            return piece_read::none;
        reader->unread_at = data_at;
        reader->unread = length;
        reader->unread_is_last = !idat_follows(reader, reader->next_header_at);
        return read_piece(reader, slot, used, piece);
    }
}

// Fills `slot` with pieces, each walked: until it is full, the stream
// stops there, or ISA-L waits for it.
void fill_slot(png_inflate *reader, input_slot *slot)
{
    slot->count = 0;
    slot->ends = false;
    size_t used = 0;
    while (slot->count < input_slot::most_pieces) {
        input_piece piece;
        piece_read read = read_piece(reader, slot, used, &piece);
        if (read == piece_read::no_room)
            return;
        if (read == piece_read::none) {
            slot->ends = true;
            return;
        }
        piece.given = (uint32_t)walk_deflate(&reader->walk, slot->bytes.data() + used, piece.length);
        slot->pieces[slot->count++] = piece;
        used += piece.length;
        if (piece.given < piece.length) {
            slot->ends = true;  // the walk gives nothing after
            return;
        }
        if (reader->waiting.load(std::memory_order_relaxed))
            return;
    }
}

// The reader's thread: fills the slots in turn, a slot only once ISA-L has
// let go of it, until the stream stops or the reader ends.
void read_ahead(png_inflate *reader)
{
    for (long long n = 0;; n++) {
        {
            std::unique_lock<std::mutex> locked(reader->lock);
            reader->changed.wait(locked, [reader, n] {
                return reader->closing || n - reader->taken < slot_count;
            });
            if (reader->closing)
                return;
        }
        input_slot *slot = &reader->slots[n % slot_count];
        fill_slot(reader, slot);
        std::lock_guard<std::mutex> locked(reader->lock);
        reader->filled = n + 1;
        reader->changed.notify_all();
        if (slot->ends)
            return;
    }
}

// Whether ISA-L has been given the next piece, with bytes to take. False
// where there is none: libpng reads on from there.
bool next_input(png_inflate *reader)
{
    for (;;) {
        input_slot *slot = reader->taking;
        if (slot != nullptr && reader->next_piece < slot->count) {
            give_input(reader, *slot, slot->pieces[reader->next_piece++]);
            return reader->state.avail_in > 0;
        }
        if (slot != nullptr && slot->ends)
            return false;
        std::unique_lock<std::mutex> locked(reader->lock);
        if (slot != nullptr) {
            reader->taken++;
            reader->changed.notify_all();
        }
        reader->waiting.store(true, std::memory_order_relaxed);
        reader->changed.wait(locked, [reader] { return reader->filled > reader->taken; });
        reader->waiting.store(false, std::memory_order_relaxed);
        reader->taking = &reader->slots[reader->taken % slot_count];
        reader->next_piece = 0;
    }
}

// A zlib header that zlib and ISA-L read alike: deflate with the full
// window (zlib keeps a smaller one to the letter, ISA-L does not), no
// preset dictionary.
bool plain_zlib_header(const uint8_t *bytes)
{
    return bytes[0] == 0x78 && ((bytes[0] << 8) | bytes[1]) % 31 == 0 && (bytes[1] & 0x20) == 0;
}

// Inflates more of the stream after what `output` holds, or stops.
void inflate_more(png_inflate *reader)
{
    if (reader->ended) {
        reader->stopped = true;
        return;
    }
    std::vector<uint8_t> &output = reader->output;
    // Keep the row above; what is before it is done with.
    size_t keep = reader->rows_given > 0 ? reader->row_at - reader->row_bytes : reader->row_at;
    if (keep > 0 && output.size() - reader->output_end < output.size() / 4) {
        memmove(output.data(), output.data() + keep, reader->output_end - keep);
        reader->output_before += (long long)keep;
        reader->row_at -= keep;
        reader->output_end -= keep;
    }
    inflate_state &state = reader->state;
    // ISA-L holds no input and had room for all it could make of it.
    if (state.avail_in == 0 && !reader->output_was_full) {
        if (reader->withheld > 0) {
            limit_rows_to_made(reader);
            state.avail_in = reader->withheld;
            reader->withheld = 0;
        } else if (reader->refused_after || !next_input(reader)) {
            reader->stopped = true;
            return;
        }
    }
    if (!reader->started) {
        if (state.avail_in < 2 || !plain_zlib_header(state.next_in)) {
            reader->stopped = true;
            return;
        }
        reader->started = true;
    }
    uint8_t *out = output.data() + reader->output_end;
    state.next_out = out;
    state.avail_out = (uint32_t)(output.size() - reader->output_end);
    uint32_t in_before = state.avail_in;
    int result = isal_inflate(&state);
    size_t made = (size_t)(state.next_out - out);
    reader->output_end += made;
    reader->output_was_full = state.avail_out == 0;
    if (result != ISAL_DECOMP_OK) {
        reader->stopped = true;
        return;
    }
    if (state.block_state == ISAL_BLOCK_FINISH)
        reader->ended = true;
    else if (made == 0 && in_before > 0 && state.avail_in == in_before)
        reader->stopped = true;  // no way on: leave it to libpng
    // ISA-L checks each distance against total_out, a 32-bit count: held
    // well past the window, it never wraps on a picture over 4 GB.
    if (state.total_out > (1u << 30))
        state.total_out = 1u << 30;
}

// Whether the next row is there to be given: a byte past it, or, for the
// last row, the stream ended just after it.
bool row_ready(const png_inflate *reader)
{
    size_t have = reader->output_end - reader->row_at, need = reader->row_bytes + 1;
    if (reader->rows_given < reader->setup.height - 1)
        return have > need;
    return reader->ended && have == need;
}

void stop_or_wait(png_inflate *reader)
{
    size_t have = reader->output_end - reader->row_at, need = reader->row_bytes + 1;
    // The stream went past the picture's data, or ended short of it.
    if (reader->ended || (reader->rows_given == reader->setup.height - 1 && have > need))
        reader->stopped = true;
    else
        inflate_more(reader);
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    int pa = b > c ? b - c : c - b;
    int pb = a > c ? a - c : c - a;
    int pc = a + b - 2 * c;
    pc = pc < 0 ? -pc : pc;
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// Sub or Average, whose every byte waits on the one a pixel to its left:
// with the pixel's size known, the bytes to the left stay in registers (and
// Sub's go four at a time), instead of each going through memory.
template <int FILTER, int BPP>
void unfilter_pixels(uint8_t *row, const uint8_t *prior, size_t length)
{
    uint8_t left[BPP] = {0};
    size_t end = length / BPP * BPP;
    for (size_t i = 0; i < end; i += BPP) {
        for (int k = 0; k < BPP; k++) {
            uint8_t above = prior[i + k];
            uint8_t predicted = FILTER == 1 ? left[k] : (uint8_t)((left[k] + above) >> 1);
            left[k] = (uint8_t)(row[i + k] + predicted);
            row[i + k] = left[k];
        }
    }
    for (size_t i = end; i < length; i++) {
        uint8_t a = i >= BPP ? row[i - BPP] : 0;
        uint8_t predicted = FILTER == 1 ? a : (uint8_t)((a + prior[i]) >> 1);
        row[i] = (uint8_t)(row[i] + predicted);
    }
}

// Paeth byte by byte: on a sheet's flat areas its branches are foreseen,
// which makes this faster there than any form without them (such as
// libpng's SSE2 one, or the one above).
void paeth_bytes(uint8_t *row, const uint8_t *prior, size_t length, size_t step)
{
    size_t first = step < length ? step : length;
    for (size_t i = 0; i < first; i++)
        row[i] = (uint8_t)(row[i] + prior[i]);
    for (size_t i = step; i < length; i++)
        row[i] = (uint8_t)(row[i] + paeth(row[i - step], prior[i], prior[i - step]));
}

template <int FILTER>
void unfilter_by_pixel(uint8_t *row, const uint8_t *prior, size_t length, int bpp)
{
    switch (bpp) {
    case 1: unfilter_pixels<FILTER, 1>(row, prior, length); break;
    case 2: unfilter_pixels<FILTER, 2>(row, prior, length); break;
    case 3: unfilter_pixels<FILTER, 3>(row, prior, length); break;
    case 4: unfilter_pixels<FILTER, 4>(row, prior, length); break;
    case 5: unfilter_pixels<FILTER, 5>(row, prior, length); break;
    case 6: unfilter_pixels<FILTER, 6>(row, prior, length); break;
    case 7: unfilter_pixels<FILTER, 7>(row, prior, length); break;
    default: unfilter_pixels<FILTER, 8>(row, prior, length); break;
    }
}

}  // namespace

bool unfilter_png_row(int filter, uint8_t *row, const uint8_t *prior, size_t length, int bpp)
{
    if (filter == 0)
        return true;
    if (filter == 2) {
        for (size_t i = 0; i < length; i++)
            row[i] = (uint8_t)(row[i] + prior[i]);
        return true;
    }
    if (filter == 1)
        unfilter_by_pixel<1>(row, prior, length, bpp);
    else if (filter == 3)
        unfilter_by_pixel<3>(row, prior, length, bpp);
    else if (filter == 4)
        paeth_bytes(row, prior, length, (size_t)bpp);
    else
        return false;
    return true;
}

void form_png_samples(const png_inflate_setup &setup, const uint8_t *raw, uint8_t *out)
{
    size_t width = (size_t)setup.width, samples = width * (size_t)setup.channels;
    int depth = setup.bit_depth;
    unsigned mask = (1u << (depth < 8 ? depth : 8)) - 1;
    // Sample x of a row packed under 8 bits, the leftmost in the high bits.
    auto packed = [raw, depth, mask](size_t x) {
        size_t bit = x * (size_t)depth;
        return (unsigned)(raw[bit / 8] >> (8 - depth - (int)(bit % 8))) & mask;
    };
    unsigned scale = depth < 8 ? 255 / mask : 1;
    switch (setup.form) {
    case png_sample_form::copy:
        memcpy(out, raw, samples);
        break;
    case png_sample_form::strip_16:
        for (size_t i = 0; i < samples; i++)
            out[i] = raw[2 * i];
        break;
    case png_sample_form::unpack:
        for (size_t x = 0; x < width; x++)
            out[x] = (uint8_t)packed(x);
        break;
    case png_sample_form::grey_scaled:
        for (size_t x = 0; x < width; x++)
            out[x] = (uint8_t)(packed(x) * scale);
        break;
    case png_sample_form::grey_keyed:
        for (size_t x = 0; x < width; x++) {
            unsigned value, grey;
            if (depth == 16) {
                value = (unsigned)raw[2 * x] << 8 | raw[2 * x + 1];
                grey = raw[2 * x];
            } else if (depth == 8) {
                value = grey = raw[x];
            } else {
                value = packed(x);
                grey = value * scale;
            }
            out[2 * x] = (uint8_t)grey;
            out[2 * x + 1] = value == setup.transparent_grey ? 0 : 255;
        }
        break;
    }
}

namespace {

// The room rows are inflated into: three rows with their filter bytes and
// 64 KiB more, and never less than the chunk data read at once.
size_t output_room(size_t row_bytes)
{
    size_t room = 3 * (row_bytes + 1) + 65536;
    return room > input_room ? room : input_room;
}

}  // namespace

png_inflate *start_png_inflate(const png_inflate_setup &setup)
{
    unsigned long long bits = (unsigned long long)setup.width * setup.channels * setup.bit_depth;
    unsigned long long row_bytes = (bits + 7) / 8;
    // ISA-L counts its output room in 32 bits.
    if (setup.width <= 0 || setup.height <= 0 || row_bytes > (1u << 28))
        return NULL;
    png_inflate *reader = new (std::nothrow) png_inflate;
    if (reader == NULL)
        return NULL;
    try {
        reader->setup = setup;
        reader->row_bytes = (size_t)row_bytes;
        int bpp = setup.channels * setup.bit_depth / 8;
        reader->bpp = bpp < 1 ? 1 : bpp;
        // libpng's own bound on an IDAT's length (png_check_chunk_length),
        // or less where it takes more: its channels may be those after the
        // transformations.
        unsigned long long factor =
            (unsigned long long)setup.width * setup.channels * (setup.bit_depth > 8 ? 2 : 1) + 1;
        unsigned long long bound = 0x7fffffffULL;
        if ((unsigned long long)setup.height <= 0xffffffffULL / factor) {
            bound = setup.height * factor;
            bound += 6 + 5 * (bound / (factor > 32566 ? 32566 : factor) + 1);
        }
        reader->idat_bound = bound < 0x7fffffffULL ? (long long)bound : 0x7fffffffLL;
        for (input_slot &slot : reader->slots)
            slot.bytes.resize(slot_room + 4);
        reader->output.resize(output_room(reader->row_bytes));
        reader->zeros.assign(reader->row_bytes, 0);
    } catch (const std::bad_alloc &) {
        delete reader;
        return NULL;
    }
    reader->next_header_at = setup.data_at - 8;
    start_deflate_walk(&reader->walk, 2);  // past the zlib header
    isal_inflate_init(&reader->state);
    reader->state.crc_flag = ISAL_ZLIB;
    sigset_t before;
    block_outside_signals(&before);
    try {
        reader->reader = std::thread(read_ahead, reader);
    } catch (const std::system_error &) {
        // No more threads allowed: libpng reads the file.
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        delete reader;
        return NULL;
    }
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    return reader;
}

int inflate_png_rows(png_inflate *reader, int count, uint8_t *rows, size_t stride, size_t offset)
{
    int given = 0;
    while (given < count && !reader->stopped && reader->rows_given < reader->setup.height) {
        if (reader->rows_given >= reader->row_limit) {
            reader->stopped = true;  // libpng asks past the last IDAT first
            break;
        }
        if (!row_ready(reader)) {
            stop_or_wait(reader);
            continue;
        }
        uint8_t *row = reader->output.data() + reader->row_at;
        const uint8_t *prior = reader->rows_given > 0 ? row + 1 - (reader->row_bytes + 1)
                                                      : reader->zeros.data();
        if (!unfilter_png_row(row[0], row + 1, prior, reader->row_bytes, reader->bpp)) {
            reader->stopped = true;  // libpng names the bad filter
            break;
        }
        form_png_samples(reader->setup, row + 1, rows + (size_t)given * stride + offset);
        reader->row_at += reader->row_bytes + 1;
        reader->rows_given++;
        given++;
    }
    return given;
}

size_t png_inflate_bytes(size_t row_bytes)
{
    return sizeof(png_inflate) + slot_count * (slot_room + 4) +
           output_room(row_bytes) + row_bytes;
}

void end_png_inflate(png_inflate *reader)
{
    if (reader == NULL)
        return;
    {
        std::lock_guard<std::mutex> locked(reader->lock);
        reader->closing = true;
        reader->changed.notify_all();
    }
    if (reader->reader.joinable())
        reader->reader.join();
    delete reader;
}

std::string png_inflate_library_version()
{
    return "ISA-L " + std::to_string(ISAL_MAJOR_VERSION) + "." +
           std::to_string(ISAL_MINOR_VERSION) + "." + std::to_string(ISAL_PATCH_VERSION);
}
