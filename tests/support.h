// Helpers for the end-to-end tests: running the built tilecut in a fresh
// directory, making and decoding pictures, and the expected result of a cut.
#ifndef TILECUT_TESTS_SUPPORT_H
#define TILECUT_TESTS_SUPPORT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct rgb {
    uint8_t r, g, b;
    bool operator==(const rgb &other) const
    {
        return r == other.r && g == other.g && b == other.b;
    }
};

const rgb KEY = {127, 255, 127};

struct image {
    int width = 0, height = 0;
    std::vector<rgb> pixels;  // row by row
    image() = default;
    image(int w, int h, rgb fill) : width(w), height(h), pixels((size_t)w * h, fill) {}
    rgb &at(int x, int y) { return pixels[(size_t)y * width + x]; }
    const rgb &at(int x, int y) const { return pixels[(size_t)y * width + x]; }
    bool operator==(const image &other) const
    {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
};

// Fills the w x h rectangle at (x, y) with one colour.
void fill(image &picture, int x, int y, int w, int h, rgb colour);

// A directory made for one test and removed with everything in it afterwards.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

enum class display { none, x24, x16, x30 };

struct run_options {
    display screen = display::none;
    std::string preload;              // a library for LD_PRELOAD
    std::vector<std::string> env;     // extra NAME=value entries
    long file_size_limit = -1;        // RLIMIT_FSIZE in bytes
    long address_space_limit = -1;    // RLIMIT_AS in bytes: what the machine has, made small
    bool as_other_user = false;       // run as nobody when started as root
    bool no_arguments_at_all = false; // argv is empty, not even a name
    std::vector<std::string> wrapper; // a command that runs tilecut, such as valgrind
    std::string stdout_path;          // a file for standard output instead of a pipe
    std::string binary;               // another copy of tilecut to run instead of the built one
};

run_options on(display screen);

struct run_result {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

// Runs the built tilecut with `args` (argv[1] onwards) in `dir`. Reports a
// test failure, with the reason, if it could not be started, and if a
// sanitizer speaks on standard error.
run_result run_tilecut(const std::string &dir, const std::vector<std::string> &args,
                       const run_options &options = {});
// A run started in the background: its process and the read ends of its
// standard output and error.
struct started_run {
    int pid = -1;
    int out = -1, err = -1;
};
started_run start_tilecut(const std::string &dir, const std::vector<std::string> &args,
                          const run_options &options = {});
// Waits for a started run to end and collects what it printed.
run_result finish_tilecut(started_run &run);

// Runs the shell `script` in a private mount namespace where DIR/disk (made
// here) is a fresh tmpfs of `kilobytes`; the script gets DIR as $1 and the
// built tilecut as $2. Returns the script's exit status.
int run_on_small_disk(const std::string &dir, const std::string &script, int kilobytes = 256);
// Why run_on_small_disk cannot work here (no mount namespace or tmpfs is
// allowed, as in an unprivileged container), or "" when it can: a test that
// needs a real full disk skips with this reason.
std::string why_no_small_disk();
// Runs a command and returns its exit status; standard output is discarded.
int run_command(const std::vector<std::string> &argv);
std::string tilecut_binary();

enum class png_kind { rgb, rgba, palette, grey, grey_alpha, rgb16, interlaced };
void write_png_file(const std::string &path, const image &picture, png_kind kind);

struct png_file {
    std::string error;  // empty when the file decoded
    int width = 0, height = 0, bit_depth = 0, colour_type = -1, interlace = -1;
    std::vector<std::string> chunks;
    image picture;
};
png_file read_png_file(const std::string &path);
image read_jpeg_file(const std::string &path);
image read_webp_file(const std::string &path);

// Appends a PNG chunk of `type` holding `data` to `file`: its length, the
// type, the data and their CRC, for files a test builds byte by byte.
void add_png_chunk(std::string *file, const std::string &type, const std::string &data);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// Names in `dir`, sorted.
std::vector<std::string> list_dir(const std::string &dir);
// Every file in `dir` with its bytes: what a run left on disk.
std::map<std::string, std::string> files_in(const std::string &dir);

// A colour as a 16-bit (5-6-5) display holds it, and as its tiles are written.
rgb as_565(rgb colour);

// What a run gives: standard output and the tiles numbered from `start`.
struct expected_run {
    std::string out;
    std::vector<image> tiles;
};
// `keyed` says whether the key colour marks empty space in the picture: it
// does in true colour, and with a palette only if the palette holds it.
expected_run expected_cut(const image &sheet, long long start, display screen, bool keyed = true);

// A sheet of `columns` x `rows` blocks (the last ones cut short by `ragged`
// pixels) drawn from a few motifs, so that empty blocks and repeats occur.
image motif_sheet(unsigned seed, int columns, int rows, int motifs, int ragged = 0,
                  bool grey = false);

// Pictures with transparency, for the options form.
struct rgba {
    uint8_t r, g, b, a;
    bool operator==(const rgba &other) const
    {
        return r == other.r && g == other.g && b == other.b && a == other.a;
    }
};

struct rgba_image {
    int width = 0, height = 0;
    std::vector<rgba> pixels;  // row by row
    rgba_image() = default;
    rgba_image(int w, int h, rgba fill) : width(w), height(h), pixels((size_t)w * h, fill) {}
    rgba &at(int x, int y) { return pixels[(size_t)y * width + x]; }
    const rgba &at(int x, int y) const { return pixels[(size_t)y * width + x]; }
    bool operator==(const rgba_image &other) const
    {
        return width == other.width && height == other.height && pixels == other.pixels;
    }
};

// Writes `picture` as a PNG of `kind`: rgba as it is; rgb without its
// alpha; palette with a PLTE of its colours and a tRNS of their alpha when
// any is below 255; grey and grey_alpha from the red channel.
void write_rgba_png_file(const std::string &path, const rgba_image &picture, png_kind kind);
// How Tiled draws a tile with flip bits (0x80000000 left-right, 0x40000000
// top-bottom, 0x20000000 diagonal): the diagonal flip (x and y swapped)
// first, then left-right, then top-bottom.
rgba_image drawn_with(const rgba_image &tile, uint32_t bits);

// A picture drawn from its rows of blocks, '/' between rows: a lower-case
// letter is `motif(letter)`, an upper-case one that motif mirrored
// left-right, '.' the key colour (127, 255, 127). Every motif is `side` square.
rgba_image draw_blocks(const std::string &rows, int side, rgba_image (*motif)(char));

// What `picture` holds once written as `kind`: what a reader of the file sees.
rgba_image as_written(const rgba_image &picture, png_kind kind);

struct rgba_png_file {
    std::string error;  // empty when the file decoded
    int width = 0, height = 0, bit_depth = 0, colour_type = -1, interlace = -1;
    rgba_image picture;  // alpha 255 where the file has none
};
rgba_png_file read_rgba_png_file(const std::string &path);

// Runs tilecut as run_tilecut does, but with standard error on a terminal
// (a pseudo-terminal whose output is returned in `err`).
run_result run_tilecut_on_terminal(const std::string &dir, const std::vector<std::string> &args);

// What a program said and how it ended.
struct program_result {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out, err;
};
// Runs `argv` with `env` (NAME=value) added to this process's environment.
program_result run_program(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env = {});

// Tiled's own renderer (tmxrasterizer, without a display) drawing `map` at
// its size; `error` says why there is no picture. tmxrasterizer exits 0 even
// when a tile set or an image is missing, so only the picture tells.
rgba_image render_map(const std::string &map, std::string *error);

// Why the game engine `engine` (phaser, melonjs, excalibur, or ldtk: Excalibur
// with its LDtk plugin; or ajv, which ldtk_faults runs) cannot draw
// maps here (no node or chromium on the PATH, or its npm packages not
// installed), or "" when it can.
std::string why_no_engine(const std::string &engine);
std::string why_no_phaser();
// The engine, in headless Chromium with WebGL, drawing the map at its size
// as a game loads it (tests/engines/engine-draw.js): Phaser 3 takes TMJ,
// melonJS and Excalibur TMJ and TMX. `error` says why there is no picture,
// the engine's own warnings included.
// With `level`, the engine is ldtk (Excalibur's LDtk plugin) and `map` an
// LDtk project, of which it draws that level.
rgba_image render_map_in_engine(const std::string &engine, const std::string &map,
                                std::string *error, const std::string &level = "");
// melonJS or Excalibur drawing the map at each of `times` (ms after the level
// is in, ascending, the first above 0): the page steps the engine's own clock
// to each in one frame, so that tile animations are seen at those moments
// and not at whatever time the browser took. One picture a time.
std::vector<rgba_image> render_map_in_engine_at(const std::string &engine, const std::string &map,
                                                const std::vector<int> &times, std::string *error);
// What tests/engines/ldtk-check.js finds wrong with an LDtk project: LDtk's
// JSON schema (with Ajv), its iids and uids; "" when it holds.
std::string ldtk_faults(const std::string &project);
rgba_image render_map_in_phaser(const std::string &map, std::string *error);

// Whether a real parser takes the file: xmllint for XML, Python's json
// module for JSON. `why` receives the parser's complaint.
bool xml_parses(const std::string &path, std::string *why);
bool json_parses(const std::string &path, std::string *why);

// Where `rendered` differs from `expected`, as Tiled shows pictures: a
// see-through pixel's colour does not count, and a part see-through one is
// compared premultiplied, the form Qt draws in. Empty when they agree.
std::string render_difference(const rgba_image &expected, const rgba_image &rendered);

#endif
