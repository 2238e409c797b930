// A sheet to cut, read band by band as rows of 8-bit RGBA pixels, whatever
// its file's format; the only way the options run sees a picture. A PNG is
// streamed, so only a band of it is ever in memory; other formats, and
// interlaced PNGs, are read whole through SDL_image. Both give the same rows.
#include "sheet.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

bool open_sheet(const std::string &path, const uint8_t *key, whole_picture_reader read_whole,
                sheet *out, std::string *error)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        *error = strerror(errno);
        return false;
    }
    // The system's reason, not the image library's failure to read it.
    if (S_ISDIR(status.st_mode)) {
        *error = strerror(EISDIR);
        return false;
    }
    out->path = path;
    out->next_row = 0;
    switch (open_png_stream(path.c_str(), key, &out->stream)) {
    case png_open_result::ok:
        out->streamed = true;
        out->width = out->stream.width;
        out->height = out->stream.height;
        out->key_marks_empty = !out->stream.indexed || out->stream.palette_has_key;
        return true;
    case png_open_result::failed:
        *error = out->stream.reason;
        close_png_stream(&out->stream);
        return false;
    case png_open_result::not_png:
    case png_open_result::interlaced:
        close_png_stream(&out->stream);
        break;
    }
    rgba_picture picture;
    if (!read_whole(path.c_str(), key, &picture, error))
        return false;
    out->width = picture.width;
    out->height = picture.height;
    out->key_marks_empty = picture.key_marks_empty;
    out->rgba.swap(picture.pixels);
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

bool read_sheet_samples(sheet *s, int count, uint8_t *rows, std::string *error)
{
    if (count < 0 || count > s->height - s->next_row) {
        *error = "read past the end of the picture";
        return false;
    }
    if (count == 0)
        return true;
    size_t row_bytes = (size_t)s->width * 4;
    if (s->streamed) {
        if (!read_png_rows(&s->stream, count, rows, row_bytes)) {
            *error = s->stream.reason;
            return false;
        }
        s->next_row += count;
        return true;
    }
    memcpy(rows, &s->rgba[(size_t)s->next_row * row_bytes], (size_t)count * row_bytes);
    s->next_row += count;
    return true;
}

size_t sheet_source_bytes(const sheet &s)
{
    return s.rgba.size();
}

void close_sheet(sheet *s)
{
    close_png_stream(&s->stream);
    std::vector<uint8_t>().swap(s->rgba);
    s->next_row = 0;
}
