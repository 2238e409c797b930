// Reading JSON back, as far as tilecut needs it: the members of an LDtk
// project that --append keeps, and a TSJ's tile count. Hand-written and not
// a library's: a TSJ's count is read from its first 64 KiB only, a head cut
// off mid-value that a parser of whole documents refuses, and both readers
// take a few members and pass over the rest.
#ifndef TILECUT_JSON_READER_H
#define TILECUT_JSON_READER_H

#include <stddef.h>

#include <string>

// JSON read from `text` at `at`, each value either taken or passed over.
struct json_reader {
    const std::string &text;
    size_t at = 0;
    // How a project's strings have always been read back: escapes kept as
    // written but for \" and \\, any character after a backslash taken.
    // Otherwise every escape is resolved, \u with surrogate pairs, and one
    // JSON has not refuses the string.
    bool keep_escapes = false;
    // Whether a NUL byte is part of a bare value (a number, true, ...), as
    // it has been for a TSJ's head; else it ends the value.
    bool nul_in_bare_values = false;
};

void json_skip_space(json_reader *r);
// Past white space and `c`; false, having passed the space only, if the
// next character is not `c`.
bool json_take(json_reader *r, char c);
// Whether the next character past white space is `c`, taking neither.
bool json_peek(json_reader *r, char c);
bool json_read_string(json_reader *r, std::string *out);
// An optional minus and at most 15 characters of digits, not followed by a
// fraction or an exponent.
bool json_read_integer(json_reader *r, long long *value);
// A value of any kind passed over, nested at most 64 deep.
bool json_skip_value(json_reader *r, int depth = 0);

// Calls `member(key)` at each member's value of the object at `r`, which
// takes the value or passes over it and returns false if it cannot.
template <typename F>
bool json_read_object(json_reader *r, F member)
{
    if (!json_take(r, '{'))
        return false;
    if (json_take(r, '}'))
        return true;
    do {
        std::string key;
        if (!json_read_string(r, &key) || !json_take(r, ':') || !member(key))
            return false;
    } while (json_take(r, ','));
    return json_take(r, '}');
}

// Calls `element()` at each element of the array at `r`, as above.
template <typename F>
bool json_read_array(json_reader *r, F element)
{
    if (!json_take(r, '['))
        return false;
    if (json_take(r, ']'))
        return true;
    do {
        if (!element())
            return false;
    } while (json_take(r, ','));
    return json_take(r, ']');
}

#endif
