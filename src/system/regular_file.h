// Opening a file to read it only if it is a regular file: a FIFO with no
// writer, a device or a socket is refused at once, never waited on.
#ifndef TILECUT_REGULAR_FILE_H
#define TILECUT_REGULAR_FILE_H

#include <string>

#include "output_file.h"

// Opens `path` for reading (blocking, close-on-exec) if it is a regular
// file, with its device and inode in `identity`; else -1 with `error` (the
// system's reason, "Is a directory", or "not a regular file (a FIFO): ...").
int open_regular_file(const char *path, file_identity *identity, std::string *error);

#endif
