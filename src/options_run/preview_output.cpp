// The preview is painted one row at a time from one row of the sheet; every failure leaves no
// file, the temporary one removed by the row writer, and a signal is answered between rows.
#include "preview_output.h"

#include <string.h>

#include "memory_limit.h"
#include "output_dir.h"
#include "png_io.h"
#include "png_rows.h"
#include "run_error.h"
#include "signals.h"

namespace {

// The writer, closed whatever way the preview ends.
struct open_preview {
    png_row_writer writer;
    ~open_preview() { abandon_png_rows(&writer); }
};

}  // namespace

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

bool write_preview(const options &o, sheet *s, const preview_marks &marks,
                   const memory_ledger &beside, long long memory_limit)
{
    std::string path = preview_path(o, s->path);
    std::string error;
    if (!reopen_sheet(s, o.has_key ? o.key : NULL, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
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
    if (!read_whole_sheet(s, o.has_key ? o.key : NULL,
                          memory_limit - needed + ledger.source, &error))
        options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
    preview_painter painter;
    start_preview_painter(&painter, marks, s->width, o.alpha);
    std::vector<uint8_t> sheet_row((size_t)s->width * 4), preview_row((size_t)s->width * 3);
    open_preview preview;
    png_write_error failed =
        open_png_rows(path.c_str(), s->width, s->height, png_colour::rgb, &preview.writer);
    for (int y = 0; y < s->height && failed == png_write_error::none; y++) {
        if (signal_waiting())
            return false;
        if (!read_sheet_rows(s, 1, sheet_row.data(), &error))
            options_fail_after_writes("%s: %s", s->path.c_str(), error.c_str());
        paint_preview_row(&painter, y, sheet_row.data(), preview_row.data());
        failed = write_png_row(&preview.writer, preview_row.data());
    }
    struct stat written;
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
