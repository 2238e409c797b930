// --max-tiles, --no-new-tiles and --preview through the built binary: a run within the budget
// is the run without it, file for file and line for line; a run over it fails naming the first
// block past it and changes nothing on disk; a level mapped against a fixed tile set adds nothing
// to it or is refused; a preview's pixels say what each block became.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>

#include "support.h"

namespace {

// The "block at X,Y written as N.png" lines of a verbose run, in order:
// the sheet and block of each new tile.
std::vector<std::string> written_blocks(const std::string &out)
{
    std::vector<std::string> blocks;
    size_t at = 0;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = out.substr(at, end - at);
        size_t written = line.find(" written as ");
        if (written == std::string::npos)
            continue;
        // "sheet.png: block at 112,48"
        blocks.push_back(line.substr(0, written));
    }
    return blocks;
}

// "level.png: block at 112,48" as the failure names it.
std::string budget_message(const std::string &block, long long needed, long long budget,
                           const std::string &ordinal)
{
    size_t colon = block.find(": block at ");
    return "tilecut: " + block.substr(0, colon) + ": needs " + std::to_string(needed) +
           " tiles, " + std::to_string(needed - budget) + " more than --max-tiles=" +
           std::to_string(budget) + "; the " + ordinal + " is the block at " +
           block.substr(colon + 11) + "\n";
}

// "2nd", "13th": what the message must say, for counts the sheets give.
std::string ordinal_of(long long n)
{
    const char *suffix = n % 100 >= 11 && n % 100 <= 13 ? "th"
                         : n % 10 == 1                  ? "st"
                         : n % 10 == 2                  ? "nd"
                         : n % 10 == 3                  ? "rd"
                                                        : "th";
    return std::to_string(n) + suffix;
}

struct two_sheets {
    temp_dir dir;
    two_sheets()
    {
        write_png_file(dir / "a.png", motif_sheet(3, 6, 4, 5, 7), png_kind::rgb);
        write_png_file(dir / "b.png", motif_sheet(4, 5, 5, 6), png_kind::rgb);
    }
};

// At the count and one over it, a run writes and prints exactly what it
// does without the budget: tiles, maps, tile set, atlas, verbose lines.
TEST(MaxTiles, WithinTheBudgetARunIsTheRunWithout)
{
    two_sheets sheets;
    const std::string &dir = sheets.dir.path;
    std::vector<std::vector<std::string>> forms = {
        {"-v"}, {}, {"-q"}, {"-v", "-m", "tmx", "--atlas", "-f"}, {"-j", "1", "-v"},
        {"-v", "-f", "--tolerance=100"}, {"--offset=auto"}};
    for (const std::vector<std::string> &form : forms) {
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-o", "plain", "a.png", "b.png"});
        run_result plain = run_tilecut(dir, args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        // Near repeats' lines are held back and printed as the rest.
        if (!form.empty() && form.back() == "--tolerance=100") {
            EXPECT_NE(plain.out.find(" off\n"), std::string::npos) << plain.out;
        }
        // Each sheet's offset is said before its own summary, and so held back.
        if (!form.empty() && form.back() == "--offset=auto") {
            EXPECT_EQ(plain.out.find("a.png: grid offset"), 0u) << plain.out;
            EXPECT_GT(plain.out.find("b.png: grid offset"), plain.out.find(" blocks, "))
                << plain.out;
        }
        long long count = 0;
        for (const std::string &name : list_dir(sheets.dir / "plain"))
            count += name.find_first_not_of("0123456789") == name.size() - 4;
        ASSERT_GT(count, 10);
        for (long long budget : {count, count + 1}) {
            SCOPED_TRACE(testing::PrintToString(form) + " --max-tiles=" + std::to_string(budget));
            std::vector<std::string> with = form;
            with.insert(with.end(), {"--max-tiles=" + std::to_string(budget), "-o", "budget",
                                     "a.png", "b.png"});
            run_result run = run_tilecut(dir, with);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, plain.out);
            EXPECT_TRUE(files_in(sheets.dir / "budget") == files_in(sheets.dir / "plain"));
            ASSERT_EQ(run_command({"rm", "-r", sheets.dir / "budget"}), 0);
        }
        ASSERT_EQ(run_command({"rm", "-r", sheets.dir / "plain"}), 0);
    }
}

// Each new option, alone and with the others, writes the same bytes and
// says the same lines at -j 1 as at -j 15: threads change only speed. The
// sheets are noisy (near repeats), one interlaced (read whole), and the
// run appends to tiles cut before it.
TEST(MaxTiles, EveryNewOptionIsTheSameAtOneThreadAndFifteen)
{
    temp_dir dir;
    image noisy = motif_sheet(7, 7, 5, 4, 3);
    std::mt19937 noise(11);
    for (rgb &p : noisy.pixels)
        if (!(p == KEY) && noise() % 3 == 0)
            p = {(uint8_t)(p.r ^ (noise() & 3)), (uint8_t)(p.g ^ (noise() & 3)), p.b};
    write_png_file(dir / "a.png", motif_sheet(3, 6, 4, 5, 7), png_kind::rgb);
    write_png_file(dir / "noisy.png", noisy, png_kind::rgb);
    write_png_file(dir / "laced.png", noisy, png_kind::interlaced);
    write_png_file(dir / "b.png", motif_sheet(4, 5, 5, 6), png_kind::rgba);
    const std::vector<std::string> forms[] = {
        {"--offset=auto"},
        {"--offset=3,5", "--preview", "-m", "tmx"},
        {"--tolerance=6", "--preview"},
        {"--tolerance=6", "-f", "--offset=auto", "-m", "tmj", "--atlas"},
        {"--tolerance=6", "-r", "--alpha", "--preview", "--offset=auto"},
        {"--key-tolerance=4", "--tolerance=3", "--offset=auto", "--preview"},
        {"--max-tiles=5", "--preview", "--tolerance=6"},
        {"--max-tiles=5", "--offset=auto"},
        {"--compression=small", "--offset=auto", "--memory=1G"},
        {"--compression=fast", "-f", "--preview"},
        {"--append", "--tolerance=6", "--offset=auto", "--preview", "-m", "tmx"},
        {"--append", "--max-tiles=40", "--offset=auto"},
    };
    for (const std::vector<std::string> &form : forms) {
        SCOPED_TRACE(testing::PrintToString(form));
        std::vector<run_result> runs;
        for (const char *jobs : {"1", "15"}) {
            std::string out = jobs[1] == '\0' ? "out01" : "out15";
            bool append = std::find(form.begin(), form.end(), "--append") != form.end();
            if (append) {
                run_result first = run_tilecut(dir.path, {"-q", "-j", jobs, "-t", "8x16", "-m",
                                                          "tmx", "-o", out, "a.png"});
                ASSERT_EQ(first.status, 0) << first.err;
            }
            std::vector<std::string> args = {"-v", "-j", jobs, "-t", "8x16", "-o", out};
            args.insert(args.end(), form.begin(), form.end());
            args.insert(args.end(), {"noisy.png", "laced.png", "b.png"});
            runs.push_back(run_tilecut(dir.path, args));
            for (std::string *text : {&runs.back().out, &runs.back().err})
                for (size_t at; (at = text->find("out15/")) != std::string::npos;)
                    text->replace(at, 6, "out01/");
        }
        EXPECT_EQ(runs[1].status, runs[0].status);
        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_TRUE(files_in(dir / "out15") == files_in(dir / "out01"));
        EXPECT_FALSE(files_in(dir / "out01").empty() && runs[0].status == 0);
        ASSERT_EQ(run_command({"rm", "-rf", dir / "out01", dir / "out15"}), 0);
    }
}

// One under the count, and far under it: status 1, the message naming the
// count and the first block past the budget as a verbose run names it, and
// the output directory as it was (or never made).
TEST(MaxTiles, OverTheBudgetNothingIsWritten)
{
    two_sheets sheets;
    const std::string &dir = sheets.dir.path;
    run_result plain = run_tilecut(dir, {"-v", "-o", "plain", "a.png", "b.png"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> blocks = written_blocks(plain.out);
    long long count = (long long)blocks.size();
    ASSERT_GT(count, 10);
    // What a directory holds before: a tile of another run, a map, a stray file.
    ASSERT_EQ(mkdir((sheets.dir / "there").c_str(), 0755), 0);
    write_file(sheets.dir / "there/0.png", read_file(sheets.dir / "plain/3.png"));
    write_file(sheets.dir / "there/a.tmx", "not a map");
    std::map<std::string, std::string> before = files_in(sheets.dir / "there");
    for (long long budget : {count - 1, 1LL, 2LL, 3LL}) {
        for (const std::vector<std::string> &form :
             std::vector<std::vector<std::string>>{{}, {"-v", "-m", "tmx", "--atlas"}, {"-q"}}) {
            SCOPED_TRACE(testing::PrintToString(form) + " --max-tiles=" + std::to_string(budget));
            std::vector<std::string> args = form;
            args.insert(args.end(), {"--max-tiles=" + std::to_string(budget), "-o", "there",
                                     "a.png", "b.png"});
            run_result run = run_tilecut(dir, args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, budget_message(blocks[(size_t)budget], count, budget,
                                              ordinal_of(budget + 1)));
            EXPECT_TRUE(files_in(sheets.dir / "there") == before);
            args[args.size() - 3] = "new/dir";
            run = run_tilecut(dir, args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(access((sheets.dir / "new").c_str(), F_OK), -1) << "a directory was made";
        }
    }
}

// The ordinal of the first tile past the budget, as English writes it.
TEST(MaxTiles, TheFirstTilePastTheBudgetIsNamedByItsOrdinal)
{
    temp_dir dir;
    // 1 x 1 tiles of 130 colours: tile k is the block at k,0.
    image line(130, 1, KEY);
    for (int x = 0; x < line.width; x++)
        line.at(x, 0) = {(uint8_t)x, (uint8_t)(x * 7), 3};
    write_png_file(dir / "line.png", line, png_kind::rgb);
    std::vector<std::pair<long long, std::string>> cases = {
        {1, "2nd"},    {2, "3rd"},    {3, "4th"},    {10, "11th"},  {11, "12th"},
        {12, "13th"},  {20, "21st"},  {21, "22nd"},  {22, "23rd"},  {100, "101st"},
        {110, "111th"}, {111, "112th"}, {112, "113th"}, {120, "121st"}, {0x7f, "128th"}};
    for (const auto &c : cases) {
        run_result run = run_tilecut(
            dir.path, {"-t", "1", "--max-tiles=" + std::to_string(c.first), "line.png"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, budget_message("line.png: block at " + std::to_string(c.first) + ",0",
                                          130, c.first, c.second));
    }
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"line.png"});
}

// With --append the tiles there count: the budget is the tiles there and
// the new ones; a budget below the tiles there names the first of them past it.
TEST(MaxTiles, WithAppendTheTilesThereCount)
{
    two_sheets sheets;
    const std::string &dir = sheets.dir.path;
    run_result first = run_tilecut(dir, {"-v", "-o", "out", "a.png"});
    ASSERT_EQ(first.status, 0) << first.err;
    long long there = (long long)written_blocks(first.out).size();
    ASSERT_EQ(run_command({"cp", "-r", sheets.dir / "out", sheets.dir / "plain"}), 0);
    run_result plain = run_tilecut(dir, {"-v", "--append", "-o", "plain", "b.png"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> added = written_blocks(plain.out);
    long long all = there + (long long)added.size();
    ASSERT_GT((long long)added.size(), 2);
    std::map<std::string, std::string> before = files_in(sheets.dir / "out");

    run_result over = run_tilecut(dir, {"-v", "--append", "--max-tiles=" + std::to_string(all - 1),
                                        "-o", "out", "b.png"});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(over.err, budget_message(added.back(), all, all - 1, ordinal_of(all)));
    EXPECT_TRUE(files_in(sheets.dir / "out") == before);

    run_result under = run_tilecut(dir, {"--append", "--max-tiles=" + std::to_string(there - 1),
                                         "-o", "out", "b.png"});
    EXPECT_EQ(under.status, 1);
    EXPECT_EQ(under.err, "tilecut: needs " + std::to_string(all) + " tiles, " +
                             std::to_string(all - there + 1) + " more than --max-tiles=" +
                             std::to_string(there - 1) + "; the " + ordinal_of(there) +
                             " is out/" + std::to_string(there - 1) + ".png, already there\n");
    EXPECT_TRUE(files_in(sheets.dir / "out") == before);

    run_result at = run_tilecut(dir, {"-v", "--append", "--max-tiles=" + std::to_string(all),
                                      "-o", "out", "b.png"});
    EXPECT_EQ(at.status, 0) << at.err;
    EXPECT_EQ(at.out, plain.out);
    EXPECT_TRUE(files_in(sheets.dir / "out") == files_in(sheets.dir / "plain"));
}

// What the budget holds back until every sheet is cut (a few bytes a line
// or a run of tiles) counts against --memory: a verbose run of a line a
// block that fits without the budget does not with it, and says why.
TEST(MaxTiles, WhatItHoldsBackCountsAgainstTheMemoryLimit)
{
    temp_dir dir;
    write_png_file(dir / "flat.png", image(512, 512, rgb{10, 20, 30}), png_kind::rgb);
    // Two threads: each writer's encoder counts against the limit too.
    std::vector<std::string> args = {"-j", "2", "-t", "1", "--memory=8M"};
    auto with = [&args](std::vector<std::string> more) {
        more.insert(more.begin(), args.begin(), args.end());
        return more;
    };
    run_result plain = run_tilecut(dir.path, with({"-v", "-o", "plain", "flat.png"}));
    ASSERT_EQ(plain.status, 0) << plain.err;
    run_result quiet = run_tilecut(dir.path, with({"--max-tiles=5", "-o", "quiet", "flat.png"}));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    run_result run =
        run_tilecut(dir.path, with({"-v", "--max-tiles=5", "-o", "budget", "flat.png"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string start = "tilecut: flat.png: too much to hold back for --max-tiles: ";
    std::string end = "the limit is 8.0 MiB\n";
    EXPECT_EQ(run.err.substr(0, start.size()), start) << run.err;
    // What it held, counted as the run's other messages count.
    EXPECT_TRUE(std::regex_search(run.err, std::regex("--max-tiles: [1-9][0-9]{0,2}(,[0-9]{3})+ "
                                                      "lines and runs of tiles, held until")))
        << run.err;
    EXPECT_TRUE(run.err.size() > end.size() &&
                run.err.compare(run.err.size() - end.size(), end.size(), end) == 0)
        << run.err;
    EXPECT_EQ(access((dir / "budget").c_str(), F_OK), -1);
    // --indexed holds the tiles back too, until the palette is known, and
    // the message names it.
    run_result indexed = run_tilecut(dir.path, with({"-v", "--indexed", "-o", "idx", "flat.png"}));
    EXPECT_EQ(indexed.status, 1);
    std::string indexed_start = "tilecut: flat.png: too much to hold back for --indexed: ";
    EXPECT_EQ(indexed.err.substr(0, indexed_start.size()), indexed_start) << indexed.err;
    EXPECT_EQ(access((dir / "idx").c_str(), F_OK), -1);
    // So does --atlas-max with --frames, until it is known which atlas each
    // animated tile and its frames fall in.
    run_result split = run_tilecut(dir.path, with({"-v", "--frames=100", "-m", "tmx", "--atlas",
                                                   "--atlas-max=64", "-o", "split", "flat.png",
                                                   "flat.png"}));
    EXPECT_EQ(split.status, 1);
    std::string split_start = "tilecut: flat.png: too much to hold back for --atlas-max: ";
    EXPECT_EQ(split.err.substr(0, split_start.size()), split_start) << split.err;
    EXPECT_EQ(access((dir / "split").c_str(), F_OK), -1);
}

// The preview's colours, as the user's guide's legend gives them.
const rgb NEW_TILE = {0, 220, 0}, REPEAT = {0, 120, 255}, TURNED = {230, 0, 230},
          PAST_BUDGET = {255, 0, 0}, EMPTY_EDGE = {128, 128, 128};

rgb tinted(rgb sheet, rgb colour)
{
    return {(uint8_t)((2 * sheet.r + colour.r) / 3), (uint8_t)((2 * sheet.g + colour.g) / 3),
            (uint8_t)((2 * sheet.b + colour.b) / 3)};
}

rgb dimmed(rgb sheet)
{
    return {(uint8_t)(sheet.r / 4), (uint8_t)(sheet.g / 4), (uint8_t)(sheet.b / 4)};
}

rgb greyed(rgb sheet)
{
    uint8_t grey = (uint8_t)((sheet.r + sheet.g + sheet.b) / 6);
    return {grey, grey, grey};
}

const rgb BORDER = {200, 100, 50};

// A sheet of 16 x 16 blocks with a margin of 1 and a spacing of 2: a tile,
// its repeat, its mirror image, an empty block and another tile, each block
// of one colour but for a mark in a bottom corner, that makes the mirror
// image another orientation.
image preview_sheet(int side)
{
    int step = side + 2;
    image sheet(1 + 5 * step - 2 + 1, 1 + side + 1, BORDER);
    const rgb colours[5] = {{40, 40, 200}, {40, 40, 200}, {40, 40, 200}, KEY, {250, 250, 0}};
    for (int b = 0; b < 5; b++) {
        fill(sheet, 1 + b * step, 1, side, side, colours[b]);
        if (b < 3)
            fill(sheet, 1 + b * step + (b == 2 ? 0 : side - 2), 1 + side - 2, 2, 2, {0, 0, 0});
    }
    return sheet;
}

// Each block is outlined and tinted by what it became; the margin and the
// spacing are dimmed; the tile's number is drawn where the block is big
// enough. The sheet is streamed, or read whole (interlaced) and read again.
class PreviewOfASheet : public testing::TestWithParam<png_kind> {};

TEST_P(PreviewOfASheet, EachBlockIsTintedByWhatItBecame)
{
    temp_dir dir;
    write_png_file(dir / "blocks.png", preview_sheet(16), GetParam());
    run_result run = run_tilecut(dir.path, {"-t", "16", "--margin=1", "--spacing=2", "-f", "-s",
                                            "7", "--preview", "-o", "out", "blocks.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    png_file preview = read_png_file(dir / "out/blocks.preview.png");
    ASSERT_EQ(preview.error, "");
    image sheet = preview_sheet(16);
    ASSERT_EQ(preview.width, sheet.width);
    ASSERT_EQ(preview.height, sheet.height);
    const image &p = preview.picture;
    struct expected_block {
        rgb edge;
        rgb inside;
    };
    rgb blue = {40, 40, 200}, yellow = {250, 250, 0};
    expected_block blocks[5] = {{NEW_TILE, tinted(blue, NEW_TILE)},
                                {REPEAT, tinted(blue, REPEAT)},
                                {TURNED, tinted(blue, TURNED)},
                                {EMPTY_EDGE, greyed(KEY)},
                                {NEW_TILE, tinted(yellow, NEW_TILE)}};
    for (int b = 0; b < 5; b++) {
        SCOPED_TRACE("block " + std::to_string(b));
        int left = 1 + b * 18, top = 1;
        EXPECT_EQ(p.at(left, top + 8), blocks[b].edge);
        EXPECT_EQ(p.at(left + 15, top + 15), blocks[b].edge);
        EXPECT_EQ(p.at(left + 8, top + 12), blocks[b].inside);
        // The spacing after it, and the margin above it.
        if (b < 4) {
            EXPECT_EQ(p.at(left + 16, top + 8), dimmed(BORDER));
        }
        EXPECT_EQ(p.at(left + 8, 0), dimmed(BORDER));
    }
    // The numbers: 7, 7, 7, none, 8, white on black, a pixel from the edge.
    // The 3 x 5 glyph of 7 is lit along its top row and down its right side.
    for (int b : {0, 1, 2}) {
        int left = 1 + b * 18;
        EXPECT_EQ(p.at(left + 1, 2), (rgb{0, 0, 0}));
        EXPECT_EQ(p.at(left + 2, 3), (rgb{255, 255, 255}));
        EXPECT_EQ(p.at(left + 4, 3), (rgb{255, 255, 255}));
        EXPECT_EQ(p.at(left + 4, 7), (rgb{255, 255, 255}));
        EXPECT_EQ(p.at(left + 2, 7), (rgb{0, 0, 0}));
    }
    EXPECT_EQ(p.at(1 + 3 * 18 + 2, 3), greyed(KEY));
    // 8 is lit in its middle, unlike 7.
    EXPECT_EQ(p.at(1 + 4 * 18 + 3, 5), (rgb{255, 255, 255}));
    EXPECT_EQ(p.at(1 + 0 * 18 + 3, 5), (rgb{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Sheets, PreviewOfASheet,
                         testing::Values(png_kind::rgb, png_kind::interlaced, png_kind::palette));

// A block too small for its number shows none: 6 x 6 pixels leave 4 inside
// the edge, and a digit with its black border takes 5 x 7.
TEST(Preview, ASmallBlockHasNoNumber)
{
    temp_dir dir;
    write_png_file(dir / "small.png", preview_sheet(6), png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"-t", "6", "--margin=1", "--spacing=2", "-f",
                                            "--preview", "small.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    png_file preview = read_png_file(dir / "small.preview.png");
    ASSERT_EQ(preview.error, "");
    rgb blue = {40, 40, 200};
    for (int x = 2; x < 5; x++)
        for (int y = 2; y < 5; y++)
            EXPECT_EQ(preview.picture.at(x, y), tinted(blue, NEW_TILE)) << x << "," << y;
}

// A run that fails for its budget writes the previews and nothing else:
// they show which blocks made the tiles past it.
TEST(Preview, OverTheBudgetThePreviewShowsTheBlocksPastIt)
{
    temp_dir dir;
    write_png_file(dir / "blocks.png", preview_sheet(16), png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"-t", "16", "--margin=1", "--spacing=2", "-f",
                                            "--max-tiles=1", "--preview", "-o", "out",
                                            "blocks.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: blocks.png: needs 2 tiles, 1 more than --max-tiles=1; the 2nd "
                       "is the block at 73,1\n");
    EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"blocks.preview.png"});
    png_file preview = read_png_file(dir / "out/blocks.preview.png");
    ASSERT_EQ(preview.error, "");
    EXPECT_EQ(preview.picture.at(1, 8), NEW_TILE);
    EXPECT_EQ(preview.picture.at(73, 8), PAST_BUDGET);
    EXPECT_EQ(preview.picture.at(73 + 8, 13), tinted({250, 250, 0}, PAST_BUDGET));
    // Within the budget the same block is a new tile.
    run = run_tilecut(dir.path, {"-t", "16", "--margin=1", "--spacing=2", "-f", "--max-tiles=2",
                                 "--preview", "-o", "out", "blocks.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    preview = read_png_file(dir / "out/blocks.preview.png");
    EXPECT_EQ(preview.picture.at(73, 8), NEW_TILE);
}

// With --alpha the sheet's transparency shows over a checkerboard.
TEST(Preview, TransparencyShowsOverACheckerboard)
{
    temp_dir dir;
    rgba_image sheet(32, 16, rgba{0, 0, 0, 0});
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            sheet.at(x, y) = {200, 0, 0, 255};
    write_rgba_png_file(dir / "clear.png", sheet, png_kind::rgba);
    run_result run = run_tilecut(dir.path, {"-t", "16", "-a", "--preview", "clear.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    png_file preview = read_png_file(dir / "clear.preview.png");
    ASSERT_EQ(preview.error, "");
    // The empty block: light squares of 8 pixels (204) beside dark ones (153), greyed.
    EXPECT_EQ(preview.picture.at(16 + 4, 12), (rgb{102, 102, 102}));
    EXPECT_EQ(preview.picture.at(16 + 12, 12), (rgb{76, 76, 76}));
    EXPECT_EQ(preview.picture.at(8, 12), tinted({200, 0, 0}, NEW_TILE));
}

// A preview is never written over a sheet of the run, and two sheets of one
// name would have one preview.
TEST(Preview, APreviewNeverTakesASheetsName)
{
    temp_dir dir;
    write_png_file(dir / "blocks.png", preview_sheet(16), png_kind::rgb);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    ASSERT_EQ(link((dir / "blocks.png").c_str(), (dir / "out/blocks.preview.png").c_str()), 0);
    std::string before = read_file(dir / "blocks.png");
    run_result run = run_tilecut(dir.path, {"-t", "16", "--preview", "-o", "out", "blocks.png"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: out/blocks.preview.png: it is the picture being cut\n");
    EXPECT_EQ(read_file(dir / "blocks.png"), before);
    EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"blocks.preview.png"});

    ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
    write_png_file(dir / "b/blocks.png", preview_sheet(16), png_kind::rgb);
    run = run_tilecut(dir.path, {"-t", "16", "--preview", "-o", "two", "blocks.png",
                                 "b/blocks.png"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
              "tilecut: two sheets are named 'blocks': their previews would have the same name");
    run = run_tilecut(dir.path, {"-t", "16", "--preview", "-m", "tmx", "--atlas",
                                 "--tileset=blocks.preview", "-o", "two", "blocks.png"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
              "tilecut: --tileset: with --atlas and --preview, 'blocks.preview.png' would be "
              "the preview of blocks.png");
    EXPECT_EQ(access((dir / "two").c_str(), F_OK), -1);
}

// A square of `side` pixels at random: every block a new tile, and a preview
// that deflates to about its own size.
image noise_picture(unsigned seed, int side)
{
    image noise(side, side, KEY);
    std::mt19937 random(seed);
    for (rgb &p : noise.pixels)
        p = {(uint8_t)random(), (uint8_t)random(), (uint8_t)random()};
    return noise;
}

// A preview that cannot be written (past a file size limit the tiles keep
// to) says the system's reason, leaves no temporary file and leaves the
// preview there as it was; the tiles stay.
TEST(Preview, APreviewThatCannotBeWrittenLeavesNoFile)
{
    temp_dir dir;
    image noise = noise_picture(9, 256);
    write_png_file(dir / "noise.png", noise, png_kind::rgb);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    write_file(dir / "out/noise.preview.png", "an old preview");
    run_options limited;
    limited.file_size_limit = 20000;
    run_result run =
        run_tilecut(dir.path, {"-q", "-t", "16", "--preview", "-o", "out", "noise.png"}, limited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tilecut: out/noise.preview.png: File too large\n");
    EXPECT_EQ(read_file(dir / "out/noise.preview.png"), "an old preview");
    std::vector<std::string> files = list_dir(dir / "out");
    EXPECT_EQ(files.size(), 257u);
    for (const std::string &name : files)
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A preview of more than one IDAT chunk (noise, tinted, deflates to some
// 0.46 MB here) passes pngcheck, which reads every chunk's length and CRC and
// the whole zlib stream, and libpng gives each block's inside tinted as new.
TEST(Preview, APreviewOfManyChunksIsWellFormed)
{
    if (run_program({"sh", "-c", "command -v pngcheck"}).status != 0)
        GTEST_SKIP() << "pngcheck is not installed (scripts/install-deps test installs it)";
    temp_dir dir;
    image noise = noise_picture(19, 512);
    write_png_file(dir / "noise.png", noise, png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"-q", "-t", "16", "--preview", "-o", "out",
                                            "noise.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string path = dir / "out/noise.preview.png";
    std::string bytes = read_file(path);
    size_t chunks = 0;
    for (size_t at = bytes.find("IDAT"); at != std::string::npos; at = bytes.find("IDAT", at + 4))
        chunks++;
    EXPECT_GE(chunks, 2u) << bytes.size() << " bytes";
    program_result check = run_program({"pngcheck", "-q", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    png_file preview = read_png_file(path);
    ASSERT_EQ(preview.error, "");
    ASSERT_EQ(preview.width, 512);
    ASSERT_EQ(preview.height, 512);
    for (int y = 12; y < 512; y += 16)
        for (int x = 12; x < 512; x += 16)
            ASSERT_EQ(preview.picture.at(x, y), tinted(noise.at(x, y), NEW_TILE)) << x << "," << y;
}

// With --append the tiles there are repeats, and the preview there is
// replaced by this run's.
TEST(Preview, WithAppendTheTilesThereAreRepeats)
{
    temp_dir dir;
    write_png_file(dir / "blocks.png", preview_sheet(16), png_kind::rgb);
    std::vector<std::string> args = {"-t", "16", "--margin=1", "--spacing=2", "--preview", "-o",
                                     "out", "blocks.png"};
    run_result run = run_tilecut(dir.path, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_png_file(dir / "out/blocks.preview.png").picture.at(1, 8), NEW_TILE);
    args.insert(args.begin(), "--append");
    run = run_tilecut(dir.path, args);
    ASSERT_EQ(run.status, 0) << run.err;
    png_file preview = read_png_file(dir / "out/blocks.preview.png");
    ASSERT_EQ(preview.error, "");
    for (int b : {0, 1, 2, 4})
        EXPECT_EQ(preview.picture.at(1 + b * 18, 8), REPEAT) << "block " << b;
}

// A streamed sheet's preview is written row by row: a run whose limit is a
// fraction of the picture, on a machine (made small by a limit on the
// address space) with no room for the preview whole, makes it.
TEST(Preview, AStreamedSheetsPreviewIsWrittenRowByRow)
{
    temp_dir dir;
    // 8192 x 4096: 96 MiB as RGB, 128 MiB as RGBA.
    image big(8192, 4096, rgb{10, 20, 30});
    fill(big, 0, 0, 8192, 16, rgb{200, 0, 0});
    write_png_file(dir / "big.png", big, png_kind::rgb);
    run_options small;
#ifndef TILECUT_SANITIZED
    // A sanitizer reserves more address space than this: there only --memory holds it.
    small.address_space_limit = 120L << 20;
#endif
    small.env = {"MALLOC_ARENA_MAX=1"};
    run_result run = run_tilecut(dir.path, {"-j", "1", "-t", "16", "--memory=24M", "--preview",
                                            "-o", "out", "big.png"},
                                 small);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(list_dir(dir / "out"), (std::vector<std::string>{"0.png", "1.png",
                                                                "big.preview.png"}));
    png_file preview = read_png_file(dir / "out/big.preview.png");
    ASSERT_EQ(preview.error, "");
    ASSERT_EQ(preview.width, 8192);
    ASSERT_EQ(preview.height, 4096);
    EXPECT_EQ(preview.picture.at(8192 - 8, 8), tinted({200, 0, 0}, REPEAT));
    EXPECT_EQ(preview.picture.at(8192 - 8, 4096 - 4), tinted({10, 20, 30}, REPEAT));
    EXPECT_EQ(preview.picture.at(0, 4095), REPEAT);
    EXPECT_EQ(preview.picture.at(8, 20), tinted({10, 20, 30}, NEW_TILE));
}

// A level of 8 x 8 blocks made from a tile set's tiles: each cell empty
// (-1) or tile k of the set, drawn as it is, mirrored left-right, with every
// channel 2 higher, or as a tile the set lacks (fresh k).
enum class drawn_as { same, mirrored, brighter, fresh };
struct level_cell {
    int tile;
    drawn_as as;
};

// The tile set's tile k, or a fresh one: noise that never holds the key colour.
image set_tile(int k, bool fresh)
{
    std::mt19937 random((unsigned)(fresh ? 1000 + k : k + 1));
    image tile(8, 8, KEY);
    for (rgb &p : tile.pixels)
        p = {(uint8_t)(10 + random() % 230), (uint8_t)(10 + random() % 230),
             (uint8_t)(10 + random() % 230)};
    return tile;
}

image level_picture(const std::vector<level_cell> &cells, int columns, bool as_mapped)
{
    int rows = (int)cells.size() / columns;
    image picture(columns * 8, rows * 8, KEY);
    for (size_t i = 0; i < cells.size(); i++) {
        const level_cell &c = cells[i];
        if (c.tile < 0)
            continue;
        image tile = set_tile(c.tile, c.as == drawn_as::fresh);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                rgb p = tile.at(c.as == drawn_as::mirrored ? 7 - x : x, y);
                if (c.as == drawn_as::brighter && !as_mapped)
                    p = {(uint8_t)(p.r + 2), (uint8_t)(p.g + 2), (uint8_t)(p.b + 2)};
                picture.at((int)(i % columns) * 8 + x, (int)(i / columns) * 8 + y) = p;
            }
    }
    return picture;
}

// --no-new-tiles maps a level against the tiles there: when the run's rules
// (-f, --tolerance) find every block among them, nothing is added, byte for
// byte, and Tiled draws the map as the level; a block they do not find fails
// the run, naming the first and the count, and nothing is written.
TEST(NoNewTiles, ALevelIsMappedWithTheTilesThereOrRefused)
{
    using d = drawn_as;
    struct no_new_case {
        std::vector<std::string> args;
        std::vector<level_cell> cells;  // 5 a row
        std::string first;              // the first block repeating none; "" if every one does
        long long unmatched;
    };
    std::vector<level_cell> plain = {{0, d::same},  {-1, d::same}, {2, d::same}, {1, d::same},
                                     {0, d::same},  {3, d::same},  {3, d::same}, {-1, d::same},
                                     {-1, d::same}, {1, d::same}};
    std::vector<level_cell> mirrored = plain, brighter = plain, fresh = plain;
    mirrored[3].as = mirrored[5].as = mirrored[6].as = d::mirrored;
    brighter[2].as = brighter[4].as = d::brighter;
    fresh[2] = {7, d::fresh};
    fresh[6] = {8, d::fresh};
    fresh[8] = {7, d::fresh};
    std::vector<level_cell> one_new = plain;
    one_new[9] = {7, d::fresh};
    std::vector<no_new_case> cases = {
        {{}, plain, "", 0},
        {{"-f"}, mirrored, "", 0},
        {{"--tolerance=2"}, brighter, "", 0},
        {{"-f", "--tolerance=2"}, brighter, "", 0},
        {{"--atlas", "--preview"}, plain, "", 0},
        {{}, mirrored, "24,0", 3},
        {{"--tolerance=2"}, mirrored, "24,0", 3},
        {{}, brighter, "16,0", 2},
        {{"--tolerance=1"}, brighter, "16,0", 2},
        {{"-f"}, brighter, "16,0", 2},
        {{"-f", "--tolerance=2"}, fresh, "16,0", 3},
        {{"-v", "--preview", "--atlas"}, fresh, "16,0", 3},
        {{"-q"}, fresh, "16,0", 3},
        {{"-f"}, one_new, "32,8", 1},
    };
    image set(32, 8, KEY);
    for (int k = 0; k < 4; k++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                set.at(k * 8 + x, y) = set_tile(k, false).at(x, y);
    for (const no_new_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.first);
        temp_dir dir;
        write_png_file(dir / "set.png", set, png_kind::rgb);
        write_png_file(dir / "level.png", level_picture(c.cells, 5, false), png_kind::rgb);
        bool atlas = std::find(c.args.begin(), c.args.end(), "--atlas") != c.args.end();
        std::vector<std::string> first = {"-t", "8", "-m", "tmx", "-o", "out", "set.png"};
        if (atlas)
            first.insert(first.begin(), "--atlas");
        run_result made = run_tilecut(dir.path, first);
        ASSERT_EQ(made.status, 0) << made.err;
        std::map<std::string, std::string> before = files_in(dir / "out");
        ASSERT_EQ(before.count("3.png"), 1u);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", "8", "-m", "tmx", "--append", "--no-new-tiles", "-o",
                                 "out", "level.png"});
        run_result run = run_tilecut(dir.path, args);
        std::map<std::string, std::string> after = files_in(dir / "out");
        if (!c.first.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            bool one = c.unmatched == 1;
            std::string count = std::to_string(c.unmatched) +
                                (one ? " block in all repeats" : " blocks in all repeat");
            EXPECT_EQ(run.err, "tilecut: level.png: the block at " + c.first +
                                   " repeats no tile in out; " + count +
                                   " none, and --no-new-tiles adds no tile\n");
            EXPECT_TRUE(after == before);
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Only the level's map (and preview) is new; every file there is as it was.
        ASSERT_EQ(after.count("level.tmx"), 1u);
        after.erase("level.tmx");
        bool preview = std::find(c.args.begin(), c.args.end(), "--preview") != c.args.end();
        EXPECT_EQ(after.erase("level.preview.png"), preview ? 1u : 0u);
        EXPECT_TRUE(after == before);
        std::string error;
        rgba_image render = render_map(dir / "out/level.tmx", &error);
        ASSERT_EQ(error, "");
        image mapped = level_picture(c.cells, 5, true);
        rgba_image drawn(mapped.width, mapped.height, {0, 0, 0, 0});
        for (size_t i = 0; i < mapped.pixels.size(); i++)
            if (!(mapped.pixels[i] == KEY))
                drawn.pixels[i] = {mapped.pixels[i].r, mapped.pixels[i].g, mapped.pixels[i].b, 255};
        EXPECT_EQ(render_difference(drawn, render), "");
    }
}

// --no-new-tiles needs the tiles there: without --append it is a usage error.
TEST(NoNewTiles, WithoutAppendItIsAUsageError)
{
    temp_dir dir;
    write_png_file(dir / "set.png", image(16, 16, {1, 2, 3}), png_kind::rgb);
    run_result run = run_tilecut(dir.path, {"--no-new-tiles", "-o", "out", "set.png"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "tilecut: --no-new-tiles needs --append: the tiles it maps with are those "
                       "already there\nTry 'tilecut --help' for more information.\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"set.png"});
}

}  // namespace
