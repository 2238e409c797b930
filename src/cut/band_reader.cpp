// Two band buffers take turns: the thread fills one while the run cuts the other, and refills a
// buffer only once the run has released its band. Rows between bands are read and dropped; widening
// to RGBA is left to the run's thread, as decoding alone keeps the reader busy.
#include "band_reader.h"

#include <signal.h>

#include <new>
#include <system_error>

#include "signals.h"

namespace {

// Reads and drops `count` rows into `scratch`, a band at a time.
bool skip_rows(sheet *s, int count, int band_rows, uint8_t *scratch, std::string *error)
{
    while (count > 0) {
        int now = count < band_rows ? count : band_rows;
        if (!read_sheet_samples(s, now, scratch, error))
            return false;
        count -= now;
    }
    return true;
}

void run_reader(band_reader *reader)
{
    const block_grid &grid = reader->grid;
    sheet *s = reader->source;
    int read_to = 0;  // the sheet's rows before this one are read
    for (int row = 0; row < grid.rows; row++) {
        std::vector<uint8_t> *band = &reader->bands[row % 2];
        {
            std::unique_lock<std::mutex> locked(reader->lock);
            // The band read two rows ago must be done with first.
            reader->changed.wait(locked, [reader, row] {
                return reader->closing || reader->released >= row - 1;
            });
            if (reader->closing)
                return;
        }
        std::string error;
        int top = block_top(grid, row);
        bool ok = skip_rows(s, top - read_to, band_rows(grid), band->data(), &error) &&
                  read_sheet_samples(s, block_rows_inside(grid, row), band->data(), &error);
        read_to = top + block_rows_inside(grid, row);
        std::lock_guard<std::mutex> locked(reader->lock);
        if (!ok) {
            reader->failed_at = row;
            reader->failure = error;
            reader->changed.notify_all();
            return;
        }
        reader->filled = row + 1;
        reader->changed.notify_all();
    }
}

}  // namespace

int band_rows(const block_grid &grid)
{
    return grid.rows > 0 ? block_rows_inside(grid, 0) : 0;
}

long long band_reader_bytes(const block_grid &grid, int sheet_width)
{
    return 2LL * sheet_width * 4 * band_rows(grid);
}

band_reader::~band_reader()
{
    stop_band_reader(this);
}

void start_band_reader(band_reader *reader, sheet *source, const block_grid &grid)
{
    reader->source = source;
    reader->grid = grid;
    for (std::vector<uint8_t> &band : reader->bands)
        band.resize((size_t)source->width * 4 * band_rows(grid));
    sigset_t before;
    block_outside_signals(&before);
    try {
        reader->reader = std::thread(run_reader, reader);
    } catch (const std::system_error &) {
        // No memory for the thread's stack, or no more threads allowed.
        pthread_sigmask(SIG_SETMASK, &before, NULL);
        throw std::bad_alloc();
    }
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

const uint8_t *next_band(band_reader *reader, int row, std::string *error)
{
    std::unique_lock<std::mutex> locked(reader->lock);
    reader->changed.wait(locked, [reader, row] {
        return reader->filled > row || reader->failed_at >= 0;
    });
    if (reader->filled <= row) {
        *error = reader->failure;
        return NULL;
    }
    locked.unlock();
    // Widened here, on the run's thread, as the reader's thread is the
    // slowest of the run's: decoding alone keeps it busy.
    uint8_t *band = reader->bands[row % 2].data();
    widen_sheet_rows(*reader->source, block_rows_inside(reader->grid, row), band);
    return band;
}

void release_band(band_reader *reader)
{
    std::lock_guard<std::mutex> locked(reader->lock);
    reader->released++;
    reader->changed.notify_all();
}

void stop_band_reader(band_reader *reader)
{
    {
        std::lock_guard<std::mutex> locked(reader->lock);
        reader->closing = true;
        reader->changed.notify_all();
    }
    if (reader->reader.joinable())
        reader->reader.join();
}
