// What the XML and JSON writers make, passed on to the file every 64 KiB.
#include "text_stream.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

// Text is held until there is this much of it.
const size_t PASS_ON_AT = 64 * 1024;

}  // namespace

void pass_on(std::string *text, text_stream *stream, bool all)
{
    if (!all && text->size() < PASS_ON_AT)
        return;
    size_t size = all ? text->size() : text->size() - 1;
    if (stream->error == 0 && size > 0 &&
        fwrite(text->data(), 1, size, stream->file.file) != size)
        stream->error = errno != 0 ? errno : EIO;
    text->erase(0, size);
}

// Passes on the rest of `text` and gives the file its name. Returns false
// with errno set, the file removed.
bool finish_stream(const char *file_name, std::string *text, text_stream *stream)
{
    pass_on(text, stream, true);
    if (stream->error != 0) {
        abandon_output(&stream->file);
        errno = stream->error;
        return false;
    }
    struct stat written;
    return finish_output(&stream->file, file_name, &written);
}
