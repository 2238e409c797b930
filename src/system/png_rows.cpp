// A PNG of rows filtered by the row above and deflated by ISA-L (see the header). zlib at its
// fastest level, through libpng, took half of a preview's time on a large sheet; ISA-L's fastest
// level deflates such rows several times faster, for somewhat larger files.
#include "png_rows.h"

#include <errno.h>
#include <isa-l/igzip_lib.h>
#include <string.h>
#include <zlib.h>

#include <new>

namespace {

const size_t chunk_data_bytes = 256 << 10;  // each IDAT chunk's data, but the last
const uint8_t filter_up = 2;

void put_u32(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// Writes the chunk at `chunk`, whose `length` bytes of data are in place
// after its length and type: those two and the CRC.
bool write_chunk(png_row_writer *writer, uint8_t *chunk, const char *type, size_t length)
{
    put_u32(chunk, (uint32_t)length);
    memcpy(chunk + 4, type, 4);
    put_u32(chunk + 8 + length, (uint32_t)crc32(0, chunk + 4, (uInt)(length + 4)));
    return fwrite(chunk, 1, length + 12, writer->out.file) == length + 12;
}

// Writes the deflated data gathered so far as an IDAT chunk, and starts the
// next.
bool write_idat(png_row_writer *writer)
{
    isal_zstream *stream = writer->stream.get();
    size_t length = chunk_data_bytes - stream->avail_out;
    if (length > 0 && !write_chunk(writer, writer->chunk.data(), "IDAT", length))
        return false;
    stream->next_out = writer->chunk.data() + 8;
    stream->avail_out = (uint32_t)chunk_data_bytes;
    return true;
}

// Deflates `size` bytes of `data`, or with `last` ends the stream, writing
// each IDAT chunk as it fills.
png_write_error deflate_rows(png_row_writer *writer, const uint8_t *data, size_t size, bool last)
{
    isal_zstream *stream = writer->stream.get();
    // ISA-L counts its input in 32 bits: a row of 4 GiB or more (a preview
    // over 1.4 billion pixels wide) goes in pieces.
    const size_t most_at_once = (size_t)1 << 30;
    for (;;) {
        size_t now = size < most_at_once ? size : most_at_once;
        bool ends = last && now == size;
        stream->next_in = const_cast<uint8_t *>(data);
        stream->avail_in = (uint32_t)now;
        stream->end_of_stream = ends ? 1 : 0;
        for (;;) {
            if (isal_deflate(stream) != COMP_OK) {
                errno = EINVAL;  // only a parameter ISA-L refuses
                return png_write_error::write;
            }
            if (stream->avail_out == 0) {
                if (!write_idat(writer))
                    return png_write_error::write;
                continue;
            }
            if (ends ? stream->internal_state.state == ZSTATE_END : stream->avail_in == 0)
                break;
        }
        size -= now;
        if (size == 0)
            return png_write_error::none;
        data += now;
    }
}

}  // namespace

png_row_writer::png_row_writer() = default;

png_row_writer::~png_row_writer() = default;

png_write_error open_png_rows(const char *file_name, int width, int height, png_colour colour,
                              png_row_writer *writer, const tile_palette *palette)
{
    int channels = colour == png_colour::rgba ? 4 : 3;
    writer->row_bytes = (size_t)width * channels;
    if (palette != nullptr)
        writer->row_bytes = ((size_t)width * palette->bit_depth + 7) / 8;
    writer->above.assign(writer->row_bytes, 0);  // the row before the first, for its filter
    writer->filtered.resize(writer->row_bytes + 1);
    writer->chunk.resize(8 + chunk_data_bytes + 4);
    writer->level_buffer.resize(ISAL_DEF_LVL1_DEFAULT);
    writer->stream.reset(new isal_zstream);
    isal_zstream *stream = writer->stream.get();
    isal_deflate_init(stream);
    stream->level = 1;
    stream->level_buf = writer->level_buffer.data();
    stream->level_buf_size = (uint32_t)writer->level_buffer.size();
    stream->gzip_flag = IGZIP_ZLIB;  // the zlib header and Adler-32 that PNG wants
    stream->flush = NO_FLUSH;
    stream->next_out = writer->chunk.data() + 8;
    stream->avail_out = (uint32_t)chunk_data_bytes;

    if (!open_output(file_name, &writer->out))
        return png_write_error::open;
    writer->open = true;
    static const uint8_t signature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    uint8_t header[8 + 13 + 4];
    put_u32(header + 8, (uint32_t)width);
    put_u32(header + 12, (uint32_t)height);
    header[16] = palette != nullptr ? (uint8_t)palette->bit_depth : 8;  // bits a sample
    header[17] = palette != nullptr ? 3 : channels == 4 ? 6 : 2;        // palette, RGBA or RGB
    header[18] = header[19] = header[20] = 0;  // deflate, adaptive filters, not interlaced
    if (fwrite(signature, 1, 8, writer->out.file) != 8 || !write_chunk(writer, header, "IHDR", 13))
        return png_write_error::write;
    if (palette == nullptr)
        return png_write_error::none;
    // The palette's chunks go through the IDAT chunk's room, not yet used.
    uint8_t *chunk = writer->chunk.data();
    memcpy(chunk + 8, palette->entries.data(), palette->entries.size());
    if (!write_chunk(writer, chunk, "PLTE", palette->entries.size()))
        return png_write_error::write;
    if (palette->alphas.empty())
        return png_write_error::none;
    memcpy(chunk + 8, palette->alphas.data(), palette->alphas.size());
    if (!write_chunk(writer, chunk, "tRNS", palette->alphas.size()))
        return png_write_error::write;
    return png_write_error::none;
}

long long png_rows_bytes(int width, png_colour colour)
{
    long long row = (long long)width * (colour == png_colour::rgba ? 4 : 3);
    return 2 * row + 1 + (long long)(8 + chunk_data_bytes + 4) + ISAL_DEF_LVL1_DEFAULT +
           (long long)sizeof(isal_zstream);
}

png_write_error write_png_row(png_row_writer *writer, const uint8_t *row)
{
    uint8_t *out = writer->filtered.data(), *above = writer->above.data();
    out[0] = filter_up;
    for (size_t i = 0; i < writer->row_bytes; i++)
        out[1 + i] = (uint8_t)(row[i] - above[i]);
    memcpy(above, row, writer->row_bytes);
    return deflate_rows(writer, out, writer->row_bytes + 1, false);
}

png_write_error finish_png_rows(png_row_writer *writer, const char *file_name,
                                struct stat *written)
{
    png_write_error failed = deflate_rows(writer, NULL, 0, true);
    if (failed != png_write_error::none)
        return failed;
    uint8_t end[12];
    if (!write_idat(writer) || !write_chunk(writer, end, "IEND", 0))
        return png_write_error::write;
    writer->open = false;
    if (!finish_output(&writer->out, file_name, written))
        return png_write_error::finish;
    return png_write_error::none;
}

void abandon_png_rows(png_row_writer *writer)
{
    if (writer->open)
        abandon_output(&writer->out);
    writer->open = false;
    writer->stream.reset();
}
