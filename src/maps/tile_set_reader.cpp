// Reading a tile set back: as much XML or JSON as finds its count where the writers, and Tiled,
// put it. Each name and string is read as one, so that no text in a name can pass for the count.
// The count is looked for in a tile set's first 64 KiB only.
//
// Hand-written rather than libxml2's xmlReader, measured: on a TSX of 100,000 tiles (8 MB) this
// reads the count in 9 us, xmlReader on the same 64 KiB in 14 us (on the whole file, 16 us), so
// speed decides nothing; xmlReader gives the same count on every row of the core tests, but not
// on four broken files (an entity of a DOCTYPE, a repeated attribute, tags that do not nest or an
// unknown entity before the property), where the count a later --append reads would change, and
// it would be the core's first XML library, for 300 lines. A TSJ is read with json_reader.h:
// json-c gives nothing for the cut-off head of a big tile set, which must still give its count;
// nlohmann-json's SAX reader would, but is not among the build's packages and was not measured.
#include "tile_set_reader.h"

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "json_reader.h"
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

// A value passed over; `count` set to it when it is a count, else to -1.
bool skip_counting(json_reader *r, long long *count)
{
    *count = -1;
    json_skip_space(r);
    size_t start = r->at;
    if (!json_skip_value(r))
        return false;
    char c = r->text[start];
    if (c != '"' && c != '{' && c != '[')
        *count = count_in(r->text.substr(start, r->at - start));
    return true;
}

// The count in a tile set's properties array: the value of the one named
// tilecut-tiles, else -1.
bool json_property_count(json_reader *r, long long *count)
{
    *count = -1;
    return json_read_array(r, [&]() {
        std::string name;
        long long value = -1;
        bool ok = json_read_object(r, [&](const std::string &key) {
            if (key == "name" && json_peek(r, '"'))
                return json_read_string(r, &name);
            return key == "value" ? skip_counting(r, &value) : json_skip_value(r);
        });
        if (ok && name == RUN_TILES_PROPERTY)
            *count = value;
        return ok;
    });
}

// A TSJ's count: its tilecut-tiles property, else its tilecount member,
// both of the top-level object, else -1. What was read before the text
// ends (its first 64 KiB) or stops being JSON still counts.
long long tsj_listed_count(const std::string &text)
{
    json_reader r{text};
    r.nul_in_bare_values = true;
    long long property = -1, count = -1;
    json_read_object(&r, [&](const std::string &key) {
        if (key == "properties")
            return json_property_count(&r, &property);
        return key == "tilecount" ? skip_counting(&r, &count) : json_skip_value(&r);
    });
    return property >= 0 ? property : count;
}

// The animations of the tileset element whose start tag was the last read
// (not an empty one): each <frame> of an <animation> of a <tile>, its child,
// up to the tileset's end tag.
bool tsx_tile_set_animations(const std::string &text, size_t *at,
                             std::vector<tile_animation> *animations)
{
    int depth = 1;
    xml_tag tag;
    tile_animation tile;
    bool in_animation = false;
    while (depth > 0) {
        if (!next_tag(text, at, &tag))
            return false;
        if (tag.end) {
            depth--;
            if (depth == 1 && tag.name == "tile" && !tile.frames.empty())
                animations->push_back(tile);
            in_animation = in_animation && depth > 2;
            continue;
        }
        if (depth == 1 && tag.name == "tile") {
            tile = tile_animation();
            tile.number = count_in(attribute_of(tag, "id"));
            if (tile.number < 0)
                return false;
        } else if (depth == 2 && tag.name == "animation") {
            in_animation = true;
        } else if (in_animation && depth == 3 && tag.name == "frame") {
            long long id = count_in(attribute_of(tag, "tileid"));
            long long duration = count_in(attribute_of(tag, "duration"));
            if (id < 0 || duration < 0)
                return false;
            tile.frames.push_back(id);
            tile.durations.push_back(duration);
        }
        if (!tag.empty)
            depth++;
    }
    return true;
}

// A TSX's animations.
bool tsx_animations(const std::string &text, std::vector<tile_animation> *animations,
                    long long *tile_count)
{
    size_t at = 0;
    xml_tag tag;
    if (!next_tag(text, &at, &tag) || tag.end || tag.name != "tileset")
        return false;
    *tile_count = count_in(attribute_of(tag, "tilecount"));
    return tag.empty || tsx_tile_set_animations(text, &at, animations);
}

// Whether a tile set held in a map is one of the run's: `name`, or an atlas
// after the first, `name`-K.
bool run_tile_set_name(const std::string &held, const std::string &name)
{
    if (held == name)
        return true;
    if (held.size() <= name.size() + 1 || held.compare(0, name.size(), name) != 0 ||
        held[name.size()] != '-')
        return false;
    return count_in(held.substr(name.size() + 1)) > 0;
}

// Numbers a held tile set's animations by the map's global ids less one:
// its firstgid less one on.
void number_from(long long first_gid, std::vector<tile_animation> *held,
                 std::vector<tile_animation> *animations)
{
    for (tile_animation &animation : *held) {
        animation.number += first_gid - 1;
        for (long long &frame : animation.frames)
            frame += first_gid - 1;
        animations->push_back(animation);
    }
}

// A TMX's held tile sets of the run: each <tileset> child of the <map>
// with a firstgid, named as one. A map lists its tile sets before its
// layers, where the reading stops.
bool tmx_animations(const std::string &text, const std::string &name,
                    std::vector<tile_animation> *animations)
{
    size_t at = 0;
    xml_tag tag;
    if (!next_tag(text, &at, &tag) || tag.end || tag.name != "map")
        return false;
    int depth = tag.empty ? 0 : 1;
    while (depth > 0) {
        if (!next_tag(text, &at, &tag))
            return false;
        if (tag.end) {
            depth--;
            continue;
        }
        if (depth == 1 && (tag.name == "layer" || tag.name == "objectgroup" ||
                           tag.name == "imagelayer" || tag.name == "group"))
            return true;
        if (depth == 1 && tag.name == "tileset") {
            std::vector<tile_animation> held;
            if (!tag.empty && !tsx_tile_set_animations(text, &at, &held))
                return false;
            long long first_gid = count_in(attribute_of(tag, "firstgid"));
            if (first_gid > 0 && run_tile_set_name(attribute_of(tag, "name"), name))
                number_from(first_gid, &held, animations);
            continue;
        }
        if (!tag.empty)
            depth++;
    }
    return true;
}

// A count as a JSON integer.
bool json_count(json_reader *r, long long *count)
{
    return json_read_integer(r, count) && *count >= 0;
}

// The animations of a tile set's "tiles": each "animation" of a member.
bool tsj_tiles(json_reader *r, std::vector<tile_animation> *animations)
{
    auto frame = [&](tile_animation *tile) {
        long long id = -1, duration = -1;
        bool ok = json_read_object(r, [&](const std::string &key) {
            if (key == "tileid")
                return json_count(r, &id);
            return key == "duration" ? json_count(r, &duration) : json_skip_value(r);
        });
        tile->frames.push_back(id);
        tile->durations.push_back(duration);
        return ok && id >= 0 && duration >= 0;
    };
    auto tile = [&]() {
        tile_animation animation;
        animation.number = -1;
        bool ok = json_read_object(r, [&](const std::string &key) {
            if (key == "id")
                return json_count(r, &animation.number);
            if (key == "animation")
                return json_read_array(r, [&]() { return frame(&animation); });
            return json_skip_value(r);
        });
        if (!animation.frames.empty())
            animations->push_back(animation);
        return ok && animation.number >= 0;
    };
    return json_read_array(r, tile);
}

// A TSJ's animations.
bool tsj_animations(const std::string &text, std::vector<tile_animation> *animations,
                    long long *tile_count)
{
    json_reader r{text};
    *tile_count = -1;
    return json_read_object(&r, [&](const std::string &key) {
        if (key == "tiles")
            return tsj_tiles(&r, animations);
        return key == "tilecount" ? json_count(&r, tile_count) : json_skip_value(&r);
    });
}

// A TMJ's held tile sets of the run: each member of its "tilesets" with a
// firstgid, named as one.
bool tmj_animations(const std::string &text, const std::string &name,
                    std::vector<tile_animation> *animations)
{
    json_reader r{text};
    auto tile_set = [&]() {
        std::vector<tile_animation> held;
        long long first_gid = -1;
        std::string held_name;
        bool ok = json_read_object(&r, [&](const std::string &key) {
            if (key == "tiles")
                return tsj_tiles(&r, &held);
            if (key == "firstgid")
                return json_count(&r, &first_gid);
            if (key == "name" && json_peek(&r, '"'))
                return json_read_string(&r, &held_name);
            return json_skip_value(&r);
        });
        if (first_gid > 0 && run_tile_set_name(held_name, name))
            number_from(first_gid, &held, animations);
        return ok;
    };
    return json_read_object(&r, [&](const std::string &key) {
        return key == "tilesets" ? json_read_array(&r, tile_set) : json_skip_value(&r);
    });
}

// The whole of a regular file in `text`, past a byte order mark; `there`
// false when there is no such file. False when it cannot be read.
bool read_whole(const char *file_name, std::string *text, bool *there)
{
    text->clear();
    struct stat status;
    *there = stat(file_name, &status) == 0 && S_ISREG(status.st_mode);
    if (!*there)
        return true;
    int file = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return false;
    char buffer[65536];
    ssize_t length;
    while ((length = read(file, buffer, sizeof buffer)) > 0)
        text->append(buffer, (size_t)length);
    close(file);
    if (length < 0)
        return false;
    if (text->compare(0, 3, "\xEF\xBB\xBF") == 0)
        text->erase(0, 3);
    return true;
}

}  // namespace

namespace {

// Reads `file_name` whole and hands its text to `xml` or `json` by its first
// character; a file not there holds none, and true is returned.
template <typename Xml, typename Json>
bool read_markup(const char *file_name, Xml xml, Json json)
{
    std::string text;
    bool there = false;
    if (!read_whole(file_name, &text, &there))
        return false;
    if (!there)
        return true;
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return false;
    return text[first] == '<' ? xml(text) : json(text);
}

}  // namespace

bool read_tile_animations(const char *file_name, std::vector<tile_animation> *animations,
                          long long *tile_count)
{
    *tile_count = -1;
    return read_markup(
        file_name,
        [&](const std::string &text) { return tsx_animations(text, animations, tile_count); },
        [&](const std::string &text) { return tsj_animations(text, animations, tile_count); });
}

bool read_map_animations(const char *file_name, const std::string &tile_set_name,
                         std::vector<tile_animation> *animations)
{
    return read_markup(
        file_name,
        [&](const std::string &text) { return tmx_animations(text, tile_set_name, animations); },
        [&](const std::string &text) { return tmj_animations(text, tile_set_name, animations); });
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
