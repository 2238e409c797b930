// XML text built element by element, each on a line of its own.
#include "xml_writer.h"

#include "markup_text.h"

// Appends XML to `out`, with the stack of open elements giving indentation and closing names;
// attributes must come right after xml_start, and each xml_end needs an element still open.
void xml_close_start_tag(xml_writer *w)
{
    if (w->in_start_tag)
        w->out += ">";
    w->in_start_tag = false;
}

void xml_start(xml_writer *w, const char *element)
{
    xml_close_start_tag(w);
    // The root needs no newline: the XML declaration already ends in one.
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

void xml_end(xml_writer *w)
{
    if (w->in_start_tag) {
        w->out += "/>";
        w->in_start_tag = false;
    } else {
        if (w->out.back() != '\n')
            w->out += "\n";
        // The element is still on the stack, so depth 2 gives 1 space, as its start tag had.
        w->out.append(w->open.size() - 1, ' ');
        w->out += "</" + w->open.back() + ">";
    }
    w->open.pop_back();
    if (w->open.empty())
        w->out += "\n";
}
