// A streamed PNG's image data read without libpng: its IDAT chunks and their
// CRCs, the zlib stream inflated by ISA-L, the row filters undone, and the
// rows given as png_io's libpng transformations give them. It only goes
// where it can show that libpng would give the same rows: at anything else
// (a bad CRC, broken deflate data, a chunk out of place, a row short of
// data) it stops, and png_io hands the file to libpng from the row reached,
// so that libpng itself says what is wrong, where it would.
#ifndef TILECUT_PNG_INFLATE_H
#define TILECUT_PNG_INFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// How a row of the file's samples becomes the row libpng gives after
// png_set_strip_16, png_set_packing and (grey only) png_set_expand.
enum class png_sample_form {
    copy,         // 8-bit samples as they are
    strip_16,     // the high byte of each 16-bit sample
    unpack,       // palette indices under 8 bits, a byte each
    grey_scaled,  // grey under 8 bits, a byte each, scaled to 0..255
    grey_keyed,   // grey and alpha: 0 where the file's sample is its transparent grey
};

// What the reader needs from the header libpng read.
struct png_inflate_setup {
    int fd = -1;               // read with pread, so the FILE libpng reads is untouched
    long long data_at = 0;     // where the first IDAT chunk's data starts
    int width = 0, height = 0;
    int bit_depth = 8;
    int channels = 1;          // samples a pixel in the file
    png_sample_form form = png_sample_form::copy;
    unsigned transparent_grey = 0;  // for grey_keyed, within the bit depth
};

struct png_inflate;

// Starts reading, or NULL when the rows are too wide to be read this way or
// memory is short: libpng reads the file then, as it reads any other.
png_inflate *start_png_inflate(const png_inflate_setup &setup);

// What a reader started on rows of `row_bytes` bytes of samples holds: its
// state, the chunk data it reads, room for the rows it inflates and a row of
// zeros.
size_t png_inflate_bytes(size_t row_bytes);

// Gives the next rows, at most `count`, each at `rows + i * stride + offset`.
// Returns how many it gave; fewer than `count` means it stopped before the
// next and gives no more: what follows is libpng's to read.
int inflate_png_rows(png_inflate *reader, int count, uint8_t *rows, size_t stride, size_t offset);

void end_png_inflate(png_inflate *reader);

// Undoes filter `filter` (0 None .. 4 Paeth) on `length` bytes of `row` in
// place, `prior` being the row above as undone (zeros for the first row),
// `bpp` the bytes a pixel takes (at least 1). False for an unknown filter.
bool unfilter_png_row(int filter, uint8_t *row, const uint8_t *prior, size_t length, int bpp);

// Makes a row of the file's samples, undone of its filter, the row libpng
// would give, `width` pixels into `out`.
void form_png_samples(const png_inflate_setup &setup, const uint8_t *raw, uint8_t *out);

// The ISA-L this reader was built with, such as "ISA-L 2.30.0".
std::string png_inflate_library_version();

#endif
