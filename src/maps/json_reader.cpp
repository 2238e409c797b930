// JSON read back value by value, each taken or passed over; see json_reader.h.
#include "json_reader.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "markup_text.h"

namespace {

bool json_hex4(json_reader *r, uint32_t *code)
{
    // All four digits are checked for at once, so the loop needs no bounds test of its own and a
    // text cut off within the escape is refused.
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

// The escape after a backslash, resolved onto `out`.
bool resolve_escape(json_reader *r, std::string *out)
{
    char e = r->text[r->at++];
    // The two strings are read in step: a character found at some index of the first stands for
    // the one at the same index of the second, so n, at index 5, gives a line feed.
    const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
    const char *known = strchr(from, e);
    if (e != 'u') {
        if (known == NULL || e == '\0')
            return false;
        *out += to[known - from];
        return true;
    }
    uint32_t code, low;
    if (!json_hex4(r, &code))
        return false;
    if (code >= 0xD800 && code <= 0xDBFF && r->text.compare(r->at, 2, "\\u") == 0) {
        r->at += 2;
        if (!json_hex4(r, &low) || low < 0xDC00 || low > 0xDFFF)
            return false;
        // For example D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
}

}  // namespace

void json_skip_space(json_reader *r)
{
    while (r->at < r->text.size() && strchr(" \t\r\n", r->text[r->at]) != NULL &&
           r->text[r->at] != '\0')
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

bool json_peek(json_reader *r, char c)
{
    json_skip_space(r);
    return r->at < r->text.size() && r->text[r->at] == c;
}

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
        if (!r->keep_escapes) {
            if (!resolve_escape(r, out))
                return false;
            continue;
        }
        char e = r->text[r->at++];
        if (e != '"' && e != '\\')
            *out += '\\';
        *out += e;
    }
    return false;
}

bool json_read_integer(json_reader *r, long long *value)
{
    json_skip_space(r);
    size_t start = r->at;
    if (r->at < r->text.size() && r->text[r->at] == '-')
        r->at++;
    while (r->at < r->text.size() && isdigit((unsigned char)r->text[r->at]))
        r->at++;
    // The minus counts among the 15 characters, so the largest value is 999999999999999 and
    // strtoll cannot overflow.
    if (r->at == start || r->at - start > 15)
        return false;
    *value = strtoll(r->text.c_str() + start, NULL, 10);
    // A fraction or an exponent is no integer.
    return r->at >= r->text.size() || strchr(".eE", r->text[r->at]) == NULL ||
           r->text[r->at] == '\0';
}

bool json_skip_value(json_reader *r, int depth)
{
    json_skip_space(r);
    if (r->at >= r->text.size() || depth > 64)
        return false;
    char c = r->text[r->at];
    if (c == '"') {
        // The string is read like a wanted one, so that brackets, commas and escaped quotes inside
        // it are not taken for the structure around it.
        std::string ignored;
        return json_read_string(r, &ignored);
    }
    if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        r->at++;
        // An empty object or array has to be taken here, since the loop below asks for a value
        // first. For the same reason a comma right before the closing bracket fails, as in [1,].
        if (json_take(r, close))
            return true;
        do {
            std::string key;
            if (c == '{' && (!json_read_string(r, &key) || !json_take(r, ':')))
                return false;
            if (!json_skip_value(r, depth + 1))
                return false;
        } while (json_take(r, ','));
        return json_take(r, close);
    }
    size_t start = r->at;
    // strchr also finds the terminator of its string, so a NUL passes the first test and
    // nul_in_bare_values alone decides on it. The spelling is not checked: any run of these
    // characters passes as a value.
    while (r->at < r->text.size() && (isalnum((unsigned char)r->text[r->at]) ||
                                      strchr("+-.", r->text[r->at]) != NULL) &&
           (r->text[r->at] != '\0' || r->nul_in_bare_values))
        r->at++;
    // Nothing passed over means that no value stood here, as at a stray comma.
    return r->at > start;
}
