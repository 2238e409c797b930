// Writing new tiles on a pool of threads while the run goes on cutting. The
// run decides every tile's number, so which tiles are written, under which
// names, and what is printed do not depend on the number of threads; a line
// handed to the pool is printed once every tile handed in before it is on
// disk, so standard output comes out in the same order for any number.
#ifndef TILECUT_WRITE_POOL_H
#define TILECUT_WRITE_POOL_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output_file.h"
#include "tile_encoder.h"

// The most threads that write at once: with the tiles waiting for them
// (tiles_ready_a_writer a writer) and those each prepares (up to
// tiles_taken_at_once), the open temporary files stay within the register of
// unfinished files (cleanup), which has room for most_unfinished_files;
// write_pool.cpp asserts it. A writer takes a few tiles at a time: each take
// costs a turn of the pool's lock, and with every core writing, the lock was
// what they waited for.
const int most_write_threads = 32;
const int tiles_ready_a_writer = 4;
const int tiles_taken_at_once = 3;

// How -j N threads share the work beside the run's own thread, which cuts
// too and decides: a third of them cut a band's blocks with it, the others
// encode and write tiles, as a band takes less time to cut than its tiles
// take to write. Threads past that only wait on one another and on the
// directory the tiles go into. With N of 2 or more there are at least two
// writers; with N = 1 the run's thread does it all.
struct thread_split {
    int writers = 1, cutters = 0;
};
thread_split split_jobs(int jobs);

// One tile to write, with what it needs to be checked and written alone.
struct tile_job {
    std::string path;
    std::vector<uint8_t> pixels;  // rows of width * 3 bytes (RGB) or * 4 (RGBA)
    int width = 0, height = 0;
    bool alpha = false;
    const tile_palette *palette = nullptr;  // else `pixels` are its packed indices
    const char *sheet = nullptr;  // the sheet it was cut from, for a message
    // Printed once the tile is written, after the lines handed in before it.
    // Made before the tile goes to be written, so that no allocation can
    // fail between the tile's file and its line.
    std::string line;
};

// A tile whose bytes are on disk but have no name yet.
struct ready_tile {
    tile_job job;
    prepared_file file;
    std::vector<uint8_t> bytes;  // the file's bytes again, for the named fallback
};

struct write_pool {
    int threads = 0;  // 1: every tile is written at once on the calling thread
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable work_ready, room_ready;
    std::deque<std::pair<long long, tile_job>> queue;  // tiles by sequence number
    // The run's own: tiles handed in but not yet queued. They go to the
    // writers a few at a time, as waking a writer costs the run more than
    // the tile does.
    std::vector<std::pair<long long, tile_job>> waiting;
    long long handed_in = 0;          // tiles handed in so far
    long long taken = 0;              // tiles the writers have taken from the queue
    long long written_prefix = 0;     // every tile before this one is written
    int busy = 0;                     // writers with a tile in hand
    // Tiles prepared but not yet named, by sequence number: one thread at a
    // time names them, in order, while the others go on preparing.
    std::map<long long, ready_tile> ready;
    bool naming = false;
    // Tiles named ahead of their turn, under a name nothing had, and tiles
    // that could not be written: kept until every tile before them is
    // written, as a failure makes the run take back the first and write
    // both again one at a time (settle_failure in write_pool.cpp).
    std::map<long long, tile_job> named_ahead;
    std::map<long long, tile_job> failed;
    // A tile failed, or a writer ran out of memory: the writers take no new
    // tile until the run's thread has settled it.
    bool paused = false;
    bool out_of_memory = false;
    // The earliest tile a writer lost so, and its sheet: the message names
    // the sheet, as the run's own thread does when memory runs out there.
    long long out_of_memory_at = -1;
    const char *out_of_memory_sheet = nullptr;
    std::deque<std::pair<long long, std::string>> lines;  // printed once written_prefix reaches it
    bool closing = false;
    int idle_writers = 0;      // writers waiting for work
    bool run_waiting = false;  // the run's thread waits for room in the queue
    long long failed_at = -1;  // the first tile (in sequence) that could not be written
    std::string failure;       // why
    tile_compression compression = tile_compression::standard;
    tile_encoder scratch;      // the calling thread's, with one thread, and for failures
    std::vector<file_identity> kept;  // files no tile may replace

    // A pool let go of before finish_write_pool (a failure on the way) ends
    // its writers after the tiles they have begun.
    ~write_pool();
};

// The most the pool holds at once for tiles of `tile_bytes` bytes in
// `tile_height` rows whose paths are at most `path_bytes` long, for the
// memory limit: the tiles handed in and not yet named, each with its pixels
// and, once encoded, its file's bytes, and each writer's encoder (its
// compressor at that level and its buffers).
long long write_pool_bytes(int threads, tile_compression compression, size_t tile_bytes,
                           int tile_height, size_t path_bytes);

// Starts `threads` writers (1 to most_write_threads), that compress tiles
// as `compression` says and never write a tile over one of `kept` (the
// run's sheets). Throws std::bad_alloc if a thread cannot be started; those
// started are stopped by finish_write_pool.
void start_write_pool(write_pool *pool, int threads, tile_compression compression,
                      const std::vector<file_identity> &kept);

// Hands a tile in to be written. Returns false with `error` ("NAME: REASON")
// if a tile could not be written: the pool has then stopped, and the lines of
// the tiles before it are printed.
bool write_tile_later(write_pool *pool, tile_job job, std::string *error);

// Passes the tiles handed in so far on to the writers, as write_tile_later
// does once it holds a few: called when the run has none for a while.
bool pass_on_tiles(write_pool *pool, std::string *error);

// Prints `line` and a newline on standard output once every tile handed in
// so far is written.
void print_in_order(write_pool *pool, std::string line);

// Waits until every tile handed in so far is written and prints the lines
// before them, the writers staying ready for more: after it the process is
// where a run on one thread would be. Returns false with `error` as
// write_tile_later does.
bool wait_for_writes(write_pool *pool, std::string *error);

// Waits for every tile and prints every line. Returns false with `error` as
// write_tile_later does.
bool finish_write_pool(write_pool *pool, std::string *error);

#endif
