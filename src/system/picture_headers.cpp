// The headers of the formats whose SDL_image 1.2 readers cannot be refused a surface, read as
// those readers read them. Pure code, on bytes read through the caller's callback.
#include "picture_headers.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

long long read_at(const picture_bytes &bytes, void *to, size_t size, long long at)
{
    return bytes.read(bytes.context, to, size, at);
}

// Little- and big-endian numbers in `bytes`.
uint32_t number_at(const uint8_t *bytes, int size, bool big_endian)
{
    uint32_t value = 0;
    for (int i = 0; i < size; i++)
        value |= (uint32_t)bytes[big_endian ? i : size - 1 - i] << (8 * (size - 1 - i));
    return value;
}

// A file read forward in pieces, for the pixmap check below.
struct forward_reader {
    const picture_bytes &file;
    long long at = 0;
    char buffer[65536];
    long long have = 0, next = 0;
    explicit forward_reader(const picture_bytes &bytes) : file(bytes) {}
    bool get(char *c)
    {
        if (next == have) {
            have = read_at(file, buffer, sizeof buffer, at);
            if (have <= 0)
                return false;
            at += have, next = 0;
        }
        *c = buffer[next++];
        return true;
    }
};

// The next string of a pixmap as SDL_image's reader takes it: from the next
// quote to the one after, wherever they are. False at the end of the file.
bool next_pixmap_string(forward_reader *file, std::string *text)
{
    char c;
    do {
        if (!file->get(&c))
            return false;
    } while (c != '"');
    text->clear();
    while (file->get(&c)) {
        if (c == '"')
            return true;
        text->push_back(c);
    }
    return false;
}

// Whether SDL_image takes `name` (of `length`, its string going on past it)
// for one of the six colour names it knows. It compares as its own
// case-blind compare does: the character after the name must match too, so
// a name followed by more of its string is no name it knows.
bool pixmap_colour_named(const char *name, size_t length)
{
    static const char *const known[] = {"none", "black", "white", "red", "green", "blue"};
    for (const char *k : known) {
        const char *a = k, *b = name;
        size_t n = length;
        bool same = true;
        for (; *a && *b && n; a++, b++, n--)
            if (toupper((unsigned char)*a) != toupper((unsigned char)*b)) {
        same = false;
                break;
            }
        if (same && *a == *b)
            return true;
    }
    return false;
}

// Whether SDL_image 1.2's pixmap reader would misread the picture: take a
// colour of the table from memory it never set (a "#" colour of other than
// 3, 6 or 12 digits: it fills in only those), or, with one character a pixel
// and a palette, read a pixel of no colour in the table through a null
// pointer. It takes the first colour it can read in each string, whatever
// its key, after any symbolic ("s") name. False where it fails by itself (a
// broken header, the end of the file).
bool pixmap_misread(const picture_bytes &bytes, int width, int height, int colours,
                    int characters)
{
    if (colours <= 0 || characters <= 0)
        return false;
    forward_reader file(bytes);
    std::string line;
    if (!next_pixmap_string(&file, &line))
        return false;
    bool keys[256] = {};
    bool keys_known = true;
    for (int i = 0; i < colours; i++) {
        if (!next_pixmap_string(&file, &line))
            return false;
        // Shorter than its characters: the reader parses what an earlier
        // string left in its buffer, which no check here can follow.
        if (line.size() < (size_t)characters + 1) {
            keys_known = false;
            continue;
        }
        keys[(unsigned char)line[0]] = true;
        // As the reader goes: C string rules, a zero byte ends the string.
        const char *p = line.c_str() + characters + 1;
        for (;;) {
            while (isspace((unsigned char)*p))
                p++;
            if (*p == '\0')
                return false;  // the reader refuses the file
            char key = *p;
            while (*p != '\0' && !isspace((unsigned char)*p))
                p++;
            while (isspace((unsigned char)*p))
                p++;
            const char *name = p;
            while (*p != '\0' && !isspace((unsigned char)*p))
                p++;
            if (key == 's')
                continue;
            size_t length = (size_t)(p - name);
            if (name[0] == '#') {
        if (length != 4 && length != 7 && length != 13)
                    return true;
                break;
            }
            if (pixmap_colour_named(name, length))
                break;
        }
    }
    if (characters != 1 || colours > 256 || !keys_known)
        return false;
    // Each row: from the next quote, the width and 3 more bytes at once,
    // read whole before its pixels are looked up; a row the file cannot
    // fill ends the reading with an error.
    for (int y = 0; y < height; y++) {
        char c;
        do {
            if (!file.get(&c))
                return false;
        } while (c != '"');
        bool unknown = false;
        for (long long x = 0; x < (long long)width + 3; x++) {
            if (!file.get(&c))
                return false;
            if (x < width && !keys[(unsigned char)c])
                unknown = true;
        }
        if (unknown)
            return true;
    }
    return false;
}

// Reads `count` whole numbers from `text` as sscanf's "%d %d ..." reads
// them, each after any white space, but refuses one past an int: sscanf's
// result for those is undefined (glibc's keeps the low 32 bits, so that a
// pixmap 4294967297 pixels wide was read as one of 1).
bool read_ints(const char *text, int *values, int count)
{
    for (int i = 0; i < count; i++) {
        char *end;
        errno = 0;
        long value = strtol(text, &end, 10);
        if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX)
            return false;
        values[i] = (int)value;
        text = end;
    }
    return true;
}

}  // namespace

bool size_from_header(const picture_bytes &bytes, const char *file_name, header_size *out)
{
    *out = header_size();
    uint8_t head[16] = {};
    if (read_at(bytes, head, sizeof head, 0) < 10)
        return false;
    // A name ending in ".tga" picks the TGA reader before any other.
    const char *dot = strrchr(file_name, '.');
    if (dot != NULL && strcasecmp(dot + 1, "tga") == 0)
        return false;
    if (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0) {
        // The first image's own size, past the colour table and extensions.
        long long at = 13;
        if (head[10] & 0x80)
            at += 3 << ((head[10] & 7) + 1);
        uint8_t block[10];
        while (read_at(bytes, block, 1, at) == 1) {
            if (block[0] == 0x2C) {
                if (read_at(bytes, block, 10, at) != 10)
                    return true;
                out->found = true;
                out->width = (int)number_at(block + 5, 2, false);
                out->height = (int)number_at(block + 7, 2, false);
                out->depth = 8;
                return true;
            }
            if (block[0] != 0x21)
                return true;
            for (at += 2; read_at(bytes, block, 1, at) == 1 && block[0] != 0; at += 1 + block[0])
                continue;
            at++;
        }
        return true;
    }
    if (memcmp(head, "II*\0", 4) == 0 || memcmp(head, "MM\0*", 4) == 0) {
        bool big = head[0] == 'M';
        long long directory = number_at(head + 4, 4, big);
        uint8_t count[2], entry[12];
        if (read_at(bytes, count, 2, directory) != 2)
            return true;
        long long width = -1, height = -1;
        for (uint32_t i = 0; i < number_at(count, 2, big); i++) {
            if (read_at(bytes, entry, 12, directory + 2 + 12 * (long long)i) != 12)
                return true;
            uint32_t tag = number_at(entry, 2, big), type = number_at(entry + 2, 2, big);
            long long value = type == 3 ? number_at(entry + 8, 2, big) :
                              type == 4 ? number_at(entry + 8, 4, big) : -1;
            if (tag == 256)
                width = value;
            if (tag == 257)
                height = value;
        }
        if (width < 0 || height < 0 || width > INT_MAX || height > INT_MAX)
            return true;
        out->found = true;
        out->width = (int)width, out->height = (int)height, out->depth = 32;
        return true;
    }
    if (memcmp(head, "/* XPM */", 9) == 0) {
        // The first string holds "width height colours characters-a-pixel".
        char text[4096];
        long long length = read_at(bytes, text, sizeof text - 1, 0);
        text[length > 0 ? length : 0] = '\0';
        const char *quote = strchr(text, '"');
        int values[4];
        if (quote == NULL || !read_ints(quote + 1, values, 4))
            return true;
        int width = values[0], height = values[1], colours = values[2], characters = values[3];
        if (width <= 0 || height <= 0 || colours <= 0)
            return true;
        out->found = true;
        out->width = width, out->height = height, out->depth = colours > 256 ? 32 : 8;
        out->misread_pixmap = pixmap_misread(bytes, width, height, colours, characters);
        return true;
    }
    return false;
}
