// Names as XML and JSON hold them: every name a map or tile set writes goes
// through xml_escaped or json_quoted, and a file's name must survive both.
#ifndef TILECUT_MARKUP_TEXT_H
#define TILECUT_MARKUP_TEXT_H

#include <stdint.h>

#include <string>

// Escaped text for XML attributes and character data: markup characters,
// quotes and the white space an attribute would fold become references;
// what XML 1.0 cannot hold at all (other control characters, bytes that are
// not UTF-8) becomes U+FFFD.
std::string xml_escaped(const std::string &text);
// A JSON string, quotes included: control characters as \u escapes, bytes
// that are not UTF-8 as U+FFFD.
std::string json_quoted(const std::string &text);
// Whether `text` reaches an XML or JSON reader unchanged: valid UTF-8 with
// no character XML 1.0 refuses. A file name must be, or it names another file.
bool survives_markup(const std::string &text);

// Whether XML 1.0 holds the character `c` at all.
bool xml_allows(uint32_t c);

// For reading references and escapes back: a hex digit's value, and the
// character `c` appended as UTF-8.
uint32_t hex_digit(char c);
void append_utf8(std::string *out, uint32_t c);

#endif
