// UTF-8 checked and escaped for XML and JSON: what is not UTF-8, or a
// character XML 1.0 cannot hold, becomes U+FFFD. Read back, a reference or
// an escape becomes UTF-8 again.
#include "markup_text.h"

#include <ctype.h>
#include <stdio.h>

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the UTF-8 sequence at text[at] and its code point, or 0
// when the bytes there are not one (truncated, overlong, a surrogate, past
// U+10FFFF).
size_t utf8_sequence(const std::string &text, size_t at, uint32_t *code_point)
{
    // Unsigned, because where char is signed a byte such as 0xC3 would be negative and pass for
    // ASCII below.
    unsigned char lead = (unsigned char)text[at];
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length;
    // `least` is the smallest code point that needs this length. It catches overlong forms: C0 80
    // decodes to 0, below 0x80.
    uint32_t value, least;
    if ((lead & 0xE0) == 0xC0)
        length = 2, value = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, value = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, value = lead & 0x07, least = 0x10000;
    else
        return 0;
    // Keeps the loop below from reading past the end when the text stops inside a sequence.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; i++) {
        unsigned char next = (unsigned char)text[at + i];
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3, then 3 << 6 | 0x29 gives
        // 0xE9.
        value = value << 6 | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return length;
}

}  // namespace

// There is no upper bound here, so callers must rule out values past U+10FFFF first, as
// utf8_sequence does.
bool xml_allows(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

namespace {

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
            // Only one byte is passed over, so decoding picks up again at the next valid lead. E2
            // 82 41 gives two U+FFFD and then "A".
            at++;
            continue;
        }
        // A well-formed but forbidden character is replaced once and skipped whole: the three
        // bytes of U+FFFE become a single U+FFFD.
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

}  // namespace

// Uses the attribute form for both places, as a tab written as &#9; reads back the same in
// character data.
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

// Uses the same two tests that make xml_escape substitute U+FFFD, so true means nothing would be
// replaced. Empty text passes.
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

// The caller must have checked that `c` is a hex digit. Setting bit 0x20 lowers a letter's case,
// so 'B' and 'b' both give 11.
uint32_t hex_digit(char c)
{
    return (uint32_t)(isdigit((unsigned char)c) ? c - '0' : (c | 0x20) - 'a' + 10);
}

// The reverse of utf8_sequence: 0xE9 becomes C3 A9. Range and surrogates are not checked, so the
// caller must pass a valid code point.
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
