// JSON written value by value, laid out as Tiled writes it: members of
// objects on lines of their own, arrays of numbers on one. Every string and
// key goes through json_quoted, and the text is passed on to its file as it
// grows.
#ifndef TILECUT_JSON_WRITER_H
#define TILECUT_JSON_WRITER_H

#include <string>
#include <vector>

#include "text_stream.h"

// `out` holds what is not yet passed on to `stream`.
struct json_writer {
    std::string out;
    text_stream stream;
    struct level {
        bool is_object;
        bool empty;
        bool holds_objects;  // an array whose elements go on lines of their own
    };
    std::vector<level> open;
    bool after_key = false;
};

// An object (`is_object`) or array begun, and the innermost one ended.
void json_begin(json_writer *w, bool is_object);
void json_end(json_writer *w);
// A member's key; its value follows.
void json_key(json_writer *w, const char *key);
void json_string(json_writer *w, const std::string &value);
void json_number(json_writer *w, long long value);
void json_bool(json_writer *w, bool value);
void json_member(json_writer *w, const char *key, const std::string &value);
void json_member(json_writer *w, const char *key, long long value);

#endif
