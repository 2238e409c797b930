// The XML and JSON writers pass their text on to the file every 64 KiB, so that a map of
// millions of cells never stands whole in memory; the atlas is laid out whole and written as one
// PNG. The tile count is looked for in a tile set's first 64 KiB only.
#include "map_io.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_file.h"

namespace {

// The format version and the Tiled release every file declares, as Tiled
// 1.10 writes them: loaders that check for tiledversion (Excalibur's) want
// it, and nothing here needs a later format (see docs/guide.md).
const char FORMAT_VERSION[] = "1.10";
const char TILED_VERSION[] = "1.10.2";

// The property that tells a later --append how many ids the maps may name.
const char RUN_TILES_PROPERTY[] = "tilecut-tiles";

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

// Text is held until there is this much of it.
const size_t PASS_ON_AT = 64 * 1024;

// Passes `text` on to the file once it has grown, all but its last
// character, which the writers look back at; or all of it if `all`.
void pass_on(std::string *text, text_stream *stream, bool all)
{
    if (!all && text->size() < PASS_ON_AT)
        return;
    size_t size = all ? text->size() : text->size() - 1;
    if (stream->error == 0 && size > 0 &&
        fwrite(text->data(), 1, size, stream->file.file) != size)
        stream->error = errno != 0 ? errno : EIO;
    text->erase(0, size);
}

// Passes on the rest of `text` and gives the file its name. Returns false
// with errno set, the file removed.
bool finish_stream(const char *file_name, std::string *text, text_stream *stream)
{
    pass_on(text, stream, true);
    if (stream->error != 0) {
        abandon_output(&stream->file);
        errno = stream->error;
        return false;
    }
    struct stat written;
    return finish_output(&stream->file, file_name, &written);
}

namespace {

// The length of the UTF-8 sequence at text[at] and its code point, or 0
// when the bytes there are not one (truncated, overlong, a surrogate, past
// U+10FFFF).
size_t utf8_sequence(const std::string &text, size_t at, uint32_t *code_point)
{
    unsigned char lead = (unsigned char)text[at];
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length;
    uint32_t value, least;
    if ((lead & 0xE0) == 0xC0)
        length = 2, value = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, value = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, value = lead & 0x07, least = 0x10000;
    else
        return 0;
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; i++) {
        unsigned char next = (unsigned char)text[at + i];
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return length;
}

bool xml_allows(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// Attribute values fold white space unless it is written as references;
// character data keeps it.
std::string xml_escape(const std::string &text, bool in_attribute)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        uint32_t c;
        size_t length = utf8_sequence(text, at, &c);
        if (length == 0) {
            out += REPLACEMENT;
            at++;
            continue;
        }
        if (!xml_allows(c))
            out += REPLACEMENT;
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\'')
            out += "&apos;";
        else if (in_attribute && (c == '\t' || c == '\n' || c == '\r'))
            out += "&#" + std::to_string(c) + ";";
        else
            out.append(text, at, length);
        at += length;
    }
    return out;
}

// XML text built element by element; every attribute value and every piece
// of character data goes through xml_escaped. `out` holds what is not yet
// passed on to `stream`.
struct xml_writer {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::vector<std::string> open;  // elements not yet closed
    bool in_start_tag = false;
    text_stream stream;
};

void xml_close_start_tag(xml_writer *w)
{
    if (w->in_start_tag)
        w->out += ">";
    w->in_start_tag = false;
}

void xml_start(xml_writer *w, const char *element)
{
    xml_close_start_tag(w);
    if (!w->open.empty())
        w->out += "\n";
    w->out.append(w->open.size(), ' ');
    w->out += "<";
    w->out += element;
    w->open.push_back(element);
    w->in_start_tag = true;
}

void xml_attribute(xml_writer *w, const char *name, const std::string &value)
{
    w->out += " ";
    w->out += name;
    w->out += "=\"";
    w->out += xml_escaped(value);
    w->out += "\"";
}

void xml_attribute(xml_writer *w, const char *name, long long value)
{
    xml_attribute(w, name, std::to_string(value));
}

// The cells as Tiled's CSV, character data on lines of its own: a comma
// after every cell but the last, a line per row of the map. Digits and
// commas need no escaping.
void xml_csv_cells(xml_writer *w, const tile_map &map)
{
    xml_close_start_tag(w);
    w->out += "\n";
    for (int row = 0; row < map.rows; row++) {
        for (int column = 0; column < map.columns; column++) {
            w->out += std::to_string(
                cell_at(map.cells, map.cell_width, (size_t)row * map.columns + column));
            if (row < map.rows - 1 || column < map.columns - 1)
                w->out += ",";
        }
        w->out += "\n";
        pass_on(&w->out, &w->stream, false);
    }
}

void xml_end(xml_writer *w)
{
    if (w->in_start_tag) {
        w->out += "/>";
        w->in_start_tag = false;
    } else {
        if (w->out.back() != '\n')
            w->out += "\n";
        w->out.append(w->open.size() - 1, ' ');
        w->out += "</" + w->open.back() + ">";
    }
    w->open.pop_back();
    if (w->open.empty())
        w->out += "\n";
}

}  // namespace

// What comes before a value: a comma after the previous one, and in an
// object a new line.
static void json_before_value(json_writer *w)
{
    if (w->after_key) {
        w->after_key = false;
        return;
    }
    if (w->open.empty())
        return;
    json_writer::level &top = w->open.back();
    if (!top.empty)
        w->out += ",";
    top.empty = false;
}

void json_key(json_writer *w, const char *key)
{
    json_before_value(w);
    w->out += "\n";
    w->out.append(w->open.size() * 2, ' ');
    w->out += json_quoted(key);
    w->out += ": ";
    w->after_key = true;
}

void json_begin(json_writer *w, bool is_object)
{
    bool in_array = !w->after_key && !w->open.empty() && !w->open.back().is_object;
    json_before_value(w);
    if (in_array && is_object) {
        w->open.back().holds_objects = true;
        w->out += "\n";
        w->out.append(w->open.size() * 2, ' ');
    }
    w->out += is_object ? "{" : "[";
    w->open.push_back({is_object, true, false});
}

void json_end(json_writer *w)
{
    json_writer::level top = w->open.back();
    w->open.pop_back();
    if ((top.is_object && !top.empty) || top.holds_objects) {
        w->out += "\n";
        w->out.append(w->open.size() * 2, ' ');
    }
    w->out += top.is_object ? "}" : "]";
    if (w->open.empty())
        w->out += "\n";
}

void json_string(json_writer *w, const std::string &value)
{
    json_before_value(w);
    w->out += json_quoted(value);
}

void json_number(json_writer *w, long long value)
{
    json_before_value(w);
    w->out += std::to_string(value);
}

void json_bool(json_writer *w, bool value)
{
    json_before_value(w);
    w->out += value ? "true" : "false";
}

void json_member(json_writer *w, const char *key, const std::string &value)
{
    json_key(w, key);
    json_string(w, value);
}

void json_member(json_writer *w, const char *key, long long value)
{
    json_key(w, key);
    json_number(w, value);
}

namespace {

// Tiled reads a reference with a ':' as a URL ("c:x.png") or one of its own
// resources (":x.png"); one that starts with "./" is always a file.
std::string file_reference(const std::string &name)
{
    return name.find(':') == std::string::npos ? name : "./" + name;
}

std::string tile_file_name(long long number)
{
    return std::to_string(number) + ".png";
}

// The tile set's attributes and what it holds, in a TSX file or inside a
// map (`first_gid` > 0).
void xml_tile_set(xml_writer *w, const tile_set_file &set, long long first_gid)
{
    bool atlas = !set.atlas_file.empty();
    xml_start(w, "tileset");
    if (first_gid > 0) {
        xml_attribute(w, "firstgid", first_gid);
    } else {
        xml_attribute(w, "version", FORMAT_VERSION);
        xml_attribute(w, "tiledversion", TILED_VERSION);
    }
    xml_attribute(w, "name", set.name);
    xml_attribute(w, "tilewidth", set.tile_width);
    xml_attribute(w, "tileheight", set.tile_height);
    if (atlas && set.extrude > 0) {
        xml_attribute(w, "spacing", 2 * set.extrude);
        xml_attribute(w, "margin", set.extrude);
    }
    if (atlas) {
        xml_attribute(w, "tilecount", atlas_rows(set) * set.atlas_columns);
        xml_attribute(w, "columns", set.atlas_columns);
    } else {
        xml_attribute(w, "tilecount", (long long)set.numbers->size());
        xml_attribute(w, "columns", 0);
    }
    if (set.run_tiles > 0 && first_gid == 0) {  // read back from a tile set file only
        xml_start(w, "properties");
        xml_start(w, "property");
        xml_attribute(w, "name", RUN_TILES_PROPERTY);
        xml_attribute(w, "type", "int");
        xml_attribute(w, "value", set.run_tiles);
        xml_end(w);
        xml_end(w);
    }
    if (atlas) {
        xml_start(w, "image");
        xml_attribute(w, "source", file_reference(set.atlas_file));
        xml_attribute(w, "width", atlas_width(set));
        xml_attribute(w, "height", atlas_height(set));
        xml_end(w);
    } else {
        for (long long number : *set.numbers) {
            xml_start(w, "tile");
            xml_attribute(w, "id", number - set.first_number);
            xml_start(w, "image");
            xml_attribute(w, "source", tile_file_name(number));
            xml_attribute(w, "width", set.tile_width);
            xml_attribute(w, "height", set.tile_height);
            xml_end(w);
            xml_end(w);
            pass_on(&w->out, &w->stream, false);
        }
    }
    xml_end(w);
}

// The tile set's members, in a TSJ file or inside a map (`first_gid` > 0),
// in the order Tiled writes them.
void json_tile_set(json_writer *w, const tile_set_file &set, long long first_gid)
{
    bool atlas = !set.atlas_file.empty();
    json_begin(w, true);
    json_member(w, "columns", atlas ? set.atlas_columns : 0);
    if (first_gid > 0)
        json_member(w, "firstgid", first_gid);
    if (atlas) {
        json_member(w, "image", file_reference(set.atlas_file));
        json_member(w, "imageheight", atlas_height(set));
        json_member(w, "imagewidth", atlas_width(set));
    }
    json_member(w, "margin", atlas ? set.extrude : 0);
    json_member(w, "name", set.name);
    if (set.run_tiles > 0 && first_gid == 0) {  // read back from a tile set file only
        json_key(w, "properties");
        json_begin(w, false);
        json_begin(w, true);
        json_member(w, "name", RUN_TILES_PROPERTY);
        json_member(w, "type", "int");
        json_member(w, "value", set.run_tiles);
        json_end(w);
        json_end(w);
    }
    json_member(w, "spacing", atlas ? 2 * set.extrude : 0);
    json_member(w, "tilecount",
                atlas ? atlas_rows(set) * set.atlas_columns : (long long)set.numbers->size());
    if (first_gid == 0)
        json_member(w, "tiledversion", TILED_VERSION);
    json_member(w, "tileheight", set.tile_height);
    if (!atlas) {
        json_key(w, "tiles");
        json_begin(w, false);
        for (long long number : *set.numbers) {
            json_begin(w, true);
            json_member(w, "id", number - set.first_number);
            json_member(w, "image", tile_file_name(number));
            json_member(w, "imageheight", set.tile_height);
            json_member(w, "imagewidth", set.tile_width);
            json_end(w);
            pass_on(&w->out, &w->stream, false);
        }
        json_end(w);
    }
    json_member(w, "tilewidth", set.tile_width);
    if (first_gid == 0) {
        json_member(w, "type", "tileset");
        json_member(w, "version", FORMAT_VERSION);
    }
    json_end(w);
}

// The first part of a file, at most 64 KiB, where a tile set says what it
// holds; empty when it is not a regular file. Only a regular file is opened,
// and so that a FIFO put in its place since cannot block.
std::string head_of(const char *file_name)
{
    struct stat status;
    if (stat(file_name, &status) != 0 || !S_ISREG(status.st_mode))
        return "";
    int file = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return "";
    std::string text(65536, '\0');
    ssize_t length = -1;
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode))
        length = read(file, &text[0], text.size());
    close(file);
    text.resize(length > 0 ? (size_t)length : 0);
    return text;
}

// Reading a tile set back: as much XML or JSON as finds its count where the
// writers, and Tiled, put it. Each name and string is read as one, so that
// no text in a name can pass for the count.

// `text` as a count: decimal digits only, at most 12 of them; else -1.
long long count_in(const std::string &text)
{
    if (text.empty() || text.size() > 12)
        return -1;
    long long count = 0;
    for (char c : text) {
        if (!isdigit((unsigned char)c))
            return -1;
        count = count * 10 + (c - '0');
    }
    return count;
}

uint32_t hex_digit(char c)
{
    return (uint32_t)(isdigit((unsigned char)c) ? c - '0' : (c | 0x20) - 'a' + 10);
}

void append_utf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        *out += (char)c;
    } else if (c < 0x800) {
        *out += (char)(0xC0 | c >> 6);
        *out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += (char)(0xE0 | c >> 12);
        *out += (char)(0x80 | (c >> 6 & 0x3F));
        *out += (char)(0x80 | (c & 0x3F));
    } else {
        *out += (char)(0xF0 | c >> 18);
        *out += (char)(0x80 | (c >> 12 & 0x3F));
        *out += (char)(0x80 | (c >> 6 & 0x3F));
        *out += (char)(0x80 | (c & 0x3F));
    }
}

// An attribute's value as written between its quotes, its references
// resolved and its white space folded as XML does; false for a reference
// XML has not.
bool xml_attribute_value(const std::string &raw, std::string *value)
{
    value->clear();
    for (size_t at = 0; at < raw.size(); at++) {
        char c = raw[at];
        if (c == '\t' || c == '\n' || c == '\r') {
            *value += ' ';
            continue;
        }
        if (c != '&') {
            *value += c;
            continue;
        }
        size_t end = raw.find(';', at);
        if (end == std::string::npos)
            return false;
        std::string name = raw.substr(at + 1, end - at - 1);
        static const char *const named[][2] = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        bool known = false;
        for (const auto &n : named)
            if (name == n[0]) {
                *value += n[1];
                known = true;
            }
        if (!known) {
            bool hex = name.size() > 1 && name[0] == '#' && name[1] == 'x';
            size_t digits = hex ? 2 : 1;
            if (name.size() <= digits || name[0] != '#' || name.size() - digits > 6)
                return false;
            uint32_t code = 0;
            for (size_t i = digits; i < name.size(); i++) {
                if (!(hex ? isxdigit((unsigned char)name[i]) : isdigit((unsigned char)name[i])))
                    return false;
                code = code * (hex ? 16 : 10) + hex_digit(name[i]);
            }
            if (code > 0x10FFFF || !xml_allows(code))
                return false;
            append_utf8(value, code);
        }
        at = end;
    }
    return true;
}

// A start or end tag: its name and attributes, values resolved.
struct xml_tag {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool end = false;    // </name>
    bool empty = false;  // <name ... />
};

std::string attribute_of(const xml_tag &tag, const char *name)
{
    for (const auto &attribute : tag.attributes)
        if (attribute.first == name)
            return attribute.second;
    return "";
}

bool xml_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The next tag from `*at`, past character data, comments, CDATA sections,
// processing instructions and a document type; false at the end of `text`
// or at markup that is not XML.
bool next_tag(const std::string &text, size_t *at, xml_tag *tag)
{
    static const char *const skipped[][2] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    size_t p;
    for (;;) {
        p = text.find('<', *at);
        if (p == std::string::npos)
            return false;
        bool skip = false;
        for (const auto &s : skipped)
            if (text.compare(p, strlen(s[0]), s[0]) == 0) {
                size_t close = text.find(s[1], p + strlen(s[0]));
                if (close == std::string::npos)
                    return false;
                *at = close + strlen(s[1]);
                skip = true;
                break;
            }
        if (!skip)
            break;
    }
    *tag = xml_tag();
    p++;
    tag->end = p < text.size() && text[p] == '/';
    if (tag->end)
        p++;
    auto name_ends = [&text](size_t i) {
        return i >= text.size() || xml_space(text[i]) || strchr("/>=<\"'", text[i]) != NULL;
    };
    size_t name_start = p;
    while (!name_ends(p))
        p++;
    tag->name = text.substr(name_start, p - name_start);
    if (tag->name.empty())
        return false;
    for (;;) {
        while (p < text.size() && xml_space(text[p]))
            p++;
        if (p >= text.size())
            return false;
        if (text[p] == '>') {
            p++;
            break;
        }
        if (text.compare(p, 2, "/>") == 0 && !tag->end) {
            tag->empty = true;
            p += 2;
            break;
        }
        size_t attribute_start = p;
        while (!name_ends(p))
            p++;
        std::string name = text.substr(attribute_start, p - attribute_start);
        while (p < text.size() && xml_space(text[p]))
            p++;
        if (name.empty() || tag->end || p >= text.size() || text[p] != '=')
            return false;
        p++;
        while (p < text.size() && xml_space(text[p]))
            p++;
        if (p >= text.size() || (text[p] != '"' && text[p] != '\''))
            return false;
        size_t close = text.find(text[p], p + 1);
        if (close == std::string::npos)
            return false;
        std::string raw = text.substr(p + 1, close - p - 1), value;
        if (raw.find('<') != std::string::npos || !xml_attribute_value(raw, &value))
            return false;
        tag->attributes.emplace_back(name, value);
        p = close + 1;
    }
    *at = p;
    return true;
}

// A TSX's count: the tileset element's tilecut-tiles property, else its
// tilecount attribute, else -1.
long long tsx_listed_count(const std::string &text)
{
    size_t at = 0;
    xml_tag tag;
    if (!next_tag(text, &at, &tag) || tag.end || tag.name != "tileset")
        return -1;
    long long count = count_in(attribute_of(tag, "tilecount"));
    if (tag.empty)
        return count;
    // The property is the tileset's own: <properties> is its child.
    int depth = 1;
    bool in_properties = false;
    while (depth > 0 && next_tag(text, &at, &tag)) {
        if (tag.end) {
            depth--;
            in_properties = in_properties && depth > 1;
            continue;
        }
        if (depth == 1 && tag.name == "properties")
            in_properties = true;
        else if (in_properties && depth == 2 && tag.name == "property" &&
                 attribute_of(tag, "name") == RUN_TILES_PROPERTY)
            return count_in(attribute_of(tag, "value"));
        if (!tag.empty)
            depth++;
    }
    return count;
}

// JSON read from `text` at `at`, as far as a tile set's members need.
struct json_reader {
    const std::string &text;
    size_t at = 0;
};

void json_skip_space(json_reader *r)
{
    while (r->at < r->text.size() && xml_space(r->text[r->at]))
        r->at++;
}

bool json_take(json_reader *r, char c)
{
    json_skip_space(r);
    if (r->at >= r->text.size() || r->text[r->at] != c)
        return false;
    r->at++;
    return true;
}

bool json_hex4(json_reader *r, uint32_t *code)
{
    if (r->at + 4 > r->text.size())
        return false;
    *code = 0;
    for (int i = 0; i < 4; i++) {
        char c = r->text[r->at++];
        if (!isxdigit((unsigned char)c))
            return false;
        *code = *code * 16 + hex_digit(c);
    }
    return true;
}

// A string, its escapes resolved.
bool json_read_string(json_reader *r, std::string *out)
{
    out->clear();
    if (!json_take(r, '"'))
        return false;
    while (r->at < r->text.size()) {
        char c = r->text[r->at++];
        if (c == '"')
            return true;
        if ((unsigned char)c < 0x20)
            return false;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (r->at >= r->text.size())
            return false;
        char e = r->text[r->at++];
        const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
        const char *known = strchr(from, e);
        if (e != 'u') {
            if (known == NULL || e == '\0')
                return false;
            *out += to[known - from];
            continue;
        }
        uint32_t code, low;
        if (!json_hex4(r, &code))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF && r->text.compare(r->at, 2, "\\u") == 0) {
            r->at += 2;
            if (!json_hex4(r, &low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
    }
    return false;
}

// A value of any kind, passed over; `count` (if not NULL) set to it when it
// is a count, else to -1.
bool json_skip_value(json_reader *r, long long *count, int depth = 0)
{
    if (count != NULL)
        *count = -1;
    json_skip_space(r);
    if (r->at >= r->text.size() || depth > 64)
        return false;
    char c = r->text[r->at];
    if (c == '"') {
        std::string ignored;
        return json_read_string(r, &ignored);
    }
    if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        r->at++;
        if (json_take(r, close))
            return true;
        do {
            std::string key;
            if (c == '{' && (!json_read_string(r, &key) || !json_take(r, ':')))
                return false;
            if (!json_skip_value(r, NULL, depth + 1))
                return false;
        } while (json_take(r, ','));
        return json_take(r, close);
    }
    size_t start = r->at;
    while (r->at < r->text.size() && (isalnum((unsigned char)r->text[r->at]) ||
                                      strchr("+-.", r->text[r->at]) != NULL))
        r->at++;
    if (r->at == start)
        return false;
    if (count != NULL)
        *count = count_in(r->text.substr(start, r->at - start));
    return true;
}

// The count in a tile set's properties array: the value of the one named
// tilecut-tiles, else -1.
bool json_property_count(json_reader *r, long long *count)
{
    *count = -1;
    if (!json_take(r, '['))
        return false;
    if (json_take(r, ']'))
        return true;
    do {
        if (!json_take(r, '{'))
            return false;
        std::string name;
        long long value = -1;
        if (!json_take(r, '}')) {
            do {
                std::string key;
                if (!json_read_string(r, &key) || !json_take(r, ':'))
                    return false;
                json_skip_space(r);
                bool ok = key == "name" && r->at < r->text.size() && r->text[r->at] == '"'
                              ? json_read_string(r, &name)
                              : json_skip_value(r, key == "value" ? &value : NULL);
                if (!ok)
                    return false;
            } while (json_take(r, ','));
            if (!json_take(r, '}'))
                return false;
        }
        if (name == RUN_TILES_PROPERTY)
            *count = value;
    } while (json_take(r, ','));
    return json_take(r, ']');
}

// A TSJ's count: its tilecut-tiles property, else its tilecount member,
// both of the top-level object, else -1. What was read before the text
// ends (its first 64 KiB) or stops being JSON still counts.
long long tsj_listed_count(const std::string &text)
{
    json_reader r{text};
    long long property = -1, count = -1;
    if (json_take(&r, '{') && !json_take(&r, '}')) {
        do {
            std::string key;
            if (!json_read_string(&r, &key) || !json_take(&r, ':'))
                break;
            bool ok = key == "properties" ? json_property_count(&r, &property)
                                          : json_skip_value(&r, key == "tilecount" ? &count : NULL);
            if (!ok)
                break;
        } while (json_take(&r, ','));
    }
    return property >= 0 ? property : count;
}

}  // namespace

std::string xml_escaped(const std::string &text)
{
    return xml_escape(text, true);
}

std::string json_quoted(const std::string &text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        uint32_t c;
        size_t length = utf8_sequence(text, at, &c);
        if (length == 0) {
            out += REPLACEMENT;
            at++;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", (unsigned)c);
            out += escape;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

bool survives_markup(const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        uint32_t c;
        size_t length = utf8_sequence(text, at, &c);
        if (length == 0 || !xml_allows(c))
            return false;
        at += length;
    }
    return true;
}

int cell_width(uint32_t cell)
{
    uint32_t id = cell & 0x1FFFFFFF;
    return id < (1u << 5) ? 1 : id < (1u << 13) ? 2 : 4;
}

void put_cell(uint8_t *at, int width, uint32_t cell)
{
    int id_bits = width * 8 - 3;
    uint32_t held = (cell >> 29) << id_bits | (cell & 0x1FFFFFFF);
    for (int i = 0; i < width; i++)
        at[i] = (uint8_t)(held >> (8 * i));
}

uint32_t cell_at(const uint8_t *cells, int width, size_t i)
{
    const uint8_t *at = cells + i * width;
    uint32_t held = 0;
    for (int k = 0; k < width; k++)
        held |= (uint32_t)at[k] << (8 * k);
    int id_bits = width * 8 - 3;
    return (held >> id_bits) << 29 | (held & ((1u << id_bits) - 1));
}

int default_atlas_columns(long long tiles)
{
    int columns = 1;
    while ((long long)columns * columns < tiles)
        columns++;
    return columns;
}

long long tile_id_span(const tile_set_file &set)
{
    if (set.numbers->empty())
        return 0;
    return set.numbers->back() - set.first_number + 1;
}

long long atlas_rows(const tile_set_file &set)
{
    long long rows = (set.atlas_tiles + set.atlas_columns - 1) / set.atlas_columns;
    return rows > 0 ? rows : 1;  // a picture of no rows is not a PNG
}

long long atlas_width(const tile_set_file &set)
{
    return (long long)set.atlas_columns * (set.tile_width + 2 * set.extrude);
}

long long atlas_height(const tile_set_file &set)
{
    return atlas_rows(set) * (set.tile_height + 2 * set.extrude);
}

bool write_tmx_map(const char *file_name, const tile_map &map)
{
    xml_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    xml_start(&w, "map");
    xml_attribute(&w, "version", FORMAT_VERSION);
    xml_attribute(&w, "tiledversion", TILED_VERSION);
    xml_attribute(&w, "orientation", "orthogonal");
    xml_attribute(&w, "renderorder", "right-down");
    xml_attribute(&w, "width", map.columns);
    xml_attribute(&w, "height", map.rows);
    xml_attribute(&w, "tilewidth", map.tile_width);
    xml_attribute(&w, "tileheight", map.tile_height);
    xml_attribute(&w, "infinite", 0);
    xml_attribute(&w, "nextlayerid", 2);
    xml_attribute(&w, "nextobjectid", 1);
    for (const map_tile_set &set : map.tile_sets) {
        if (set.embedded != nullptr) {
            xml_tile_set(&w, *set.embedded, set.first_gid);
            continue;
        }
        xml_start(&w, "tileset");
        xml_attribute(&w, "firstgid", set.first_gid);
        xml_attribute(&w, "source", file_reference(set.file));
        xml_end(&w);
    }
    xml_start(&w, "layer");
    xml_attribute(&w, "id", 1);
    xml_attribute(&w, "name", map.layer_name);
    xml_attribute(&w, "width", map.columns);
    xml_attribute(&w, "height", map.rows);
    xml_start(&w, "data");
    xml_attribute(&w, "encoding", "csv");
    xml_csv_cells(&w, map);
    xml_end(&w);
    xml_end(&w);
    xml_end(&w);
    return finish_stream(file_name, &w.out, &w.stream);
}

bool write_tmj_map(const char *file_name, const tile_map &map)
{
    json_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    json_begin(&w, true);
    json_member(&w, "type", "map");
    json_member(&w, "version", FORMAT_VERSION);
    json_member(&w, "tiledversion", TILED_VERSION);
    json_member(&w, "orientation", "orthogonal");
    json_member(&w, "renderorder", "right-down");
    json_member(&w, "width", map.columns);
    json_member(&w, "height", map.rows);
    json_member(&w, "tilewidth", map.tile_width);
    json_member(&w, "tileheight", map.tile_height);
    json_key(&w, "infinite");
    json_bool(&w, false);
    json_member(&w, "nextlayerid", 2);
    json_member(&w, "nextobjectid", 1);
    json_key(&w, "tilesets");
    json_begin(&w, false);
    for (const map_tile_set &set : map.tile_sets) {
        if (set.embedded != nullptr) {
            json_tile_set(&w, *set.embedded, set.first_gid);
            continue;
        }
        json_begin(&w, true);
        json_member(&w, "firstgid", set.first_gid);
        json_member(&w, "source", file_reference(set.file));
        json_end(&w);
    }
    json_end(&w);
    json_key(&w, "layers");
    json_begin(&w, false);
    json_begin(&w, true);
    json_member(&w, "type", "tilelayer");
    json_member(&w, "id", 1);
    json_member(&w, "name", map.layer_name);
    json_member(&w, "x", 0);
    json_member(&w, "y", 0);
    json_member(&w, "width", map.columns);
    json_member(&w, "height", map.rows);
    json_member(&w, "opacity", 1);
    json_key(&w, "visible");
    json_bool(&w, true);
    json_key(&w, "data");
    json_begin(&w, false);
    for (size_t i = 0; i < (size_t)map.columns * map.rows; i++) {
        json_number(&w, cell_at(map.cells, map.cell_width, i));
        pass_on(&w.out, &w.stream, false);
    }
    json_end(&w);
    json_end(&w);
    json_end(&w);
    json_end(&w);
    return finish_stream(file_name, &w.out, &w.stream);
}

bool write_tsx_tile_set(const char *file_name, const tile_set_file &set)
{
    xml_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    xml_tile_set(&w, set, 0);
    return finish_stream(file_name, &w.out, &w.stream);
}

bool write_tsj_tile_set(const char *file_name, const tile_set_file &set)
{
    json_writer w;
    if (!open_output(file_name, &w.stream.file))
        return false;
    json_tile_set(&w, set, 0);
    return finish_stream(file_name, &w.out, &w.stream);
}

png_write_error write_atlas(const char *file_name, const atlas_picture &atlas)
{
    const tile_set_file &set = *atlas.set;
    int channels = atlas.colour == png_colour::rgba ? 4 : 3;
    size_t tile_row_bytes = (size_t)set.tile_width * channels;
    const int e = set.extrude;
    const int slot_width = set.tile_width + 2 * e, slot_height = set.tile_height + 2 * e;
    size_t row_bytes = (size_t)atlas_width(set) * channels;
    long long height = atlas_height(set);
    std::vector<uint8_t> pixels(row_bytes * height);
    for (size_t at = 0; at < pixels.size(); at += channels)
        memcpy(&pixels[at], atlas.blank, channels);
    for (size_t id = 0; id < atlas.tiles.size(); id++) {
        const uint8_t *tile = atlas.tiles[id];
        if (tile == NULL)
            continue;
        size_t left = id % set.atlas_columns * slot_width;
        size_t top = id / set.atlas_columns * slot_height;
        // The slot's every row: the tile's row nearest it, each pixel of it
        // the tile's nearest, so the border repeats the edge and the corners
        // the corner pixel.
        for (int y = 0; y < slot_height; y++) {
            int from_y = y < e ? 0 : y - e >= set.tile_height ? set.tile_height - 1 : y - e;
            const uint8_t *from = tile + from_y * tile_row_bytes;
            uint8_t *to = &pixels[(top + y) * row_bytes + left * channels];
            for (int x = 0; x < e; x++)
                memcpy(to + x * channels, from, channels);
            memcpy(to + e * channels, from, tile_row_bytes);
            for (int x = 0; x < e; x++)
                memcpy(to + (e + set.tile_width + x) * channels,
                       from + tile_row_bytes - channels, channels);
        }
    }
    std::vector<const uint8_t *> rows(height);
    for (long long y = 0; y < height; y++)
        rows[y] = &pixels[y * row_bytes];
    struct stat written;
    return write_png_file(file_name, rows.data(), (int)atlas_width(set), (int)height,
                          atlas.colour, &written);
}

long long listed_tile_count(const char *file_name)
{
    // The count is in the first element, near the start.
    std::string text = head_of(file_name);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)  // a byte order mark
        text.erase(0, 3);
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return -1;
    return text[first] == '<' ? tsx_listed_count(text) : tsj_listed_count(text);
}

bool tile_set_names_image(const char *file_name, const std::string &image)
{
    std::string text = head_of(file_name);
    // The name as the writers give it: source="NAME" or "image": "NAME".
    std::string quoted = "\"" + xml_escaped(file_reference(image)) + "\"";
    std::string json = json_quoted(file_reference(image));
    return text.find("source=" + quoted) != std::string::npos ||
           text.find("\"image\": " + json) != std::string::npos;
}
