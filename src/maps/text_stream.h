// A text file written as its text is made, in pieces of 64 KiB, through a temporary file and a
// rename: a map of millions of cells would otherwise stand whole in memory, beside the cells it
// was made from.
#ifndef TILECUT_TEXT_STREAM_H
#define TILECUT_TEXT_STREAM_H

#include <string>

#include "output_file.h"

struct text_stream {
    output_file file;
    int error = 0;  // errno of the first write that failed
};

// Passes `text` on to the file once it has grown, all but its last
// character, which the writers look back at; or all of it if `all`.
void pass_on(std::string *text, text_stream *stream, bool all);

// Passes on the rest of `text` and gives the file its name. Returns false
// with errno set, the file removed.
bool finish_stream(const char *file_name, std::string *text, text_stream *stream);

#endif
