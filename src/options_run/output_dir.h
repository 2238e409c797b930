// The output directory of an options run: making it, what the files in it
// are called, and which of its names are sheets of the run, never replaced.
#ifndef TILECUT_OUTPUT_DIR_H
#define TILECUT_OUTPUT_DIR_H

#include <set>
#include <string>
#include <vector>

#include "output_file.h"

// Makes `dir` and every missing directory above it, as mkdir -p does; fails
// the run (run_failure) if it cannot, or if it is not a directory.
void make_output_directory(const std::string &dir);

// What a file in the output directory is called: "NAME" in the current
// directory, else "DIR/NAME".
std::string output_path(const std::string &dir, const std::string &name);

// "DIR/N.png".
std::string tile_path(const std::string &dir, long long number);

// The files of `paths` that exist, by device and inode.
std::vector<file_identity> identities_of(const std::vector<std::string> &paths);

// The names in `dir` that are one of `sheets` when the run starts.
std::set<std::string> sheets_among_outputs(const std::string &dir,
                                           const std::vector<file_identity> &sheets);

// Fails the run (run_failure) if `path` is one of `sheets`, whatever name it
// goes by.
void refuse_a_sheet(const std::string &path, const std::vector<file_identity> &sheets);

#endif
