// The preview is painted one row at a time from one row of the sheet; every failure leaves no
// file, the temporary one removed by the row writer, and a signal is answered between rows.
#include "preview_output.h"

#include <stdint.h>
#include <string.h>

#include <unordered_map>

#include "memory_limit.h"
#include "output_dir.h"
#include "png_io.h"
#include "png_rows.h"
#include "run_error.h"
#include "signals.h"

namespace {

// The writer, closed whatever way the preview ends.
struct open_preview {
    // Filled by open_png_rows in write_preview. The destructor also runs after finish_png_rows has
    // succeeded, so abandoning a finished writer must leave the finished file in place.
    png_row_writer writer;
    ~open_preview() { abandon_png_rows(&writer); }
};

// Packs red, green and blue into the low 24 bits, so {255, 128, 0} becomes 0xFF8000. No colour can
// reach UINT32_MAX, which lets the loops below use that value for "no colour yet".
uint32_t rgb_key(const uint8_t *pixel)
{
    return (uint32_t)pixel[0] << 16 | (uint32_t)pixel[1] << 8 | pixel[2];
}

// The preview's palette: the tiles' entries, then each colour the preview
// paints that they lack; false past 256. The sheet is read to its end.
// Returns false too, with `stopped`, if a signal waits.
bool find_preview_palette(const options &o, sheet *s, const preview_marks &marks,
                          const tile_palette &tiles, tile_palette *palette,
                          std::unordered_map<uint32_t, uint8_t> *entries, bool *stopped)
{
    palette->entries.clear();
    // The tiles' entries keep their positions. If a colour stands twice among them, emplace keeps
    // the first index, but both copies still go into the palette, so later indices stay in step
    // with it.
    for (size_t i = 0; i + 3 <= tiles.entries.size(); i += 3) {
        entries->emplace(rgb_key(&tiles.entries[i]), (uint8_t)(i / 3));
        palette->entries.insert(palette->entries.end(), &tiles.entries[i], &tiles.entries[i] + 3);
    }
    // This pass paints just what the writing pass will paint, from the same marks and width, so
    // every colour the writer looks up has an entry.
    preview_painter painter;
    start_preview_painter(&painter, marks, s->width, o.alpha);
    std::vector<uint8_t> sheet_row((size_t)s->width * 4), preview_row((size_t)s->width * 3);
    std::string error;
    for (int y = 0; y < s->height; y++) {
        // Both this return and the one for too many colours give false; only `stopped` tells the
        // caller to end instead of falling back to RGB.
        if (signal_waiting()) {
            *stopped = true;
            return false;
        }
        if (!read_sheet_rows(s, 1, sheet_row.data(), &error))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
        paint_preview_row(&painter, y, sheet_row.data(), preview_row.data());
        // Neighbours are mostly of one colour: the table is asked once a run.
        uint32_t last = UINT32_MAX;
        for (size_t x = 0; x < preview_row.size(); x += 3) {
            uint32_t key = rgb_key(&preview_row[x]);
            size_t count = palette->entries.size() / 3;
            // find first: emplace makes a node even for a colour it has.
            if (key == last || entries->find(key) != entries->end()) {
                last = key;
                continue;
            }
            last = key;
            // With 256 entries already there the index would wrap to 0, but the function gives up
            // on the next line and the caller then leaves the map unused.
            entries->emplace(key, (uint8_t)count);
            if (count == 256)
                return false;
            palette->entries.insert(palette->entries.end(), &preview_row[x], &preview_row[x] + 3);
        }
    }
    size_t count = palette->entries.size() / 3;
    // The smallest PNG palette depth that can number every entry: 4 colours take 2 bits, 5 take 4,
    // and 17 take 8.
    palette->bit_depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
    if (o.indexed_8_bits)
        palette->bit_depth = 8;
    return true;
}

}  // namespace

// For the directory "out" and the sheet "art/cave.png" this is "out/cave.preview.png".
std::string preview_path(const options &o, const std::string &sheet_path)
{
    return output_path(o.output_dir, sheet_name(sheet_path) + ".preview.png");
}

void refuse_previews_over_sheets(const options &o, const std::vector<file_identity> &sheets)
{
    if (!o.preview)
        return;
    for (const std::string &path : o.sheets)
        refuse_a_sheet(preview_path(o, path), sheets);
}

// Memory is checked before the rows are allocated. With `tiles` the sheet is read twice, once to
// gather colours and once to write; otherwise once.
bool write_preview(const options &o, sheet *s, const preview_marks &marks,
                   const memory_ledger &beside, long long memory_limit,
                   const tile_palette *tiles)
{
    std::string path = preview_path(o, s->path);
    std::string error;
    if (!reopen_sheet(s, o.has_key ? o.key : NULL, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    // A copy, so the caller's ledger is left without the preview's rows and the sheet's source.
    memory_ledger ledger = beside;
    ledger.preview_rows = bytes_plus(preview_painter_bytes(marks.grid, s->width),
                                     png_rows_bytes(s->width, png_colour::rgb));
    ledger.source = (long long)sheet_source_bytes(*s);
    long long needed = ledger_total(ledger);
    if (needed > memory_limit)
        options_fail_after_writes("%s: too big for the memory limit: its rows and the sheet's "
                                  "with what the run holds beside them need %s, the limit is %s",
                                  path.c_str(), in_bytes(needed).c_str(),
                                  in_bytes(memory_limit).c_str());
    // The sheet's source is already counted in `needed`, so its share is given back here: with a
    // limit of 100, 70 needed and 20 of that the source, the sheet may take 50.
    if (!read_whole_sheet(s, o.has_key ? o.key : NULL,
                          memory_limit - needed + ledger.source, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    tile_palette palette;
    std::unordered_map<uint32_t, uint8_t> entries;
    bool indexed = false;
    if (tiles != nullptr) {
        bool stopped = false;
        indexed = find_preview_palette(o, s, marks, *tiles, &palette, &entries, &stopped);
        if (stopped)
            return false;
        // The palette pass has used up rows, whether it finished or gave up at the 257th colour,
        // so the sheet must go back to its first row in both cases.
        if (!rewind_sheet(s, o.has_key ? o.key : NULL, &error))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    }
    // A fresh painter, since the one for the palette has already gone through the rows.
    preview_painter painter;
    start_preview_painter(&painter, marks, s->width, o.alpha);
    std::vector<uint8_t> sheet_row((size_t)s->width * 4), preview_row((size_t)s->width * 3);
    std::vector<uint8_t> indices(indexed ? (size_t)s->width : 0), packed;
    // Declared before the file is opened, so that any return or failure below lets go of the
    // writer.
    open_preview preview;
    png_write_error failed = open_png_rows(path.c_str(), s->width, s->height, png_colour::rgb,
                                           &preview.writer, indexed ? &palette : nullptr);
    // A failed open skips the loop and the finish, and a failed row ends the loop; both are
    // reported in the one place below.
    for (int y = 0; y < s->height && failed == png_write_error::none; y++) {
        if (signal_waiting())
            return false;
        if (!read_sheet_rows(s, 1, sheet_row.data(), &error))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
        paint_preview_row(&painter, y, sheet_row.data(), preview_row.data());
        if (!indexed) {
            failed = write_png_row(&preview.writer, preview_row.data());
            continue;
        }
        uint32_t last = UINT32_MAX;
        uint8_t entry = 0;
        for (size_t x = 0; x < indices.size(); x++) {
            uint32_t key = rgb_key(&preview_row[x * 3]);
            // The map is asked only when the colour changes along the row. The first pixel always
            // asks, so `entry` is set before it is used.
            if (key != last)
                entry = entries[key];
            last = key;
            indices[x] = entry;
        }
        // One index a byte becomes `bit_depth` bits a pixel, the form in which a palette PNG's
        // rows are written.
        packed = pack_indices(indices.data(), s->width, 1, palette.bit_depth);
        failed = write_png_row(&preview.writer, packed.data());
    }
    struct stat written;
    // Reached with no failure only once every row is written, so a partial picture never takes the
    // preview's name.
    if (failed == png_write_error::none)
        failed = finish_png_rows(&preview.writer, path.c_str(), &written);
    if (failed != png_write_error::none) {
        // The reason is errno's, which letting go of the writer may change.
        std::string reason = png_write_reason(failed);
        options_fail_after_writes("%s: %s", path.c_str(), reason.c_str());
    }
    close_sheet(s);
    return true;
}
