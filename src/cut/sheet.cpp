// A sheet is opened without waiting and must be a regular file; a PNG is streamed from a
// duplicate of its descriptor, rewound to the top, and any other picture is read whole through the
// reader passed in. Reopening checks that the name still leads to the same inode and size.
#include "sheet.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "memory_limit.h"
#include "regular_file.h"

namespace {

// Starts streaming `fd` (left open) as a PNG.
png_open_result stream_png(int fd, const uint8_t *key, png_stream *stream)
{
    // A duplicate shares the file's offset: every read starts at the top.
    int own = lseek(fd, 0, SEEK_SET) == 0 ? dup(fd) : -1;
    // On success the FILE takes over the duplicate, so the caller may close its own `fd` and the
    // stream goes on reading.
    FILE *file = own >= 0 ? fdopen(own, "rb") : NULL;
    if (file == NULL) {
        if (own >= 0)
            close(own);
        snprintf(stream->reason, sizeof stream->reason, "%s", strerror(errno));
        return png_open_result::failed;
    }
    return open_png_stream_file(file, key, stream);
}

// Reads `s->fd` whole through the image library.
bool read_whole(sheet *s, const uint8_t *key, long long budget, std::string *error)
{
    rgba_picture picture;
    bool read = s->reader->read(s->fd, s->path.c_str(), key, budget, &picture, error);
    // The descriptor serves this one read, so it is closed whether or not that worked; -1 keeps
    // close_sheet from closing the number again.
    close(s->fd);
    s->fd = -1;
    if (!read) {
        if (picture.too_big)
            *error += ": the image library asks for " + in_bytes(picture.asked_bytes) +
                      " with the RGBA copy, the limit leaves " + in_bytes(budget);
        return false;
    }
    // A sheet looked at first must still have the size its header gave.
    if (s->whole_bytes != 0 && (picture.width != s->width || picture.height != s->height)) {
        *error = "changed since the run began";
        return false;
    }
    s->width = picture.width;
    s->height = picture.height;
    s->key_marks_empty = picture.key_marks_empty;
    // Swapping hands the pixels over without holding a second copy of the picture.
    s->rgba.swap(picture.pixels);
    s->read_whole = true;
    return true;
}

}  // namespace

// Expects a new sheet: `streamed` is set here but not cleared. The header is parsed into a local
// stream, so `s->stream` stays unopened until reopen_sheet.
bool look_at_sheet(const std::string &path, const uint8_t *key,
                   const whole_picture_reader *reader, sheet *s, std::string *error)
{
    s->path = path;
    s->reader = reader;
    s->next_row = 0;
    int fd = open_regular_file(path.c_str(), &s->file, error);
    if (fd < 0)
        return false;
    png_stream stream;
    png_open_result result = stream_png(fd, key, &stream);
    if (result == png_open_result::ok || result == png_open_result::interlaced) {
        // The palette is kept for an interlaced PNG too, though its pixels come from the reader.
        // Each entry takes 4 bytes, so 16 entries make 64.
        s->own_palette.assign(&stream.palette[0][0],
                              &stream.palette[0][0] + 4 * (size_t)stream.palette_entries);
        s->own_alphas = stream.palette_alphas;
    }
    if (result == png_open_result::ok) {
        s->streamed = true;
        s->width = stream.width;
        s->height = stream.height;
        s->stream_bytes = (long long)png_stream_bytes(stream);
        // Without a palette there is nothing to rule the key out by, so the flag stays true; an
        // indexed picture needs the key among its entries.
        s->key_marks_empty = !stream.indexed || stream.palette_has_key;
    } else if (result == png_open_result::failed) {
        *error = stream.reason;
    }
    close_png_stream(&stream);
    // A PNG that failed ends here and isn't offered to the reader; only a file that is no PNG, or
    // an interlaced one, goes on to the probe.
    if (result == png_open_result::failed) {
        close(fd);
        return false;
    }
    if (!s->streamed) {
        picture_size size;
        bool readable = reader->probe(fd, path.c_str(), &size, error);
        if (readable) {
            s->width = size.width;
            s->height = size.height;
            // A figure other than 0 also tells read_whole that the size is known and must match
            // what is decoded.
            s->whole_bytes = size.bytes;
        }
        close(fd);
        return readable;
    }
    close(fd);
    return true;
}

// `streamed` and both byte counts stay as they are in `to`; with a new sheet, reopen_sheet
// therefore keeps the descriptor for a whole read.
void copy_looked_at(const sheet &from, sheet *to)
{
    to->path = from.path;
    to->reader = from.reader;
    to->width = from.width;
    to->height = from.height;
    to->key_marks_empty = from.key_marks_empty;
    to->file = from.file;
}

bool reopen_sheet(sheet *s, const uint8_t *key, std::string *error)
{
    file_identity now;
    int fd = open_regular_file(s->path.c_str(), &now, error);
    if (fd < 0)
        return false;
    // A file put in place under the same name has another inode. One rewritten in place keeps its
    // inode, so the header is compared further down as well.
    if (now.device != s->file.device || now.inode != s->file.inode) {
        close(fd);
        *error = "changed since the run began: it is another file now";
        return false;
    }
    if (!s->streamed) {
        // The sheet owns the descriptor from here, until read_whole or close_sheet closes it.
        s->fd = fd;
        return true;
    }
    png_open_result result = stream_png(fd, key, &s->stream);
    close(fd);
    // Its rows' memory was counted from the header looked at first.
    if (result == png_open_result::ok && s->stream.width == s->width &&
        s->stream.height == s->height &&
        (long long)png_stream_bytes(s->stream) == s->stream_bytes)
        return true;
    *error = result == png_open_result::failed ? s->stream.reason : "changed since the run began";
    // Reached also when the PNG opened well but its header differs, so the stream may be open; its
    // reason was copied above first.
    close_png_stream(&s->stream);
    return false;
}

bool rewind_sheet(sheet *s, const uint8_t *key, std::string *error)
{
    s->next_row = 0;
    if (!s->streamed)
        return true;
    // The old stream must be closed before reopen_sheet opens another in the same object, or its
    // file would stay open.
    close_png_stream(&s->stream);
    s->stream.rows_read = 0;
    return reopen_sheet(s, key, error);
}

bool read_whole_sheet(sheet *s, const uint8_t *key, long long budget, std::string *error)
{
    // A second call must stop here, as the first one closed the descriptor it would read from.
    if (s->streamed || s->read_whole)
        return true;
    return read_whole(s, key, budget, error);
}

bool open_sheet(const std::string &path, const uint8_t *key, const whole_picture_reader *reader,
                sheet *out, std::string *error)
{
    out->path = path;
    out->reader = reader;
    out->next_row = 0;
    out->fd = open_regular_file(path.c_str(), &out->file, error);
    if (out->fd < 0)
        return false;
    // Only the last two cases leave the switch, with `out->fd` still open for read_whole; the
    // others close it and return.
    switch (stream_png(out->fd, key, &out->stream)) {
    case png_open_result::ok:
        close(out->fd);
        out->fd = -1;
        out->streamed = true;
        out->width = out->stream.width;
        out->height = out->stream.height;
        out->stream_bytes = (long long)png_stream_bytes(out->stream);
        out->key_marks_empty = !out->stream.indexed || out->stream.palette_has_key;
        return true;
    case png_open_result::failed:
        *error = out->stream.reason;
        close_png_stream(&out->stream);
        close(out->fd);
        out->fd = -1;
        return false;
    case png_open_result::not_png:
    case png_open_result::interlaced:
        close_png_stream(&out->stream);
        break;
    }
    // No limit applies here, and in a new sheet `whole_bytes` is still 0, so no earlier size is
    // compared.
    if (!read_whole(out, key, LLONG_MAX, error))
        return false;
    out->whole_bytes = (long long)out->rgba.size();
    return true;
}

bool read_sheet_rows(sheet *s, int count, uint8_t *rgba, std::string *error)
{
    if (!read_sheet_samples(s, count, rgba, error))
        return false;
    widen_sheet_rows(*s, count, rgba);
    return true;
}

void widen_sheet_rows(const sheet &s, int count, uint8_t *rows)
{
    if (s.streamed)
        widen_png_rows(s.stream, count, rows, (size_t)s.width * 4);
}

// `next_row` moves on only after a successful read.
bool read_sheet_samples(sheet *s, int count, uint8_t *rows, std::string *error)
{
    // Subtracting avoids overflow in `next_row + count`. With 100 rows and `next_row` 96, a count
    // of 4 passes and 5 is refused.
    if (count < 0 || count > s->height - s->next_row) {
        *error = "read past the end of the picture";
        return false;
    }
    // At the end of the picture, the index into `rgba` below would lie past its last element.
    if (count == 0)
        return true;
    size_t row_bytes = (size_t)s->width * 4;
    if (s->streamed) {
        // Rows are spaced as full RGBA rows even while they hold narrower samples, which leaves
        // widen_sheet_rows room to work in place.
        if (!read_png_rows(&s->stream, count, rows, row_bytes)) {
            *error = s->stream.reason;
            return false;
        }
        s->next_row += count;
        return true;
    }
    // At width 10, `next_row` 3 and count 2, this copies 80 bytes from offset 120.
    memcpy(rows, &s->rgba[(size_t)s->next_row * row_bytes], (size_t)count * row_bytes);
    s->next_row += count;
    return true;
}

size_t sheet_source_bytes(const sheet &s)
{
    return (size_t)(s.streamed ? s.stream_bytes : s.whole_bytes);
}

sheet::~sheet()
{
    close_sheet(this);
}

// May run twice on one sheet, as the destructor calls it again. Size, identity and `streamed` are
// kept, which reopen_sheet needs.
void close_sheet(sheet *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    close_png_stream(&s->stream);
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(s->rgba);
    // Opened again (for its preview), it is read again.
    s->read_whole = false;
    s->next_row = 0;
}
