// Writing a file so that no reader ever sees half of it: the bytes go to a
// temporary file beside its name, named or unnamed, which is given the name
// only once it is complete; on failure or a fatal signal it is removed.
#ifndef TILECUT_OUTPUT_FILE_H
#define TILECUT_OUTPUT_FILE_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// A temporary file being written, and its handle among the unfinished files.
struct output_file {
    FILE *file = NULL;
    int handle = -1;
    char temporary_name[4096];
};

// Makes a new temporary file beside `file_name` and opens it for writing.
// Returns false with errno set.
bool open_output(const char *file_name, output_file *out);

// Flushes, checks and closes the file and renames it to `file_name`; on
// success `written` holds what fstat said of it just before. On failure the
// temporary file is removed and errno says why.
bool finish_output(output_file *out, const char *file_name, struct stat *written);

// Closes and removes the temporary file.
void abandon_output(output_file *out);

// A file by device and inode, however it is named.
struct file_identity {
    dev_t device;
    ino_t inode;
};

// Whether the file `path` names (through symbolic links) is one of `files`.
bool is_one_of(const char *path, const std::vector<file_identity> &files);

// Writes `size` bytes as `file_name` with one write: into a file with no
// name in its directory (O_TMPFILE), which no kill can leave behind, given
// the name once complete if nothing has it yet; otherwise, or where the file
// system has no such files, through a named temporary file and a rename.
// Either way the name shows the whole file or the one that was there. A
// file there that is one of `kept` is not replaced: false with `kept_out`
// set. Returns false with errno set.
bool write_file_at_once(const char *file_name, const void *bytes, size_t size,
                        const std::vector<file_identity> &kept, bool *kept_out);

// A file's bytes on disk, not yet under its name: a file with no name in
// the directory (O_TMPFILE), or where there are none a named temporary file
// beside the name. Writers prepare files at once and name them in turn.
struct prepared_file {
    int unnamed = -1;   // the unnamed file, or -1
    output_file named;  // else the named temporary file (named.file set)
};

// Writes `size` bytes into a new prepared file for `file_name`. Returns
// false with errno set, leaving nothing behind.
bool prepare_file(const char *file_name, const void *bytes, size_t size, prepared_file *out);

// Gives the prepared file the name `file_name` as write_file_at_once does;
// `bytes` are its bytes again, for a file system that cannot link an
// unnamed file. Returns false with errno set or `kept_out`, leaving nothing.
bool name_prepared_file(prepared_file *file, const char *file_name, const void *bytes,
                        size_t size, const std::vector<file_identity> &kept, bool *kept_out);

// Gives an unnamed prepared file the name `file_name` if nothing has that
// name yet, and then lets go of it. Returns false, the file still prepared,
// if the name is taken or the file cannot be linked so: name_prepared_file
// then does what is needed.
bool name_prepared_file_if_free(prepared_file *file, const char *file_name);

// Lets go of a prepared file that will not be named.
void abandon_prepared_file(prepared_file *file);

#endif
