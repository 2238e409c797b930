// setjmp is armed in each function that makes the libpng calls, with plain variables only. A
// stream's transformations are chosen so that its rows are those SDL_image would give. A stream's rows come
// from png_inflate until it stops; libpng then reads the file anew (its header the same), skips
// the rows given and goes on.
#include "png_io.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "output_file.h"
#include "png_inflate.h"
#include "regular_file.h"
#include "tile_encoder.h"

namespace {

// Keeps to plain variables: a longjmp from libpng must not cross objects
// with destructors, and setjmp is armed in the frame of the calls it guards.
// The sink's state, as libpng passes it to the callbacks below.
struct sink_state {
    const png_sink *sink;
    bool write_failed;
};

void write_to_sink(png_structp png, png_bytep data, size_t length)
{
    sink_state *state = (sink_state *)png_get_io_ptr(png);
    if (!state->sink->write(state->sink->to, data, length)) {
        state->write_failed = true;
        png_error(png, "Write Error");
    }
}

void flush_nothing(png_structp)
{
}

png_voidp take_from_pool(png_structp png, png_alloc_size_t size)
{
    const png_sink *sink = (const png_sink *)png_get_mem_ptr(png);
    return sink->take(sink->pool, size);
}

void give_back_to_pool(png_structp png, png_voidp block)
{
    const png_sink *sink = (const png_sink *)png_get_mem_ptr(png);
    sink->give_back(sink->pool, block);
}

// Where a PNG goes on disk: libpng's own writer, but keeping the system's
// reason when a write fails (a full disk, a file size limit), which libpng
// drops for "Write Error".
struct file_sink {
    FILE *file;
    int error;  // errno of the write that failed, or 0
};

bool write_to_file(void *to, const uint8_t *bytes, size_t size)
{
    file_sink *sink = (file_sink *)to;
    if (fwrite(bytes, 1, size, sink->file) == size)
        return true;
    sink->error = errno;
    return false;
}

}  // namespace

png_write_error encode_png(const png_sink &sink, const uint8_t *const *rows, int width,
                           int height, png_colour colour, const tile_palette *palette)
{
    png_structp png = sink.take == NULL
                          ? png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL)
                          : png_create_write_struct_2(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL,
                                                      const_cast<png_sink *>(&sink),
                                                      take_from_pool, give_back_to_pool);
    if (png == NULL)
        return png_write_error::png_struct;
    png_infop info = png_create_info_struct(png);
    if (info == NULL) {
        png_destroy_write_struct(&png, NULL);
        return png_write_error::png_info;
    }
    // In this frame, so that what a failed write leaves in it outlives the jump.
    sink_state state = {&sink, false};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return state.write_failed ? png_write_error::write : png_write_error::libpng;
    }
    png_set_write_fn(png, &state, write_to_sink, flush_nothing);
    int type = palette != nullptr        ? PNG_COLOR_TYPE_PALETTE
               : colour == png_colour::rgba ? PNG_COLOR_TYPE_RGB_ALPHA
                                            : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, width, height, palette != nullptr ? palette->bit_depth : 8, type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette != nullptr) {
        png_set_PLTE(png, info, (png_const_colorp)palette->entries.data(),
                     (int)(palette->entries.size() / 3));
        if (!palette->alphas.empty())
            png_set_tRNS(png, info, palette->alphas.data(), (int)palette->alphas.size(), NULL);
    }
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows));
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    return png_write_error::none;
}

const char *png_write_reason(png_write_error error)
{
    switch (error) {
    case png_write_error::png_struct:
    case png_write_error::png_info:
        return "libpng could not be set up";
    case png_write_error::libpng:
        return "libpng failed while writing it";
    case png_write_error::kept:
        return "it is the picture being cut";
    default:
        return strerror(errno);
    }
}

png_write_error write_png_file(const char *file_name, const uint8_t *const *rows, int width,
                               int height, png_colour colour, struct stat *written,
                               const tile_palette *palette)
{
    output_file out;
    if (!open_output(file_name, &out))
        return png_write_error::open;
    file_sink file = {out.file, 0};
    png_sink sink = {write_to_file, &file, NULL, NULL, NULL};
    png_write_error error = encode_png(sink, rows, width, height, colour, palette);
    if (error != png_write_error::none) {
        abandon_output(&out);
        errno = file.error;
        return error;
    }
    if (!finish_output(&out, file_name, written))
        return png_write_error::finish;
    return png_write_error::none;
}

const char *png_library_version()
{
    return png_get_libpng_ver(NULL);
}

namespace {

// How a row of libpng's samples (after stripping 16-bit samples to their
// high byte and unpacking small ones to a byte each) becomes RGBA.
enum conversion_kind {
    from_index,       // an index into `palette`
    from_grey,        // grey, opaque
    from_grey_keyed,  // grey and its transparent grey as alpha 0 or 255: see choose_conversion
    from_grey_alpha,  // grey and alpha
    from_rgb,         // RGB, opaque
    from_rgb_keyed,   // RGB, the file's transparent colour (`keyed`) as alpha 0
    from_rgba,
};

int channels_of(int conversion)
{
    switch (conversion) {
    case from_index:
    case from_grey:
        return 1;
    case from_grey_keyed:
    case from_grey_alpha:
        return 2;
    case from_rgb:
    case from_rgb_keyed:
        return 3;
    default:
        return 4;
    }
}

// libpng's errors end up here: the reason is kept for the caller and the
// jump goes back to the setjmp of the call that is running.
void stream_error(png_structp png, png_const_charp message)
{
    png_stream *stream = (png_stream *)png_get_error_ptr(png);
    snprintf(stream->reason, sizeof stream->reason, "%s", message);
    png_longjmp(png, 1);
}

void stream_warning(png_structp, png_const_charp)
{
}

// A short read is an error at once: SDL_image would go on with stale bytes.
void stream_read(png_structp png, png_bytep data, size_t length)
{
    png_stream *stream = (png_stream *)png_get_io_ptr(png);
    if (fread(data, 1, length, stream->file) == length)
        return;
    if (ferror(stream->file))
        png_error(png, strerror(errno));
    png_error(png, "the file ends early");
}

// libpng's transformations of choose_conversion, set again when libpng
// reads a file anew.
void set_transformations(png_structp png, png_infop info)
{
    png_set_strip_16(png);
    png_set_packing(png);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY)
        png_set_expand(png);  // scales small greys, and a transparent grey becomes alpha
}

// Chooses libpng's transformations and the conversion to RGBA so that the
// rows come out as the whole-picture path reads the file: SDL_image 1.2's
// surface, its colour key as alpha 0. SDL_image keeps the high byte of 16-bit
// samples, unpacks small ones and scales grey to 0..255. A palette's alpha is
// its tRNS entry either way (kept as a palette with one transparent entry as
// the key, or made RGBA). Grey with a transparent grey comes out of
// SDL_image as grey and alpha in a 16-bit pixel whose masks take red from
// the grey, green from the alpha and no blue, with key 0: (grey, alpha, 0),
// transparent only where both are 0. RGB's key is the low byte of each
// channel of its tRNS colour, compared with the pixel's high bytes.
void choose_conversion(png_structp png, png_infop info, const uint8_t *key, png_stream *stream)
{
    int colour_type = png_get_color_type(png, info);
    set_transformations(png, info);
    bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_bytep trans = NULL;
    int trans_count = 0;
    png_color_16p trans_colour = NULL;
    if (has_trns)
        png_get_tRNS(png, info, &trans, &trans_count, &trans_colour);

    switch (colour_type) {
    case PNG_COLOR_TYPE_PALETTE: {
        // SDL_image keeps the palette when no entry is translucent and at
        // most one is transparent.
        bool kept = true;
        int transparent = 0;
        for (int i = 0; i < trans_count && kept; i++) {
            if (trans[i] == 0)
                kept = ++transparent <= 1;
            else if (trans[i] != 255)
                kept = false;
        }
        png_colorp entries = NULL;
        int entry_count = 0;
        png_get_PLTE(png, info, &entries, &entry_count);
        // Indices past the palette read as black: transparent where the
        // palette is kept (its unused entries), opaque where libpng expands it.
        memset(stream->palette, 0, sizeof stream->palette);
        for (int i = 0; i < 256; i++)
            stream->palette[i][3] = kept && i >= entry_count ? 0 : 255;
        for (int i = 0; i < entry_count && i < 256; i++) {
            stream->palette[i][0] = entries[i].red;
            stream->palette[i][1] = entries[i].green;
            stream->palette[i][2] = entries[i].blue;
            if (i < trans_count)
                stream->palette[i][3] = trans[i];
            if (kept && key != NULL && entries[i].red == key[0] && entries[i].green == key[1] &&
                entries[i].blue == key[2])
                stream->palette_has_key = true;
        }
        stream->indexed = kept;
        stream->conversion = from_index;
        stream->palette_entries = entry_count < 256 ? entry_count : 256;
        stream->palette_alphas = trans_count;
        break;
    }
    case PNG_COLOR_TYPE_GRAY:
        stream->indexed = !has_trns;
        // Read through a palette of all 256 greys.
        stream->palette_has_key = !has_trns && key != NULL && key[0] == key[1] && key[1] == key[2];
        stream->conversion = has_trns ? from_grey_keyed : from_grey;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        stream->conversion = from_grey_alpha;
        break;
    case PNG_COLOR_TYPE_RGB:
        stream->conversion = has_trns ? from_rgb_keyed : from_rgb;
        if (has_trns) {
            stream->keyed[0] = (uint8_t)trans_colour->red;
            stream->keyed[1] = (uint8_t)trans_colour->green;
            stream->keyed[2] = (uint8_t)trans_colour->blue;
        }
        break;
    default:
        stream->conversion = from_rgba;
        break;
    }
}

// Makes the stream's libpng structures, which it then holds, or false.
bool make_read_structs(png_stream *stream)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, stream, stream_error,
                                             stream_warning);
    stream->png = png;
    stream->info = png == NULL ? NULL : png_create_info_struct(png);
    if (stream->info != NULL)
        return true;
    snprintf(stream->reason, sizeof stream->reason, "out of memory");
    return false;
}

// Keeps to plain variables: see encode.
png_open_result open_stream(const uint8_t *key, png_stream *stream)
{
    unsigned char signature[8];
    if (fread(signature, 1, 8, stream->file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        snprintf(stream->reason, sizeof stream->reason, "not a PNG file");
        return png_open_result::not_png;
    }
    if (!make_read_structs(stream))
        return png_open_result::failed;
    png_structp png = (png_structp)stream->png;
    png_infop info = (png_infop)stream->info;
    if (setjmp(png_jmpbuf(png)))
        return png_open_result::failed;
    png_set_read_fn(png, stream, stream_read);
    png_set_sig_bytes(png, 8);
    // libpng's default refuses pictures over a million pixels wide or high;
    // the caller's memory limit is the real bound.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    stream->width = (int)png_get_image_width(png, info);
    stream->height = (int)png_get_image_height(png, info);
    stream->row_bytes = png_get_rowbytes(png, info);
    stream->has_alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0 ||
                        png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // The palette is read for an interlaced file too, which is read whole.
    choose_conversion(png, info, key, stream);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        return png_open_result::interlaced;
    return png_open_result::ok;
}

// Widens a row of `channels` samples a pixel to RGBA in place: the samples
// sit at the end of the row, so every pixel is read before it is written over.
void widen_row(const png_stream *stream, uint8_t *row, int channels)
{
    size_t width = (size_t)stream->width;
    const uint8_t *in = row + width * (4 - channels);
    uint8_t *out = row;
    switch (stream->conversion) {
    case from_index:
        for (size_t x = 0; x < width; x++, out += 4)
            memcpy(out, stream->palette[in[x]], 4);
        break;
    case from_grey:
        for (size_t x = 0; x < width; x++, out += 4)
            out[0] = out[1] = out[2] = in[x], out[3] = 255;
        break;
    case from_grey_keyed:
        for (size_t x = 0; x < width; x++, in += 2, out += 4) {
            uint8_t grey = in[0], alpha = in[1];
            out[0] = grey, out[1] = alpha, out[2] = 0, out[3] = grey == 0 && alpha == 0 ? 0 : 255;
        }
        break;
    case from_grey_alpha:
        for (size_t x = 0; x < width; x++, in += 2, out += 4) {
            uint8_t grey = in[0], alpha = in[1];
            out[0] = out[1] = out[2] = grey, out[3] = alpha;
        }
        break;
    case from_rgb:
        for (size_t x = 0; x < width; x++, in += 3, out += 4) {
            uint8_t red = in[0], green = in[1], blue = in[2];
            out[0] = red, out[1] = green, out[2] = blue, out[3] = 255;
        }
        break;
    case from_rgb_keyed: {
        const uint8_t *keyed = stream->keyed;
        for (size_t x = 0; x < width; x++, in += 3, out += 4) {
            uint8_t red = in[0], green = in[1], blue = in[2];
            bool is_key = red == keyed[0] && green == keyed[1] && blue == keyed[2];
            out[0] = red, out[1] = green, out[2] = blue, out[3] = is_key ? 0 : 255;
        }
        break;
    }
    }
}

// Keeps to plain variables: see encode.
bool read_rows(png_stream *stream, int count, uint8_t *rows, size_t stride)
{
    png_structp png = (png_structp)stream->png;
    if (setjmp(png_jmpbuf(png)))
        return false;
    // libpng allocates its row buffer on the first read, once the caller
    // has accepted the size.
    if (!stream->started) {
        png_start_read_image(png);
        stream->started = true;
    }
    // Each row at the end of its room, so that widening it can go forward.
    size_t offset = (size_t)stream->width * (4 - channels_of(stream->conversion));
    for (int i = 0; i < count; i++) {
        png_read_row(png, rows + (size_t)i * stride + offset, NULL);
        stream->rows_read++;
    }
    return true;
}

// Starts reading the image data without libpng's inflate, where the form
// of its rows is one png_inflate makes as libpng's transformations do.
void start_fast_rows(png_stream *stream)
{
    const char *reader = getenv("TILECUT_PNG_READER");
    if (reader != NULL && strcmp(reader, "libpng") == 0)
        return;
    png_structp png = (png_structp)stream->png;
    png_infop info = (png_infop)stream->info;
    png_inflate_setup setup;
    setup.fd = fileno(stream->file);
    // png_read_info stops just after the first IDAT chunk's type.
    setup.data_at = ftell(stream->file);
    setup.width = stream->width;
    setup.height = stream->height;
    setup.bit_depth = png_get_bit_depth(png, info);
    setup.channels = png_get_channels(png, info);
    bool small = setup.bit_depth < 8;
    switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_PALETTE:
        setup.form = small ? png_sample_form::unpack : png_sample_form::copy;
        break;
    case PNG_COLOR_TYPE_GRAY:
        if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
            png_color_16p trans_colour = NULL;
            png_get_tRNS(png, info, NULL, NULL, &trans_colour);
            // A transparent grey out of the depth's range is left to libpng.
            if (trans_colour == NULL || trans_colour->gray >= 1u << setup.bit_depth)
                return;
            setup.form = png_sample_form::grey_keyed;
            setup.transparent_grey = trans_colour->gray;
            break;
        }
        setup.form = small ? png_sample_form::grey_scaled
                           : setup.bit_depth == 16 ? png_sample_form::strip_16
                                                   : png_sample_form::copy;
        break;
    default:
        setup.form = setup.bit_depth == 16 ? png_sample_form::strip_16 : png_sample_form::copy;
        break;
    }
    if (setup.data_at >= 8)
        stream->fast = start_png_inflate(setup);
}

// Reads the file anew through libpng up to the row png_inflate stopped
// before, so that libpng reads on from there as if it had read it all.
// `scratch` takes the rows read again. Keeps to plain variables: see encode.
bool libpng_from_row_reached(png_stream *stream, uint8_t *scratch)
{
    png_structp png = (png_structp)stream->png;
    png_infop info = (png_infop)stream->info;
    // The header read anew must be the one the rows were laid out for: a
    // file rewritten since would have its rows read past their room.
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour_type = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour_type, &interlace, NULL, NULL);
    bool had_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_destroy_read_struct(&png, &info, NULL);
    stream->png = stream->info = NULL;
    if (fseek(stream->file, 8, SEEK_SET) != 0) {
        snprintf(stream->reason, sizeof stream->reason, "%s", strerror(errno));
        return false;
    }
    if (!make_read_structs(stream))
        return false;
    png = (png_structp)stream->png;
    info = (png_infop)stream->info;
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_read_fn(png, stream, stream_read);
    png_set_sig_bytes(png, 8);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_uint_32 width_now = 0, height_now = 0;
    int depth_now = 0, colour_type_now = 0, interlace_now = 0;
    png_get_IHDR(png, info, &width_now, &height_now, &depth_now, &colour_type_now,
                 &interlace_now, NULL, NULL);
    if (width_now != width || height_now != height || depth_now != depth ||
        colour_type_now != colour_type || interlace_now != interlace ||
        (png_get_valid(png, info, PNG_INFO_tRNS) != 0) != had_trns) {
        snprintf(stream->reason, sizeof stream->reason, "changed since the run began");
        return false;
    }
    set_transformations(png, info);
    png_start_read_image(png);
    stream->started = true;
    for (int i = 0; i < stream->rows_read; i++)
        png_read_row(png, scratch, NULL);
    return true;
}

}  // namespace

png_open_result open_png_stream(const char *file_name, const uint8_t *key, png_stream *stream)
{
    stream->reason[0] = '\0';
    // Only a regular file: a FIFO with no writer would block the run.
    file_identity identity;
    std::string error;
    int fd = open_regular_file(file_name, &identity, &error);
    stream->file = fd < 0 ? NULL : fdopen(fd, "rb");
    if (stream->file == NULL) {
        if (fd >= 0) {
            error = strerror(errno);
            close(fd);
        }
        snprintf(stream->reason, sizeof stream->reason, "%s", error.c_str());
        return png_open_result::failed;
    }
    return open_stream(key, stream);
}

png_open_result open_png_stream_file(FILE *file, const uint8_t *key, png_stream *stream)
{
    // A stream may be opened again once closed: a sheet is read twice for its preview.
    *stream = png_stream();
    stream->reason[0] = '\0';
    stream->file = file;
    return open_stream(key, stream);
}

bool read_png_rows(png_stream *stream, int count, uint8_t *rows, size_t stride)
{
    if (count > stream->height - stream->rows_read) {
        snprintf(stream->reason, sizeof stream->reason, "read past the last row");
        return false;
    }
    if (!stream->started && stream->fast == NULL)
        start_fast_rows(stream);
    if (stream->fast != NULL) {
        size_t offset = (size_t)stream->width * (4 - channels_of(stream->conversion));
        int given = inflate_png_rows(stream->fast, count, rows, stride, offset);
        stream->rows_read += given;
        if (given == count)
            return true;
        end_png_inflate(stream->fast);
        stream->fast = NULL;
        rows += (size_t)given * stride;
        count -= given;
        if (!libpng_from_row_reached(stream, rows + offset))
            return false;
    }
    return read_rows(stream, count, rows, stride);
}

void widen_png_rows(const png_stream &stream, int count, uint8_t *rows, size_t stride)
{
    int channels = channels_of(stream.conversion);
    if (channels == 4)
        return;
    for (int i = 0; i < count; i++)
        widen_row(&stream, rows + (size_t)i * stride, channels);
}

void close_png_stream(png_stream *stream)
{
    png_structp png = (png_structp)stream->png;
    png_infop info = (png_infop)stream->info;
    end_png_inflate(stream->fast);
    stream->fast = NULL;
    if (png != NULL)
        png_destroy_read_struct(&png, info != NULL ? &info : NULL, NULL);
    if (stream->file != NULL)
        fclose(stream->file);
    stream->png = stream->info = NULL;
    stream->file = NULL;
}

size_t png_stream_bytes(const png_stream &stream)
{
    // libpng keeps the row and the row above, each as wide as the file's row
    // or the transformed one (at most four bytes a pixel), whichever is
    // wider, with a few bytes of slack.
    size_t libpng = 2 * (std::max(stream.row_bytes, (size_t)stream.width * 4) + 128);
    return std::max(libpng, png_inflate_bytes(stream.row_bytes));
}
