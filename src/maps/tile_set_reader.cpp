// Reading a tile set back: as much XML or JSON as finds its count where the writers, and Tiled,
// put it. Each name and string is read as one, so that no text in a name can pass for the count.
// The count is looked for in a tile set's first 64 KiB only.
//
// Hand-written rather than libxml2's xmlReader, measured: on a TSX of 100,000 tiles (8 MB) this
// reads the count in 9 us, xmlReader on the same 64 KiB in 14 us (on the whole file, 16 us), so
// speed decides nothing; xmlReader gives the same count on every row of the core tests, but not
// on four broken files (an entity of a DOCTYPE, a repeated attribute, tags that do not nest or an
// unknown entity before the property), where the count a later --append reads would change, and
// it would be the core's first XML library, for 300 lines. TSJ: json-c gives nothing for the
// cut-off head of a big tile set, which must still give its count; nlohmann-json's SAX reader
// would, but is not among the build's packages and was not measured.
#include "tile_set_reader.h"

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "map_io.h"
#include "markup_text.h"

namespace {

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
