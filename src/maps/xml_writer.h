// XML written element by element, indented as Tiled writes it: every
// attribute value goes through xml_escaped, and the text is passed on to its
// file as it grows.
#ifndef TILECUT_XML_WRITER_H
#define TILECUT_XML_WRITER_H

#include <string>
#include <vector>

#include "text_stream.h"

// `out` holds what is not yet passed on to `stream`.
struct xml_writer {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::vector<std::string> open;  // elements not yet closed
    bool in_start_tag = false;
    text_stream stream;
};

void xml_start(xml_writer *w, const char *element);
void xml_attribute(xml_writer *w, const char *name, const std::string &value);
void xml_attribute(xml_writer *w, const char *name, long long value);
// Ends the start tag of the open element, before character data the caller
// writes to `out` itself.
void xml_close_start_tag(xml_writer *w);
// Ends the open element: "/>" if it holds nothing.
void xml_end(xml_writer *w);

#endif
