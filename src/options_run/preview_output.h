// --preview: NAME.preview.png for each sheet, written once the sheet is cut
// by reading the sheet again row by row beside its marks, through a
// temporary file renamed into place, so that no preview is held whole; with
// --indexed a palette PNG where its colours fit one.
#ifndef TILECUT_PREVIEW_OUTPUT_H
#define TILECUT_PREVIEW_OUTPUT_H

#include <string>
#include <vector>

#include "memory_ledger.h"
#include "options.h"
#include "output_file.h"
#include "preview.h"
#include "sheet.h"
#include "tile_encoder.h"

// "DIR/NAME.preview.png" for the sheet in `sheet_path`.
std::string preview_path(const options &o, const std::string &sheet_path);

// Fails the run (run_failure) if a preview's file would be one of the
// run's `sheets`: called before anything is written.
void refuse_previews_over_sheets(const options &o, const std::vector<file_identity> &sheets);

// Writes the preview of `s` (closed: it is opened again and must be the
// same file), cut as `marks` say. `beside` is what the run holds beside it;
// with the picture's rows (or the picture, for one read whole) and the
// preview's it must fit `memory_limit`. Returns false, leaving no file, if
// a signal waits (the caller stops at its safe point); fails the run
// (run_failure, after the writes handed in) if the preview cannot be made.
// With `tiles` (--indexed, the tiles' palette) the preview is a palette PNG
// of their entries and then the colours it paints that they lack, in the
// order they come, found by painting it once first; RGB past 256 colours.
bool write_preview(const options &o, sheet *s, const preview_marks &marks,
                   const memory_ledger &beside, long long memory_limit,
                   const tile_palette *tiles = nullptr);

#endif
