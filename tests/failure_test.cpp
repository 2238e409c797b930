// How a run ends when something is wrong: the message, the status, and what
// is left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <unistd.h>

#include "support.h"

namespace {

const rgb RED = {255, 0, 0}, BLUE = {0, 0, 255}, WHITE = {255, 255, 255};

// A sheet whose blocks, left to right, hold the given colours as a small square.
image row_of_blocks(const std::vector<rgb> &colours)
{
    image sheet((int)colours.size() * 32, 32, KEY);
    for (size_t i = 0; i < colours.size(); i++)
        fill(sheet, (int)i * 32 + 2, 2, 6, 6, colours[i]);
    return sheet;
}

image one_block(rgb colour)
{
    return row_of_blocks({colour});
}

TEST(Usage, AnyOtherArgumentCountPrintsUsageAndSucceeds)
{
    std::vector<std::vector<std::string>> argument_lists = {
        {}, {"sheet.png"}, {"sheet.png", "0", "extra"}};
    for (const auto &args : argument_lists) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        temp_dir dir;
        run_result result = run_tilecut(dir.path, args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Usage: " + tilecut_binary() + " <PNG File> <Start_Index>\n");
        // With too few, a newcomer is pointed to the options form.
        EXPECT_EQ(result.err, args.size() < 2 ? "tilecut: for any tile size, maps for Tiled and "
                                                "more, see 'tilecut --help'\n"
                                              : "");
        EXPECT_TRUE(list_dir(dir.path).empty());
    }
}

TEST(Usage, AnEmptyArgumentVectorStillGetsTheUsageLine)
{
    temp_dir dir;
    run_options options;
    options.no_arguments_at_all = true;
    run_result result = run_tilecut(dir.path, {}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Usage: tilecut <PNG File> <Start_Index>\n");
}

TEST(Input, WhatCannotBeReadEndsTheRunWithNothingWritten)
{
    struct bad_input {
        const char *name;
        const char *contents;  // NULL: the file is not there
        bool directory;
    } cases[] = {
        {"missing.png", NULL, false},
        {"empty.png", "", false},
        {"notes.txt", "not a picture at all\n", false},
        {"fake.png", "\x89PNG\r\n\x1a\n", false},
        {"folder.png", NULL, true},
        {"name with spaces %s %n.png", NULL, false},
    };
    for (const bad_input &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        if (c.contents != NULL)
            write_file(dir / c.name, c.contents);
        if (c.directory)
            mkdir((dir / c.name).c_str(), 0755);
        std::vector<std::string> before = list_dir(dir.path);
        run_result result = run_tilecut(dir.path, {c.name, "0"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, std::string("Failed to load image ") + c.name);
        EXPECT_EQ(list_dir(dir.path), before);
    }
}

struct corpus_case {
    std::string path;     // under the corpus directory
    std::string name;     // the file name it is run under
    std::string message;  // what the run must print
};

// The committed corpus of broken and hostile files.
std::vector<corpus_case> corpus()
{
    std::istringstream cases(read_file(std::string(CORPUS_DIR) + "/cases"));
    std::vector<corpus_case> all;
    std::string line;
    while (std::getline(cases, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        corpus_case c;
        c.path = line.substr(0, line.find(' '));
        c.name = c.path.substr(c.path.rfind('/') + 1);
        bool at_conversion = line.size() > c.path.size() && line.substr(c.path.size() + 1) == "convert";
        c.message = at_conversion ? "Failed to convert image " + c.name + " to native format"
                                  : "Failed to load image " + c.name;
        all.push_back(c);
    }
    return all;
}

// Named in test names and messages by its path.
void PrintTo(const corpus_case &c, std::ostream *out)
{
    *out << c.path;
}

TEST(Input, TheBrokenInputCorpusIsThere)
{
    EXPECT_GT(corpus().size(), 20u);
}

// One test per case, so that they run side by side.
class BrokenInput : public ::testing::TestWithParam<corpus_case> {};
INSTANTIATE_TEST_SUITE_P(Corpus, BrokenInput, ::testing::ValuesIn(corpus()));

// Each must be refused with the same message, whatever the library makes of it.
TEST_P(BrokenInput, IsRefused)
{
    const corpus_case &c = GetParam();
    temp_dir dir;
    write_file(dir / c.name, read_file(std::string(CORPUS_DIR) + "/" + c.path));
    run_result result = run_tilecut(dir.path, {c.name, "0"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.message);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{c.name});
}

// Nothing in the corpus makes the process read memory it never set or write
// where it should not, the libraries included, with one exception: SDL_image
// writes through a null pointer on a GIF image of height zero, which only
// the crash that follows can catch.
std::vector<corpus_case> corpus_for_memcheck()
{
    std::vector<corpus_case> cases;
    for (const corpus_case &c : corpus())
        if (c.name != "gif-image-of-height-zero.gif")
            cases.push_back(c);
    return cases;
}

class BrokenInputUnderMemcheck : public ::testing::TestWithParam<corpus_case> {};
INSTANTIATE_TEST_SUITE_P(Corpus, BrokenInputUnderMemcheck, ::testing::ValuesIn(corpus_for_memcheck()));

TEST_P(BrokenInputUnderMemcheck, RunsClean)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a build with sanitizers; the normal build runs this";
#endif
    const corpus_case &c = GetParam();
    temp_dir dir;
    write_file(dir / c.name, read_file(std::string(CORPUS_DIR) + "/" + c.path));
    run_options options;
    options.wrapper = {"valgrind", "-q", "--error-exitcode=99"};
    run_result result = run_tilecut(dir.path, {c.name, "0"}, options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, c.message);
}

// A crash inside the image library, or an abort on a heap it broke, ends
// the run at once with the message, the lines printed before it and
// nothing else: no exit handlers run in a process that may be broken.
TEST(Input, ACrashInsideTheImageLibraryEndsTheRunAtOnce)
{
    struct crash_case {
        const char *name;
        int load;  // which picture the crash comes in
        int signal;
        const char *out;
    } cases[] = {
        {"a crash reading the sheet", 1, SIGSEGV, "Failed to load image sheet.png"},
        {"an abort reading the sheet", 1, SIGABRT, "Failed to load image sheet.png"},
        {"a bus error reading the sheet", 1, SIGBUS, "Failed to load image sheet.png"},
        {"a crash reading a tile back", 2, SIGSEGV,
         "Saving 0.png\nChecking if 1.png is a duplicate of 0.png\nFailed to load image 0.png"},
    };
    for (const crash_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir, logs;
        write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE}), png_kind::rgb);
        run_options options;
        options.preload = std::string(FAULT_SHIM);
        options.env = {"TILECUT_FAULT_DECODER_CRASH=" + std::to_string(c.load) + ":" +
                           std::to_string(c.signal),
                       "TILECUT_FAULT_TRACE_EXIT=" + (logs / "exits"), "TILECUT_FAULT_STAT=changing"};
        run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
        EXPECT_EQ(result.status, 1) << "signal " << result.signal;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(read_file(logs / "exits"), "") << "exit was called";
    }
}

TEST(Input, ANameWithSpacesAndPercentSignsIsCutAndPrintedAsItStands)
{
    temp_dir dir;
    const std::string name = "my sheet %s %n %d.png";
    write_png_file(dir / name, row_of_blocks({RED, BLUE}), png_kind::rgb);
    run_result result = run_tilecut(dir.path, {name, "0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Saving 0.png\nChecking if 1.png is a duplicate of 0.png\nSaving 1.png\n");
}

TEST(Numbers, AStartIndexOutside32BitsIsRefused)
{
    for (const char *text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        temp_dir dir;
        write_png_file(dir / "sheet.png", one_block(RED), png_kind::rgb);
        run_result result = run_tilecut(dir.path, {"sheet.png", text});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, std::string("Start index ") + text +
                                  " is outside -2147483648 to 2147483647\n");
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"sheet.png"});
    }
}

// From the largest tile number on, a new tile ends the run; a repeat needs
// no number and does not.
TEST(Numbers, NumberingStopsAtTheLargestTileNumber)
{
    struct last_number_case {
        const char *name;
        std::vector<rgb> blocks;
        int status;
        const char *out;
        std::vector<std::string> left;
    } cases[] = {
        {"a new tile past the largest", {RED, RED, BLUE, WHITE}, 1,
         "Saving 2147483647.png\n"
         "Checking if 2147483648.png is a duplicate of 2147483647.png\n"
         "Image is a duplicate\n"
         "Checking if 2147483648.png is a duplicate of 2147483647.png\n"
         "Tile numbers have run out: the next tile would be 2147483648.png\n",
         {"2147483647.png", "sheet.png"}},
        {"only repeats past the largest", {RED, RED}, 0,
         "Saving 2147483647.png\n"
         "Checking if 2147483648.png is a duplicate of 2147483647.png\n"
         "Image is a duplicate\n",
         {"2147483647.png", "sheet.png"}},
    };
    for (const last_number_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_png_file(dir / "sheet.png", row_of_blocks(c.blocks), png_kind::rgb);
        run_result result = run_tilecut(dir.path, {"sheet.png", "2147483647"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(list_dir(dir.path), c.left);
    }
}

// Root may write anywhere, so the run goes to an ordinary user then.
TEST(Output, ADirectoryThatCannotBeWrittenIsReported)
{
    temp_dir dir;
    write_png_file(dir / "sheet.png", one_block(RED), png_kind::rgb);
    run_options options;
    options.as_other_user = true;
    chmod(dir.path.c_str(), geteuid() == 0 ? 0755 : 0555);
    run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Saving 0.png\nCould not save 0.png\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"sheet.png"});
}

// A tile is never written over the picture being cut, whatever name the
// picture goes by; the tiles before it stay.
TEST(Output, ATileIsNeverWrittenOverThePicture)
{
    struct name_case {
        const char *name;
        const char *picture;  // the name on the command line
        const char *setup;    // a shell command run in the directory first
    } cases[] = {
        {"the same name", "1.png", "mv sheet.png 1.png"},
        {"the same file by another path", "./1.png", "mv sheet.png 1.png"},
        {"a hard link", "sheet.png", "ln sheet.png 1.png"},
        {"a symbolic link to the picture", "sheet.png", "ln -s sheet.png 1.png"},
        {"the picture through a symbolic link", "link.png", "mv sheet.png 1.png; ln -s 1.png link.png"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE, WHITE}), png_kind::rgb);
        std::string picture = read_file(dir / "sheet.png");
        ASSERT_EQ(run_command({"sh", "-c", std::string("cd \"$0\" && ") + c.setup, dir.path}), 0);
        std::vector<std::string> before = list_dir(dir.path);

        run_result result = run_tilecut(dir.path, {c.picture, "0"});

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Saving 0.png\n"
                              "Checking if 1.png is a duplicate of 0.png\n"
                              "Saving 1.png\n"
                              "Could not save 1.png: it is the picture being cut\n");
        EXPECT_EQ(read_file(dir / c.picture), picture);
        EXPECT_EQ(read_file(dir / "1.png"), picture);
        EXPECT_EQ(read_png_file(dir / "0.png").error, "");
        before.push_back("0.png");
        std::sort(before.begin(), before.end());
        EXPECT_EQ(list_dir(dir.path), before);
    }
}

// A noisy block makes a tile too big for the file size limit; the write fails
// when the file is flushed. The earlier file of that name must survive.
TEST(Output, AWriteThatFailsAtTheEndLeavesTheOldFileAndNoTemporaryOne)
{
    temp_dir dir;
    image sheet = row_of_blocks({RED, RED});
    uint32_t noise = 12345;
    for (int y = 0; y < 32; y++)
        for (int x = 32; x < 64; x++) {
            noise = noise * 1103515245 + 12345;
            sheet.at(x, y) = {(uint8_t)(noise >> 24), (uint8_t)(noise >> 16), (uint8_t)(noise >> 8)};
        }
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    write_png_file(dir / "1.png", one_block(WHITE), png_kind::rgb);
    std::string old_tile = read_file(dir / "1.png");

    run_options options;
    options.file_size_limit = 1500;
    run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Saving 0.png\n"
                          "Checking if 1.png is a duplicate of 0.png\n"
                          "Saving 1.png\n"
                          "Could not save 1.png\n");
    EXPECT_EQ(read_file(dir / "1.png"), old_tile);
    EXPECT_EQ(read_png_file(dir / "0.png").error, "");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"0.png", "1.png", "sheet.png"}));
}

// A real full disk: a small tmpfs in a private mount namespace, filled up
// until three pages are left, so that the fourth tile finds no room.
TEST(Output, AFullDiskEndsTheRunAndKeepsTheOldFileOfThatName)
{
    std::string no_disk = why_no_small_disk();
    if (!no_disk.empty())
        GTEST_SKIP() << no_disk;
    temp_dir dir;
    write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE, WHITE, RED, {9, 9, 9}, {1, 2, 3}}),
                   png_kind::rgb);
    write_png_file(dir / "3.png", image(5, 7, BLUE), png_kind::rgb);
    std::string old_tile = read_file(dir / "3.png");
    const char *script =
        "cd \"$1/disk\" || exit 2;"
        "cp ../sheet.png ../3.png . || exit 2;"
        "dd if=/dev/zero of=filler bs=4k 2>/dev/null; truncate -s -12K filler || exit 2;"
        "\"$2\" sheet.png 0 > ../out 2> ../err; echo $? > ../status;"
        "rm filler; mkdir ../after; cp -a . ../after/";
    ASSERT_EQ(run_on_small_disk(dir.path, script), 0)
        << "could not set up a small tmpfs in a mount namespace";

    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_EQ(read_file(dir / "out"), "Saving 0.png\n"
                                      "Checking if 1.png is a duplicate of 0.png\n"
                                      "Saving 1.png\n"
                                      "Checking if 2.png is a duplicate of 0.png\n"
                                      "Checking if 2.png is a duplicate of 1.png\n"
                                      "Saving 2.png\n"
                                      "Checking if 3.png is a duplicate of 0.png\n"
                                      "Image is a duplicate\n"
                                      "Checking if 3.png is a duplicate of 0.png\n"
                                      "Checking if 3.png is a duplicate of 1.png\n"
                                      "Checking if 3.png is a duplicate of 2.png\n"
                                      "Saving 3.png\n"
                                      "Could not save 3.png\n");
    EXPECT_EQ(list_dir(dir / "after"),
              (std::vector<std::string>{"0.png", "1.png", "2.png", "3.png", "sheet.png"}));
    EXPECT_EQ(read_file(dir / "after/3.png"), old_tile);
    for (const char *name : {"0.png", "1.png", "2.png"})
        EXPECT_EQ(read_png_file(dir / ("after/" + std::string(name))).error, "") << name;
}

TEST(Output, StandardOutputThatCannotBeWrittenIsAFailure)
{
    // A short run fails at the last flush; a long one already on the way.
    for (int blocks : {2, 200}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        temp_dir dir;
        write_png_file(dir / "sheet.png", motif_sheet(3, blocks, 1, blocks), png_kind::rgb);
        run_options options;
        options.stdout_path = "/dev/full";
        run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
    }
}

std::string fault_shim()
{
    return FAULT_SHIM;
}

// Changes to tile files are noticed through inotify, or without it by
// asking the file system at every check; both must see every change.
class DuringTheRun : public ::testing::TestWithParam<const char *> {
protected:
    run_options fault_after(const std::string &tile, const std::string &action,
                            const std::string &path, const std::string &source = "")
    {
        run_options options;
        options.preload = fault_shim();
        options.env = {"TILECUT_FAULT_AFTER=" + tile, "TILECUT_FAULT_DO=" + action,
                       "TILECUT_FAULT_PATH=" + path, "TILECUT_FAULT_SOURCE=" + source,
                       std::string("TILECUT_FAULT_INOTIFY=") + GetParam()};
        return options;
    }
};
INSTANTIATE_TEST_SUITE_P(Notices, DuringTheRun, ::testing::Values("on", "off"));

TEST_P(DuringTheRun, ADeletedTileEndsTheRunWhenItIsNextChecked)
{
    temp_dir dir;
    write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE, WHITE}), png_kind::rgb);
    run_result result =
        run_tilecut(dir.path, {"sheet.png", "0"}, fault_after("1.png", "delete", "0.png"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Saving 0.png\n"
                          "Checking if 1.png is a duplicate of 0.png\n"
                          "Saving 1.png\n"
                          "Checking if 2.png is a duplicate of 0.png\n"
                          "Failed to load image 0.png");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"1.png", "sheet.png"}));
}

// A tile swapped for a picture of the third block is compared by what it
// now holds: 0.png once 1.png is written, and the third block is then a
// duplicate of 0.png and the first one is new; or 1.png right after its
// rename into place, before tilecut can have looked at it again, and the
// third block is then a duplicate of 1.png and the fourth one of 0.png.
TEST_P(DuringTheRun, AChangedTileIsComparedByWhatItNowHolds)
{
    struct change_case {
        const char *changed;
        // overflow: the kernel's notice of the rewrite is lost in a queue overflow.
        std::vector<const char *> actions;
        const char *out;
        const char *red_tile;  // the new tile the fourth block is written as, or NULL
    } cases[] = {
        {"0.png", {"replace", "rewrite", "overflow"},
         "Saving 0.png\n"
         "Checking if 1.png is a duplicate of 0.png\n"
         "Saving 1.png\n"
         "Checking if 2.png is a duplicate of 0.png\n"
         "Image is a duplicate\n"
         "Checking if 2.png is a duplicate of 0.png\n"
         "Checking if 2.png is a duplicate of 1.png\n"
         "Saving 2.png\n",
         "2.png"},
        {"1.png", {"replace", "rewrite"},
         "Saving 0.png\n"
         "Checking if 1.png is a duplicate of 0.png\n"
         "Saving 1.png\n"
         "Checking if 2.png is a duplicate of 0.png\n"
         "Checking if 2.png is a duplicate of 1.png\n"
         "Image is a duplicate\n"
         "Checking if 2.png is a duplicate of 0.png\n"
         "Image is a duplicate\n",
         NULL},
    };
    for (const change_case &c : cases)
        for (const char *action : c.actions) {
            SCOPED_TRACE(std::string(c.changed) + ", " + action);
            temp_dir dir;
            write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE, WHITE, RED}), png_kind::rgb);
            write_png_file(dir / "white.png", one_block(WHITE), png_kind::rgb);
            run_result result = run_tilecut(dir.path, {"sheet.png", "0"},
                                            fault_after("1.png", action, c.changed, dir / "white.png"));
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, c.out);
            if (c.red_tile != NULL) {
                EXPECT_TRUE(read_png_file(dir / c.red_tile).picture ==
                            expected_cut(one_block(RED), 0, display::none).tiles.at(0));
            }
        }
}

// However many tiles a run writes, it watches only their directory.
TEST(Watching, ABigSheetTakesOneWatch)
{
    temp_dir dir, logs;
    write_png_file(dir / "sheet.png", motif_sheet(31, 16, 12, 150), png_kind::rgb);
    run_options options;
    options.preload = fault_shim();
    options.env = {"TILECUT_FAULT_COUNT_WATCHES=" + (logs / "watches")};
    run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_GT(list_dir(dir.path).size(), 100u);
    EXPECT_EQ(read_file(logs / "watches"), ".\n");
}

// Root may write anywhere, so the run goes to an ordinary user that owns the
// directory and can make it read-only.
TEST_P(DuringTheRun, ADirectoryTurnedReadOnlyEndsTheRunAtTheNextTile)
{
    temp_dir dir;
    write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE, WHITE}), png_kind::rgb);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
    }
    run_options options = fault_after("1.png", "readonly", "");
    options.as_other_user = true;
    run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "Saving 0.png\n"
                          "Checking if 1.png is a duplicate of 0.png\n"
                          "Saving 1.png\n"
                          "Checking if 2.png is a duplicate of 0.png\n"
                          "Checking if 2.png is a duplicate of 1.png\n"
                          "Saving 2.png\n"
                          "Could not save 2.png\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"0.png", "1.png", "sheet.png"}));
}

// A file of another size in a tile's place is never a match, and comparing
// with it must stay inside the tile.
TEST_P(DuringTheRun, AReplacementOfAnotherSizeIsNoMatch)
{
    const int sizes[][2] = {{16, 16}, {64, 64}, {32, 1}, {1, 200}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        temp_dir dir;
        write_png_file(dir / "sheet.png", row_of_blocks({RED, BLUE, WHITE}), png_kind::rgb);
        image other(size[0], size[1], KEY);
        fill(other, 2, 2, 6, 6, WHITE);
        write_png_file(dir / "other.png", other, png_kind::rgb);
        run_result result = run_tilecut(dir.path, {"sheet.png", "0"},
                                        fault_after("1.png", "replace", "0.png", dir / "other.png"));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Saving 0.png\n"
                              "Checking if 1.png is a duplicate of 0.png\n"
                              "Saving 1.png\n"
                              "Checking if 2.png is a duplicate of 0.png\n"
                              "Checking if 2.png is a duplicate of 1.png\n"
                              "Saving 2.png\n");
    }
}

// A large sheet under valgrind memcheck: no invalid read or write and no use
// of uninitialised memory anywhere in the process, the libraries included.
TEST(Memory, ALargeSheetRunsCleanUnderMemcheck)
{
#ifdef TILECUT_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a build with sanitizers; the normal build runs this";
#endif
    temp_dir dir;
    image sheet = motif_sheet(4242, 64, 48, 150, 11);
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    run_options options;
    options.wrapper = {"valgrind", "-q", "--error-exitcode=99"};
    run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expected_run expected = expected_cut(sheet, 0, display::none);
    EXPECT_GT(expected.tiles.size(), 100u);
    EXPECT_EQ(result.out, expected.out);
}

bool is_tile_name(const std::string &name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 &&
           name.find_first_not_of("-0123456789") == name.size() - 4;
}

// Two runs in one directory: the second waits for the first, so the tiles
// are those of the two runs one after the other and each log is true. The
// first is held inside a write of its second tile until the second run has
// been seen to wait for the lock.
// Both forms lock the directory they write: the classic form the current
// one, the options form its output directory.
class TwoRuns : public ::testing::TestWithParam<bool> {
protected:
    std::vector<std::string> cut(const std::string &sheet)
    {
        if (GetParam())
            return {"--output=.", sheet};
        return {sheet, "0"};
    }
};
INSTANTIATE_TEST_SUITE_P(Forms, TwoRuns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &form) {
                             return form.param ? "options" : "classic";
                         });

TEST_P(TwoRuns, TheSecondWaitsForTheFirst)
{
    temp_dir dir, fifos, alone_a, alone_b;
    image a = row_of_blocks({RED, BLUE, WHITE}), b = row_of_blocks({WHITE, {9, 9, 9}});
    for (const temp_dir *where : {&dir, &alone_a})
        write_png_file(*where / "a.png", a, png_kind::rgb);
    for (const temp_dir *where : {&dir, &alone_b})
        write_png_file(*where / "b.png", b, png_kind::rgb);
    run_result first_alone = run_tilecut(alone_a.path, cut("a.png"));
    run_result second_alone = run_tilecut(alone_b.path, cut("b.png"));
    for (const char *name : {"held", "go", "waiting"})
        ASSERT_EQ(mkfifo((fifos / name).c_str(), 0600), 0);

    run_options held;
    held.preload = fault_shim();
    // The classic form writes a tile in many pieces, the options form in one
    // write a tile: either way, inside the first run's second tile.
    held.env = {std::string("TILECUT_FAULT_WRITE=") + (GetParam() ? "2" : "14"),
                "TILECUT_FAULT_HOLD=" + fifos.path};
    started_run first = start_tilecut(dir.path, cut("a.png"), held);
    int held_fd = open((fifos / "held").c_str(), O_RDONLY);
    char byte;
    ASSERT_EQ(read(held_fd, &byte, 1), 1) << "the first run did not reach its write";
    close(held_fd);

    run_options reporting;
    reporting.preload = fault_shim();
    reporting.env = {"TILECUT_FAULT_LOCK_REPORT=" + (fifos / "waiting")};
    started_run second = start_tilecut(dir.path, cut("b.png"), reporting);
    // Either the second run reports that it waits, or it ends without waiting.
    int waiting_fd = open((fifos / "waiting").c_str(), O_RDONLY | O_NONBLOCK);
    struct pollfd watch[2] = {{waiting_fd, POLLIN, 0}, {second.err, POLLIN, 0}};
    bool waited = false;
    while (!waited && poll(watch, 2, -1) > 0) {
        if ((watch[0].revents & POLLIN) && read(waiting_fd, &byte, 1) == 1)
            waited = true;
        else if (watch[1].revents & (POLLHUP | POLLIN))
            break;
    }
    close(waiting_fd);
    EXPECT_TRUE(waited) << "the second run did not wait for the first";
    int go_fd = open((fifos / "go").c_str(), O_WRONLY);
    ASSERT_EQ(write(go_fd, "x", 1), 1);
    close(go_fd);
    run_result first_result = finish_tilecut(first);
    run_result second_result = finish_tilecut(second);

    EXPECT_EQ(first_result.status, 0);
    EXPECT_EQ(second_result.status, 0);
    EXPECT_EQ(first_result.out, first_alone.out);
    EXPECT_EQ(second_result.out, second_alone.out);
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"0.png", "1.png", "2.png", "a.png", "b.png"}));
    EXPECT_EQ(read_file(dir / "0.png"), read_file(alone_b / "0.png"));
    EXPECT_EQ(read_file(dir / "1.png"), read_file(alone_b / "1.png"));
    EXPECT_EQ(read_file(dir / "2.png"), read_file(alone_a / "2.png"));
}

// Stopped by a signal inside the k-th write of a temporary tile file,
// tilecut ends by that signal, and leaves only complete tiles, the very ones
// an uninterrupted run writes. A signal it can catch also takes the
// temporary file away; one from outside first lets the tile being written
// finish and prints every line of what the run did, so that the log and
// the disk agree (on a pipe or a file). A crash cannot wait; SIGKILL
// cannot be caught at all.
TEST(Killed, AtAnyWriteEveryTileOnDiskIsCompleteAndLogged)
{
    temp_dir source;
    write_png_file(source / "sheet.png", motif_sheet(99, 10, 6, 30), png_kind::rgb);
    std::string sheet_bytes = read_file(source / "sheet.png");
    run_result whole = run_tilecut(source.path, {"sheet.png", "0"});
    ASSERT_EQ(whole.status, 0);
    std::vector<std::string> all_tiles = list_dir(source.path);
    ASSERT_GT(all_tiles.size(), 20u);

    struct signal_case {
        int number;
        bool from_outside;  // waits for a safe point, and the log is complete
    } signals[] = {
        {SIGKILL, false}, {SIGTERM, true},   {SIGINT, true},    {SIGHUP, true},
        {SIGQUIT, true},  {SIGUSR1, true},   {SIGUSR2, true},   {SIGALRM, true},
        {SIGXCPU, true},  {SIGVTALRM, true}, {SIGPROF, true},   {SIGPIPE, true},
        {SIGSEGV, false}, {SIGABRT, false},  {SIGRTMIN, true},
    };
    for (const signal_case &c : signals) {
        for (int write : {1, 14, 61}) {
            for (bool to_file : {false, true}) {
                if (to_file && !c.from_outside)
                    continue;
                SCOPED_TRACE(std::string(strsignal(c.number)) + " in write " +
                             std::to_string(write) + (to_file ? ", output to a file" : ""));
                temp_dir dir, logs;
                write_file(dir / "sheet.png", sheet_bytes);
                run_options options;
                options.preload = fault_shim();
                options.env = {"TILECUT_FAULT_WRITE=" + std::to_string(write),
                               "TILECUT_FAULT_SIGNAL=" + std::to_string(c.number)};
                if (to_file) {
                    write_file(logs / "out", "");
                    options.stdout_path = logs / "out";
                }
                run_result result = run_tilecut(dir.path, {"sheet.png", "0"}, options);
                if (to_file)
                    result.out = read_file(logs / "out");

                EXPECT_EQ(result.signal, c.number) << "status " << result.status;
                std::vector<std::string> tiles;
                for (const std::string &name : list_dir(dir.path)) {
                    if (name == "sheet.png")
                        continue;
                    if (!is_tile_name(name)) {
                        EXPECT_EQ(c.number, SIGKILL) << name << " was left behind";
                        continue;
                    }
                    tiles.push_back(name);
                    EXPECT_EQ(read_file(dir / name), read_file(source / name)) << name;
                }
                EXPECT_LT(tiles.size(), all_tiles.size() - 1) << "the run was not stopped";
                if (!c.from_outside)
                    continue;
                EXPECT_EQ(whole.out.compare(0, result.out.size(), result.out), 0)
                    << "not the start of the whole run's output:\n" << result.out;
                size_t saved = 0;
                for (size_t at = 0; (at = result.out.find("Saving ", at)) != std::string::npos; at++)
                    saved++;
                EXPECT_EQ(saved, tiles.size()) << "lines and tiles on disk differ";
                for (const std::string &name : tiles)
                    EXPECT_NE(result.out.find("Saving " + name + "\n"), std::string::npos) << name;
                EXPECT_TRUE(result.out.size() > 5 &&
                            result.out.compare(result.out.size() - 5, 5, ".png\n") == 0)
                    << "the output is empty or ends inside a line:\n" << result.out;
            }
        }
    }
}

}  // namespace
