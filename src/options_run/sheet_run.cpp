// The options run from start to end: every sheet looked at before anything is written, the
// output directory locked, the tile set set up, each sheet cut in turn (sheet_cut.cpp), what
// --max-tiles or --no-new-tiles deferred written once the budget is known, and the maps last.
#include "sheet_run.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "append.h"
#include "band_cutter.h"
#include "blocks.h"
#include "dir_lock.h"
#include "frame_run.h"
#include "hand_in.h"
#include "image_io.h"
#include "map_output.h"
#include "memory_ledger.h"
#include "memory_limit.h"
#include "output_dir.h"
#include "preview.h"
#include "preview_output.h"
#include "run_defaults.h"
#include "run_error.h"
#include "run_palette.h"
#include "run_sub_palettes.h"
#include "run_words.h"
#include "sheet.h"
#include "sheet_cut.h"
#include "signals.h"
#include "standard_output.h"
#include "tile_budget.h"
#include "thousands.h"
#include "tile_set.h"
#include "write_pool.h"

namespace {

// Writes a sheet's preview; a signal that comes meanwhile ends the run at
// the safe point, its preview left unmade.
void preview_sheet(const options &o, sheet *s, const preview_marks &marks,
                   const memory_ledger &beside, long long memory_limit, write_pool *pool,
                   const tile_palette *palette = NULL)
{
    if (!write_preview(o, s, marks, beside, memory_limit, palette)) {
        close_sheet(s);
        stop_at_safe_point(pool);
    }
}

// How the run's blocks become tiles. A map's tiles are RGBA, the key colour
// clear, as no engine that loads Tiled maps honours a tile set's
// transparent colour; tiles there from before keep their kind, so that the
// earlier maps draw as they did. --alpha always writes RGBA.
cut_rule run_cut_rule(const options &o, const earlier_tiles &there)
{
    cut_rule rule;
    rule.keep_alpha = o.alpha;
    rule.has_key = o.has_key;
    rule.key_tolerance = o.key_tolerance;
    memcpy(rule.key, o.key, 3);
    bool map_rgba = o.map != map_format::none && o.has_key;
    rule.rgba = o.alpha || (there.numbers.empty() ? map_rgba : there.rgba);
    return rule;
}

// A map run onto RGB tiles keeps the key colour in its tiles: it says so,
// and how to have it clear.
void say_how_earlier_tiles_are_kept(const options &o, const earlier_tiles &there,
                                    const cut_rule &rule)
{
    bool map_rgba = o.map != map_format::none && o.has_key;
    if (there.numbers.empty() || rule.rgba || !map_rgba || o.level == verbosity::quiet)
        return;
    fprintf(stderr, "tilecut: %s is RGB: the new tiles are RGB too, key colour and all, so that "
            "the earlier maps draw as they did; cut into another directory for tiles whose key "
            "colour is clear\n", tile_path(o.output_dir, there.numbers.front()).c_str());
}

// What the run's steps share, from the sheets looked at to the maps written.
struct sheet_run {
    const options *o = NULL;
    write_pool *pool = NULL;
    band_cutter *cutter = NULL;
    const char **cutting = NULL;  // the sheet being read or cut, for a message
    std::vector<sheet> sheets;
    std::vector<file_identity> sheet_files;
    std::set<std::string> sheets_there;  // tile names that are sheets
    int jobs = 0;
    run_memory memory;
    cut_rule rule;
    tile_set set;
    size_t earlier_tiles = 0;  // the set's tiles there from before, with --append
    std::vector<sheet_map> maps;
    // With --max-tiles: what the cut would write and print, the summaries'
    // counts, and the previews' marks, until the budget is known.
    deferred_output deferred;
    deferred_output *deferring = NULL;  // &deferred with --max-tiles or --no-new-tiles
    std::vector<sheet_counts> summaries;
    std::vector<preview_marks> kept_marks;
    run_palette palette;  // with --indexed
    // With -t auto, what the first sheet chose, its offset found already
    // with --offset=auto.
    bool size_chosen = false;
    size_choice chosen;
    options first_sheet;
    // With --frames: every frame after the first is cut on the first's
    // grid, and the animations go into the tile set.
    options later_frames;
    std::vector<tile_animation> animations;
};

// Every sheet's header is read before anything is made or written, so
// that a sheet that cannot be cut ends the run before the first tile.
void look_at_sheets(sheet_run *run)
{
    const options &o = *run->o;
    run->sheets = std::vector<sheet>(o.sheets.size());
    for (size_t i = 0; i < o.sheets.size(); i++) {
        *run->cutting = o.sheets[i].c_str();
        std::string error;
        if (!look_at_sheet(o.sheets[i], o.has_key ? o.key : NULL, &sdl_picture_reader,
                           &run->sheets[i], &error))
            options_fail("%s: %s", o.sheets[i].c_str(), error.c_str());
    }
    *run->cutting = NULL;
    // Frames of one picture are of one size.
    const sheet &first = run->sheets[0];
    for (size_t i = 1; i < run->sheets.size() && o.frame_ms > 0; i++)
        if (run->sheets[i].width != first.width || run->sheets[i].height != first.height)
            options_fail("%s is %dx%d, not %dx%d as %s is: --frames needs every frame of one size",
                         o.sheets[i].c_str(), run->sheets[i].width, run->sheets[i].height,
                         first.width, first.height, o.sheets[0].c_str());
}

// A run that made the directory and ended before writing into it
// removes it, maybe while this one waited for its lock: then the
// directory is made and locked again.
void lock_output_directory(const options &o)
{
    for (;;) {
        make_output_directory(o.output_dir);
        struct stat made, locked;
        if (stat(o.output_dir.c_str(), &made) != 0)
            continue;
        std::string lock_error;
        if (!lock_directory(o.output_dir.c_str(), &lock_error))
            options_fail("%s: %s", o.output_dir.c_str(), lock_error.c_str());
        if (stat(o.output_dir.c_str(), &locked) == 0 && locked.st_dev == made.st_dev &&
            locked.st_ino == made.st_ino)
            break;
    }
}

// The threads, the memory limit, the cut rule and the tile set (with the
// tiles there from before, with --append), and the writers and cutters
// started.
void set_up_tiles(sheet_run *run)
{
    const options &o = *run->o;
    run->jobs = o.jobs != 0 ? o.jobs : default_jobs(most_write_threads);
    thread_split split = split_jobs(run->jobs);
    run->memory.limit = o.memory_limit != 0 ? o.memory_limit : default_memory_limit();
    run->sheet_files = identities_of(o.sheets);
    earlier_tiles there;
    if (o.append)
        there = look_at_earlier_tiles(o);
    check_ldtk_append(o);
    run->rule = run_cut_rule(o, there);
    const cut_rule &rule = run->rule;
    run->memory.writers = write_pool_bytes(split.writers, o.compression,
                                           tile_bytes(o.tile_width, o.tile_height, rule.rgba),
                                           o.tile_height, tile_path(o.output_dir, INT_MIN).size());
    tile_set *set = &run->set;
    *set = run_tile_set(o, o.tile_width, o.tile_height, rule);
    read_earlier_tiles(o, there, rule, run->memory.limit, set);
    // The tile set is written anew: the animations there are kept in it.
    if (o.append && o.map != map_format::none && o.map != map_format::ldtk)
        run->animations = read_earlier_animations(o, *set);
    say_how_earlier_tiles_are_kept(o, there, rule);
    run->sheets_there = sheets_among_outputs(o.output_dir, run->sheet_files);
    refuse_previews_over_sheets(o, run->sheet_files);
    run->earlier_tiles = set->count;
    start_write_pool(run->pool, split.writers, o.compression, run->sheet_files);
    start_band_cutter(run->cutter, split.cutters);
    // --no-new-tiles is a budget of no tile past those there.
    // --indexed knows the bit depth once every tile is found; --atlas-max
    // which atlas each animated tile and its frames fall in; --frames over
    // RGB tiles whether a block is empty in some frames only, which fails.
    bool animated = o.frame_ms > 0 || !run->animations.empty();
    bool frames_over_rgb = o.frame_ms > 0 && !rule.rgba && set->count > 0;
    run->deferring = o.max_tiles != 0 || o.no_new_tiles || o.indexed ||
                             (o.atlas && o.atlas_max > 0 && animated) || frames_over_rgb
                         ? &run->deferred
                         : NULL;
    run->deferred.earlier = set->count;
    if (o.indexed) {
        run->palette = make_run_palette(rule);
        run->palette.sub_size = o.palettes != 0 ? o.colors : 0;
        // The palette there is kept, the sheets' own only for a new set
        // whose tiles need no sub-palettes.
        take_palette_there(o, there.numbers, &run->palette);
        if (there.numbers.empty() && o.palettes == 0)
            offer_sheet_palette(run->sheets, rule, &run->palette);
        run->deferred.palette = &run->palette;
    }
}

// -t auto: the size of the tiles there with --append, else the one
// choose_tile_size takes on the first sheet, which every sheet is cut at,
// in `sized`.
void choose_size(sheet_run *run, const options &o, options *sized)
{
    *sized = o;
    sized->tile_auto = false;
    earlier_tiles there;
    if (o.append)
        there = look_at_earlier_tiles(o);
    if (!there.numbers.empty()) {
        sized->tile_width = there.width;
        sized->tile_height = there.height;
        // The checks of a size given, on the size found there.
        if (o.map == map_format::ldtk && there.width != there.height)
            options_fail("--map=ldtk needs square tiles, not %dx%d: an LDtk grid is square",
                         there.width, there.height);
        if (o.rotations && there.width != there.height)
            options_fail("--rotations needs square tiles, not %dx%d", there.width, there.height);
        if (o.offset_x >= (long long)there.width + o.spacing ||
            o.offset_y >= (long long)there.height + o.spacing)
            options_fail("--offset: %lld,%lld is not less than the tile and its spacing "
                         "(%lld,%lld)", o.offset_x, o.offset_y,
                         (long long)there.width + o.spacing, (long long)there.height + o.spacing);
        return;
    }
    long long limit = o.memory_limit != 0 ? o.memory_limit : default_memory_limit();
    run_memory memory;
    memory.limit = limit;
    int jobs = o.jobs != 0 ? o.jobs : default_jobs(most_write_threads);
    sheet &s = run->sheets[0];
    *run->cutting = o.sheets[0].c_str();
    std::string error;
    if (!reopen_sheet(&s, o.has_key ? o.key : NULL, &error))
        options_fail("%s: %s", s.path.c_str(), error.c_str());
    cut_rule rule = run_cut_rule(o, there);
    run->chosen = choose_tile_size(&s, o, rule, memory, run->pool, jobs);
    sized->tile_width = run->chosen.width;
    sized->tile_height = run->chosen.height;
    memory.writers = write_pool_bytes(split_jobs(jobs).writers, o.compression,
                                      tile_bytes(sized->tile_width, sized->tile_height, rule.rgba),
                                      sized->tile_height, tile_path(o.output_dir, INT_MIN).size());
    check_chosen_cut(&s, *sized, rule, memory, run->chosen);
    close_sheet(&s);
    *run->cutting = NULL;
    run->size_chosen = true;
    run->first_sheet = *sized;
    run->first_sheet.offset_auto = false;
    run->first_sheet.offset_x = run->chosen.offset_x;
    run->first_sheet.offset_y = run->chosen.offset_y;
}

// Says the size -t auto chose, before the first sheet's cut.
void say_size(sheet_run *run)
{
    const options &o = *run->o;
    if (!run->size_chosen || o.level == verbosity::quiet)
        return;
    const size_choice &c = run->chosen;
    std::string line = size_line(o.sheets[0].c_str(), c.width, c.height, c.offset_x,
                                 c.offset_y, c.count, o.offset_auto ? &c.zero : NULL, c.unsure);
    if (run->deferring != NULL)
        defer_text(run->deferring, 0, std::move(line));
    else
        print_in_order(run->pool, line);
}

// Cuts sheet `i`, then prints its summary and writes its preview, or with
// --max-tiles keeps them for later; its map is kept for the map files.
void cut_and_keep(sheet_run *run, size_t i)
{
    const options &o = *run->o;
    write_pool *pool = run->pool;
    run_memory &memory = run->memory;
    deferred_output *deferring = run->deferring;
    sheet &s = run->sheets[i];
    *run->cutting = o.sheets[i].c_str();
    std::string error;
    // The image library may crash on a sheet, which ends the run at
    // once: the tiles handed in are written and their lines printed
    // first, so that it finds what a run on one thread leaves.
    if (!wait_for_writes(pool, &error))
        options_fail("%s", error.c_str());
    if (!reopen_sheet(&s, o.has_key ? o.key : NULL, &error))
        options_fail_after_writes("%s: %s", s.path.c_str(), error.c_str());
    // The first sheet's offset, with -t auto, was found with its size.
    const options &sheet_o = i == 0 && run->size_chosen ? run->first_sheet
                             : i > 0 && o.frame_ms > 0 ? run->later_frames
                                                       : o;
    sheet_tally tally = cut_sheet(&s, (int)i, sheet_o, run->rule, run->sheets_there, memory,
                                  run->cutter, &run->set, deferring, pool, run->jobs);
    close_sheet(&s);
    if (i == 0) {
        run->later_frames = sheet_o;
        run->later_frames.offset_auto = false;
        run->later_frames.offset_x = tally.offset_x;
        run->later_frames.offset_y = tally.offset_y;
    }
    if (o.level != verbosity::quiet && deferring == NULL)
        print_summary(pool, s, tally.counts, o.tolerance > 0);
    // With --frames the first frame's preview stands for them all, written
    // once the animated blocks are known.
    bool previewed = o.preview && (o.frame_ms == 0 || i == 0);
    if (previewed && deferring == NULL && o.frame_ms == 0) {
        memory_ledger beside;
        beside.tiles = tile_set_bytes(run->set, (long long)run->set.count);
        beside.earlier_maps = memory.earlier_maps;
        beside.writers = memory.writers;
        beside.block_map = map_cells_bytes(tally.map);
        beside.marks = preview_marks_bytes(tally.marks.grid);
        preview_sheet(o, &s, tally.marks, beside, memory.limit, pool);
    } else if (previewed) {
        memory.earlier_marks =
            bytes_plus(memory.earlier_marks, preview_marks_bytes(tally.marks.grid));
        run->kept_marks.push_back(std::move(tally.marks));
    }
    tally.marks = preview_marks();
    if (o.map != map_format::none) {
        memory.earlier_maps = bytes_plus(memory.earlier_maps, map_cells_bytes(tally.map));
        run->maps.push_back(std::move(tally.map));
    }
    tally.map = sheet_map();
    // What is left is the counts alone, kept for the summary line.
    if (o.level != verbosity::quiet && deferring != NULL) {
        defer_line(deferring, deferred_kind::summary, (int)i, 0, 0,
                   (long long)run->summaries.size(), 0);
        run->summaries.push_back(tally.counts);
    }
}

// With --frames, once every frame is cut: their maps become the first's,
// its changing blocks animated.
void animate(sheet_run *run)
{
    const options &o = *run->o;
    const run_memory &memory = run->memory;
    memory_ledger held;
    held.earlier_maps = memory.earlier_maps;
    held.writers = memory.writers;
    if (run->deferring != NULL)
        held.deferred = deferred_bytes(run->deferred);
    frame_result made = animate_run_frames(o, run->rule, run->maps, run->animations,
                                           run->sheets_there, run->later_frames.offset_x,
                                           run->later_frames.offset_y, held, memory.limit,
                                           &run->set, run->deferring, run->pool);
    if (o.preview) {
        mark_animated_blocks(made, run->set, &run->kept_marks[0]);
        if (run->deferring == NULL) {
            memory_ledger beside;
            beside.tiles = tile_set_bytes(run->set, (long long)run->set.count);
            beside.earlier_maps = memory.earlier_maps;
            beside.writers = memory.writers;
            beside.earlier_marks = memory.earlier_marks;
            *run->cutting = o.sheets[0].c_str();
            preview_sheet(o, &run->sheets[0], run->kept_marks[0], beside, memory.limit,
                          run->pool);
            *run->cutting = NULL;
            run->kept_marks.clear();
        }
    }
    run->maps.clear();
    run->maps.push_back(std::move(made.map));
    run->animations = std::move(made.animations);
}

// With --max-tiles, once every sheet is cut: the previews show which
// blocks are past the budget, so they are written even when the run fails
// for it, and nothing else is; within it, the tiles and lines kept back
// follow. A run with --no-new-tiles that meets a new block writes nothing,
// not even the previews: the directory is the set it must leave as it was.
void settle_deferred(sheet_run *run)
{
    const options &o = *run->o;
    check_no_new_tiles(o, run->deferred);
    check_animations_in_atlases(o, run->set, run->animations);
    if (o.palettes != 0)
        settle_sub_palettes(o, run->set, &run->palette);
    else if (o.indexed)
        settle_run_palette(o, &run->palette);
    const run_memory &memory = run->memory;
    memory_ledger beside;
    beside.tiles = tile_set_bytes(run->set, (long long)run->set.count);
    beside.earlier_maps = memory.earlier_maps;
    beside.writers = memory.writers;
    beside.earlier_marks = memory.earlier_marks;
    beside.deferred = deferred_bytes(run->deferred);
    for (size_t i = 0; i < run->kept_marks.size(); i++) {
        *run->cutting = o.sheets[i].c_str();
        preview_sheet(o, &run->sheets[i], run->kept_marks[i], beside, memory.limit, run->pool,
                      o.indexed ? &run->palette.chunks : NULL);
    }
    *run->cutting = NULL;
    check_tile_budget(o, run->set, run->earlier_tiles, run->deferred);
    write_deferred(o, run->rule.rgba, run->sheets, run->set, run->earlier_tiles, run->deferred,
                   run->summaries, run->pool, o.indexed ? &run->palette : NULL);
}

// Every tile is on disk before a map or tile set names it; standard output
// may be a file on a full disk: the run says so rather than exit 0.
void finish_run(sheet_run *run)
{
    const options &o = *run->o;
    std::string error;
    if (!finish_write_pool(run->pool, &error))
        options_fail("%s", error.c_str());
    if (o.indexed)
        write_palette_file(o, run->palette);
    if (o.map != map_format::none)
        write_map_files(o, run->rule.rgba, run->sheet_files, run->set, run->maps,
                        run->memory.limit, o.indexed ? &run->palette : NULL, &run->animations);
    release_delayed_signals();
    if (!flush_standard_output())
        options_fail("standard output: %s", strerror(errno));
}

// Cuts every sheet and writes what --map adds; a failure is thrown up to
// run_sheets (run_error.h). `cutting` names the sheet being read or cut,
// for a message.
void cut_sheets(const options &o, sheet_run *state, write_pool *pool, band_cutter *cutter,
                const char **cutting)
{
    handle_fatal_signals();
    if (!guard_standard_output())
        options_fail("standard output: %s", strerror(errno));
    sheet_run &run = *state;
    run.o = &o;
    run.pool = pool;
    run.cutter = cutter;
    run.cutting = cutting;
    look_at_sheets(&run);
    lock_output_directory(o);
    delay_signals_until_safe_points();
    options sized = o;
    if (o.tile_auto) {
        choose_size(&run, o, &sized);
        run.o = &sized;
    }
    set_up_tiles(&run);
    say_size(&run);
    for (size_t i = 0; i < run.sheets.size(); i++)
        cut_and_keep(&run, i);
    *cutting = NULL;
    stop_band_cutter(cutter);
    if (o.frame_ms > 0)
        animate(&run);
    if (run.deferring != NULL)
        settle_deferred(&run);
    finish_run(&run);
}

}  // namespace

int run_sheets(const options &o)
{
    // Outside the cut, so that a failure that waits for the writes finds the
    // writers; each of these ends its threads when it goes. The run's state
    // comes first, to outlive the writers: the tiles they finish on a failure
    // point into its sheets and palette.
    sheet_run run;
    write_pool pool;
    band_cutter cutter;
    const char *cutting = NULL;  // points into `o`, which outlives the cut's sheets
    try {
        cut_sheets(o, &run, &pool, &cutter, &cutting);
    } catch (const run_failure &failure) {
        return end_failed_run(&pool, failure);
    } catch (const std::bad_alloc &) {
        // The limit counts what the run holds, not what the machine has
        // left: an allocation may fail anywhere. The cutter stops first, and
        // the failure keeps what was written and removes what is unfinished.
        stop_band_cutter(&cutter);
        std::string where = cutting != NULL ? std::string(cutting) + ": " : std::string();
        return end_failed_run(&pool, run_failure{where + "out of memory", true});
    }
    return 0;
}
