// The tile's pixels are copied into its job, as the tile set keeps its own
// for the repeats still to come.
#include "hand_in.h"

#include "run_error.h"
#include "run_palette.h"
#include "signals.h"

void stop_at_safe_point(write_pool *pool)
{
    if (!signal_waiting())
        return;
    std::string error;
    finish_write_pool(pool, &error);
    stop_if_signalled();
}

void hand_in_tile(write_pool *pool, const options &o, bool rgba, std::string path,
                  const uint8_t *tile, size_t bytes, const char *sheet_path, std::string line,
                  const run_palette *palette, int sub_palette)
{
    tile_job job;
    job.line = std::move(line);
    job.path = std::move(path);
    if (palette != nullptr) {
        job.pixels = tile_indices(*palette, tile, o.tile_width, o.tile_height, sub_palette);
        job.palette = &palette->chunks;
    } else {
        job.pixels.assign(tile, tile + bytes);
    }
    job.width = o.tile_width;
    job.height = o.tile_height;
    job.alpha = rgba;
    job.sheet = sheet_path;
    std::string error;
    if (!write_tile_later(pool, std::move(job), &error))
        options_fail("%s", error.c_str());
}
