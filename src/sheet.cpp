// A sheet to cut, read band by band as rows of 8-bit RGBA pixels, whatever
// its file's format; the only way the options run sees a picture.
#include "sheet.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "image_io.h"

bool open_sheet(const std::string &path, const uint8_t *key, sheet *out, std::string *error)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        *error = strerror(errno);
        return false;
    }
    rgba_picture picture;
    if (!read_rgba_picture(path.c_str(), key, &picture, error))
        return false;
    out->path = path;
    out->width = picture.width;
    out->height = picture.height;
    out->key_marks_empty = !picture.indexed || picture.palette_has_key;
    out->rgba.swap(picture.pixels);
    out->next_row = 0;
    return true;
}

bool read_sheet_rows(sheet *s, int count, uint8_t *rgba, std::string *error)
{
    if (count < 0 || count > s->height - s->next_row) {
        *error = "read past the end of the picture";
        return false;
    }
    if (count == 0)
        return true;
    size_t row_bytes = (size_t)s->width * 4;
    memcpy(rgba, &s->rgba[(size_t)s->next_row * row_bytes], (size_t)count * row_bytes);
    s->next_row += count;
    return true;
}

void close_sheet(sheet *s)
{
    std::vector<uint8_t>().swap(s->rgba);
    s->next_row = 0;
}
