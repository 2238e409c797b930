// JSON text built value by value, commas and line breaks where Tiled puts them.
#include "json_writer.h"

#include "markup_text.h"

namespace {

// What comes before a value: a comma after the previous one, and in an
// object a new line.
void json_before_value(json_writer *w)
{
    // The member's comma was already written when json_key came through here, so its value writes
    // none and only clears the flag.
    if (w->after_key) {
        w->after_key = false;
        return;
    }
    if (w->open.empty())
        return;
    json_writer::level &top = w->open.back();
    if (!top.empty)
        w->out += ",";
    top.empty = false;
}

}  // namespace

void json_key(json_writer *w, const char *key)
{
    json_before_value(w);
    w->out += "\n";
    w->out.append(w->open.size() * 2, ' ');
    w->out += json_quoted(key);
    w->out += ": ";
    w->after_key = true;
}

void json_begin(json_writer *w, bool is_object)
{
    // Only an object directly inside an array starts a new line. An array inside an array stays on
    // the line, so a list of pairs comes out as [[1,2],[3,4]].
    bool in_array = !w->after_key && !w->open.empty() && !w->open.back().is_object;
    json_before_value(w);
    if (in_array && is_object) {
        w->open.back().holds_objects = true;
        w->out += "\n";
        w->out.append(w->open.size() * 2, ' ');
    }
    w->out += is_object ? "{" : "[";
    w->open.push_back({is_object, true, false});
}

void json_end(json_writer *w)
{
    // The level is taken off before the indent is worked out, so the bracket lines up with the
    // line that opened it: an object two deep closes after two spaces. An empty object, or an
    // array of plain values, closes where it stands. Something must be open.
    json_writer::level top = w->open.back();
    w->open.pop_back();
    if ((top.is_object && !top.empty) || top.holds_objects) {
        w->out += "\n";
        w->out.append(w->open.size() * 2, ' ');
    }
    w->out += top.is_object ? "}" : "]";
    if (w->open.empty())
        w->out += "\n";
}

void json_string(json_writer *w, const std::string &value)
{
    json_before_value(w);
    w->out += json_quoted(value);
}

void json_number(json_writer *w, long long value)
{
    json_before_value(w);
    w->out += std::to_string(value);
}

void json_bool(json_writer *w, bool value)
{
    json_before_value(w);
    w->out += value ? "true" : "false";
}

void json_member(json_writer *w, const char *key, const std::string &value)
{
    json_key(w, key);
    json_string(w, value);
}

void json_member(json_writer *w, const char *key, long long value)
{
    json_key(w, key);
    json_number(w, value);
}
