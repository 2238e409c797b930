// Reading a sheet's block rows ahead on a thread of its own, so that the
// next band is decoded while the run cuts this one. Bands come out in the
// walk's order; a failure to read one is told when that band is asked for,
// so the run sees it at the same point as if it read the band itself.
#ifndef TILECUT_BAND_READER_H
#define TILECUT_BAND_READER_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocks.h"
#include "sheet.h"

struct band_reader {
    sheet *source = NULL;
    block_grid grid;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    // Two bands: the reader fills one while the run cuts the other.
    std::vector<uint8_t> bands[2];
    long long filled = 0;     // block rows read so far
    long long released = 0;   // block rows the run has finished with
    bool closing = false;
    long long failed_at = -1;  // the block row that could not be read
    std::string failure;       // why

    // Stops the reader, so that a failure that lets go of it never leaves
    // its thread reading into the bands.
    ~band_reader();
};

// The rows a band of `grid` holds: a tile's height, or fewer when the sheet
// has fewer inside the margin.
int band_rows(const block_grid &grid);

// What two bands of `grid` take, for the memory limit.
long long band_reader_bytes(const block_grid &grid, int sheet_width);

// Starts reading the block rows of `grid` from `source`, which must stay
// open and untouched until stop_band_reader.
void start_band_reader(band_reader *reader, sheet *source, const block_grid &grid);

// Waits for block row `row` (asked for in order, each once) and returns its
// rows inside the margin, `sheet_width` * 4 bytes each; NULL with `error`
// if they could not be read. The band stays valid until release_band.
const uint8_t *next_band(band_reader *reader, int row, std::string *error);

// The run is done with the band of the last next_band.
void release_band(band_reader *reader);

// Stops the reader after the band it is reading; safe to call twice.
void stop_band_reader(band_reader *reader);

#endif
