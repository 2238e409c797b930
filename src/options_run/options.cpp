// getopt_long reads the command line with its own messages turned off, so that every usage
// error is tilecut's, said once with status 2; each value is checked as it is read, and what
// options allow only together once all are read.
#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "blocks.h"
#include "image_io.h"
#include "map_io.h"
#include "markup_text.h"
#include "png_inflate.h"
#include "png_io.h"
#include "tile_encoder.h"
#include "write_pool.h"

namespace {

const char help_text[] =
    "Usage: tilecut [OPTION]... SHEET...\n"
    "  or:  tilecut PICTURE START_INDEX\n"
    "Cut each SHEET into tiles and write every distinct tile that holds something\n"
    "once, as N.png, numbered without gaps across all sheets.\n"
    "\n"
    "  -s, --start=N          number of the first tile written (default 0)\n"
    "  -o, --output=DIR       where tiles go (default: the current directory; made if missing)\n"
    "  -t, --tile-size=W[xH]  tile width and height in pixels, 1 to 1024 each (default 32x32);\n"
    "                         \"auto\": W and H each 8, 16, 24, 32, 48 or 64, found on the first\n"
    "                         sheet: the fewest pixels of distinct whole tiles and 64 for each,\n"
    "                         plus one for each block\n"
    "      --margin=N         pixels around the sheet's edge that hold no tile (default 0)\n"
    "      --spacing=N        pixels between neighbouring tiles (default 0)\n"
    "  -k, --key=COLOUR       the colour of empty space: R,G,B or #RRGGBB, or \"none\"\n"
    "                         (default 127,255,127)\n"
    "  -a, --alpha            keep transparency: tiles are written as RGBA\n"
    "  -m, --map=FORMAT       for each sheet, write a map that rebuilds it from the tiles:\n"
    "                         tmx (Tiled XML) or tmj (Tiled JSON); or ldtk: one LDtk project,\n"
    "                         NAME.ldtk, a level for each sheet, over the atlas (square tiles)\n"
    "      --tileset=NAME     the name of the tile set file that every map of the run shares\n"
    "                         (default \"tiles\": tiles.tsx or tiles.tsj)\n"
    "      --atlas            also pack the tiles into one image, NAME.png, and make the tile set\n"
    "                         use it instead of one image per tile\n"
    "      --columns=N        tiles per row of the atlas (default: the smallest N with N x N >= tiles)\n"
    "      --extrude=N        surround each tile in the atlas with N pixels that repeat its edge,\n"
    "                         0 to 64 (default 0): the tile set's margin N, its spacing 2N\n"
    "      --atlas-max=PX     no atlas wider or higher than PX pixels: more tiles go on to\n"
    "                         NAME-1.png, NAME-2.png, ..., each a tile set of its own\n"
    "      --embed            each map holds its tile set instead of sharing a tile set file\n"
    "  -f, --flips            a tile that equals a written one mirrored left-right, top-bottom or both\n"
    "                         is a repeat of it\n"
    "  -r, --rotations        also turned a quarter, a half or three quarters: all 8 orientations\n"
    "                         (square tiles only)\n"
    "      --append           the tiles already in the output directory come first\n"
    "      --offset=X,Y       the grid starts X pixels right and Y down of the margin, each less\n"
    "                         than the tile's side and the spacing (default 0,0); \"auto\": each\n"
    "                         sheet's grid is put where its blocks give the fewest tiles\n"
    "      --tolerance=N      a block whose every channel is within N of a written tile's\n"
    "                         repeats it, 0 to 255 (default 0: only equal blocks)\n"
    "      --key-tolerance=N  a pixel within N of the key colour on every channel is empty,\n"
    "                         0 to 255 (default 0)\n"
    "      --max-tiles=N      a run that needs more than N tiles in all writes none and fails,\n"
    "                         naming the first block past the budget\n"
    "      --no-new-tiles     with --append: map the sheets with the tiles already there and add\n"
    "                         none; a block that repeats none of them fails the run, naming it\n"
    "      --indexed[=8]      tiles are palette PNGs of one palette, the sheets' own, or one in\n"
    "                         the order the colours come (the empty one first), also written as\n"
    "                         NAME.gpl; at the smallest bit depth, or 8\n"
    "      --palettes=N       with --indexed and --colors: the palette is N sub-palettes, 1 to\n"
    "                         128, one after the other, and each tile's colours are in one of them\n"
    "      --colors=M         colours in each sub-palette, 2 to 256, entry 0 the empty colour;\n"
    "                         N x M at most 256; with --map, a tile's sub-palette is its\n"
    "                         'palette' property (in LDtk its custom data), and each cell's\n"
    "                         is in SHEET.palettes.csv\n"
    "      --frames=MS        the sheets are successive frames of one picture, each shown MS\n"
    "                         milliseconds (1 to 65535): one map of the first, its changing\n"
    "                         blocks animated tiles of the tile set\n"
    "      --preview          for each sheet, NAME.preview.png: the sheet with each block outlined\n"
    "                         and tinted by what it became\n"
    "      --compression=HOW  fast, default or small: how hard tiles are compressed\n"
    "  -q, --quiet            print nothing but errors\n"
    "  -v, --verbose          a line for each tile written and each repeat found\n"
    "  -j, --jobs=N           threads that cut and write tiles, 1 to 32 (default: one per core\n"
    "                         the run may use, within its CPU affinity and container's quota)\n"
    "      --memory=SIZE      most memory the run may hold (bands, tiles, maps, queue), in bytes\n"
    "                         or with K, M, G or T, as in 512M or 1.5G (default: half the\n"
    "                         machine's memory, or of its container's limit where lower)\n"
    "  -h, --help             this text, on standard output, status 0\n"
    "  -V, --version          tilecut's version and those of the libraries it uses, status 0\n"
    "\n"
    "A block whose pixels all have the key colour (or, with --alpha, are fully\n"
    "transparent) is dropped; a tile equal to one already written in the run is not\n"
    "written again. A picture whose name starts with '-' is given as ./-x.png.\n"
    "With exactly two arguments and no option, tilecut runs in its classic form:\n"
    "32 x 32 tiles of PICTURE numbered from START_INDEX, progress on standard output.\n"
    "\n"
    "Exit status: 0 when every sheet is cut, 1 when a sheet cannot be read or a tile,\n"
    "map or tile set cannot be written, 2 for a usage error.\n";

// Every refusal in this file ends here with status 2, before parse_options has returned anything,
// so callers go on as if the value were good. The format attribute lets the compiler check the
// arguments against the format.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *format, ...)
{
    fputs("tilecut: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\nTry 'tilecut --help' for more information.\n", stderr);
    exit(2);
}

// A size in bytes: a number, whole or with a decimal fraction, alone or
// followed by K, M, G or T (powers of 1024), rounded down to whole bytes,
// at least 1 and at most 2^62.
long long read_size(const char *option, const char *text)
{
    // The text is taken apart by position: whole counts the digits before the point and fraction
    // those after it. For 1.5G both are 1 and end comes to rest on the G.
    size_t whole = strspn(text, "0123456789");
    size_t fraction = 0;
    if (text[whole] == '.')
        fraction = strspn(text + whole + 1, "0123456789");
    // The point itself is stepped over even when no digit follows, so "5." reads as 5 and ".5K" as
    // 512. A lone "." is caught below because it has no digits at all.
    const char *end = text + whole + (text[whole] == '.' ? 1 + fraction : 0);
    int shift = 0;
    const char *units = "KMGT";
    // A unit counts only as the very last character, so 10KB leaves end on the K and is refused.
    // *end is tested first because strchr also finds the terminating zero of units. Lower case is
    // taken as well.
    if (*end != '\0' && end[1] == '\0' && strchr(units, toupper((unsigned char)*end)) != NULL) {
        // The position in units gives the power of 1024: K shifts by 10, M by 20, G by 30 and T by
        // 40.
        shift = 10 * (int)(strchr(units, toupper((unsigned char)*end)) - units + 1);
        end++;
    }
    if (whole + fraction == 0 || *end != '\0')
        usage_error("%s: '%s' is not a size: a number of bytes, or one with K, M, G or T, as in "
                    "65536, 512M or 1.5G", option, text);
    // Exact: the whole part, then the fraction's digits, each in units of 2^shift.
    unsigned __int128 value = 0, limit = (unsigned __int128)1 << 62;
    // Stopping once the value passes the limit keeps a long row of digits from wrapping round. The
    // value is then below 2^66, so even the shift by 40 for T stays well within 128 bits, and the
    // range check below still sees that it is too large.
    for (size_t i = 0; i < whole && value <= limit; i++)
        value = value * 10 + (text[i] - '0');
    value <<= shift;
    unsigned __int128 part = 0, scale = 1;
    // Twenty digits keep part below 2^67, which leaves room for the shift by 40. Later digits are
    // dropped: even with T they add up to far less than a byte.
    for (size_t i = 0; i < fraction && i < 20; i++) {
        part = part * 10 + (text[whole + 1 + i] - '0');
        scale *= 10;
    }
    // Shifting before dividing keeps the fraction, as 5 / 10 alone would be 0. For 1.5G the whole
    // part gives 1073741824 and (5 << 30) / 10 gives 536870912, together 1610612736.
    value += (part << shift) / scale;
    // The test comes after rounding down, so 0.5 without a unit becomes 0 and is refused.
    if (value < 1 || value > limit)
        usage_error("%s: %s is out of range (1 to 4611686018427387904 bytes)", option, text);
    return (long long)value;
}

// A whole decimal number between `low` and `high`, or a usage error naming `option`.
long long read_number(const char *option, const char *text, long long low, long long high)
{
    char *end = NULL;
    // strtoll reports overflow only through errno and leaves it alone on success, so it has to be
    // cleared before the call for the ERANGE test to mean anything.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    // Catches an empty text, letters after the digits, and a leading blank that strtoll would
    // silently skip. Minus signs pass, since --start may be negative; options that allow no
    // negative number refuse it by their lower bound.
    if (end == text || *end != '\0' || isspace((unsigned char)text[0]))
        usage_error("%s: '%s' is not a number", option, text);
    // An overflowing number comes back as the largest or smallest long long, so ERANGE is tested
    // as well, in case a caller's bounds reach that far.
    if (errno == ERANGE || value < low || value > high)
        usage_error("%s: %s is out of range (%lld to %lld)", option, text, low, high);
    return value;
}

// W or WxH, or auto: anything else is said to be no tile size, with what one looks like.
void read_tile_size(const char *text, options *o)
{
    o->tile_auto = strcmp(text, "auto") == 0;
    if (o->tile_auto)
        return;
    std::string width = text, height;
    size_t x = width.find('x');
    if (x != std::string::npos) {
        height = width.substr(x + 1);
        width.resize(x);
    }
    for (const std::string *side : {&width, &height}) {
        if (side == &height && x == std::string::npos)
            continue;
        char *end = NULL;
        strtoll(side->c_str(), &end, 10);
        if (side->empty() || *end != '\0' || isspace((unsigned char)(*side)[0]))
            usage_error("--tile-size: '%s' is not a tile size: write W or WxH, as in 16 or 16x8",
                        text);
    }
    o->tile_width = (int)read_number("--tile-size", width.c_str(), 1, most_tile_side);
    o->tile_height = x == std::string::npos ? o->tile_width
                                            : (int)read_number("--tile-size", height.c_str(), 1, most_tile_side);
}

// Takes none, #RRGGBB or R,G,B. none leaves the colour's bytes untouched and clears has_key, which
// check_combinations later tests against --key-tolerance; a colour given after it sets the flag
// again.
void read_key(const char *text, options *o)
{
    if (strcmp(text, "none") == 0) {
        o->has_key = false;
        return;
    }
    unsigned channel[3];
    // Stays -1 when sscanf stops before %n, a value no string length can equal.
    int used = -1;
    bool ok = false;
    if (text[0] == '#') {
        // The length and the digits are checked before sscanf, whose %x would by itself accept
        // blanks and signs. The two tests together mean that each %2x gets exactly two digits.
        ok = strlen(text) == 7 && strspn(text + 1, "0123456789abcdefABCDEF") == 6 &&
             sscanf(text + 1, "%2x%2x%2x", &channel[0], &channel[1], &channel[2]) == 3;
    } else if (strspn(text, "0123456789,") == strlen(text)) {
        // Only digits and commas get this far, and used must reach the end of the text: 1,2,3,4
        // yields three numbers but stops at character 5 of 7. A fourth digit in a channel, as in
        // 0255, breaks the match at the comma.
        ok = sscanf(text, "%3u,%3u,%3u%n", &channel[0], &channel[1], &channel[2], &used) == 3 &&
             used == (int)strlen(text) && channel[0] < 256 && channel[1] < 256 &&
             channel[2] < 256;
    }
    if (!ok)
        usage_error("--key: '%s' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)", text);
    // Each channel is at most 255 here, from two hex digits or from the checks above, so the cast
    // loses nothing.
    for (int i = 0; i < 3; i++)
        o->key[i] = (uint8_t)channel[i];
    o->has_key = true;
}

// Exits with status 0 at once, so options further along the command line are not looked at.
[[noreturn]] void print_version()
{
    printf("tilecut %s\n%s\nlibpng %s\n%s\n%s\n", TILECUT_VERSION,
           image_library_versions().c_str(), png_library_version(),
           png_inflate_library_version().c_str(), tile_encoder_library_versions().c_str());
    exit(0);
}

// The option as it was written on the command line, without any "=value".
std::string as_written(const char *argument)
{
    std::string text = argument;
    return text.substr(0, text.find('='));
}

enum long_only { MARGIN = 256, SPACING, TILESET, ATLAS, COLUMNS, APPEND, MEMORY, EXTRUDE, ATLAS_MAX,
                 EMBED, OFFSET, TOLERANCE, KEY_TOLERANCE, MAX_TILES, PREVIEW, COMPRESSION,
                 NO_NEW_TILES, INDEXED, PALETTES, COLORS, FRAMES };

// A long option getopt_long did not take: ambiguous, naming the options it
// could be, or unknown.
[[noreturn]] void unknown_long_option(const struct option *long_options, const char *argument)
{
    // The argument must start with two dashes, as the comparison below skips them. Anything from
    // the = on is cut off first, so --ma=3 is compared as ma.
    std::string written = as_written(argument);
    std::vector<std::string> could_be;
    // Gathers each option that begins with what was typed: --ma finds --margin, --map and
    // --max-tiles. The loop ends at the table's closing row, whose name is NULL.
    for (const struct option *o = long_options; o->name != NULL; o++)
        if (strncmp(o->name, written.c_str() + 2, written.size() - 2) == 0)
            could_be.push_back(std::string("--") + o->name);
    // getopt_long accepts a beginning that fits just one option by itself, so an ambiguity needs
    // at least two candidates here.
    if (could_be.size() < 2)
        usage_error("unknown option '%s'", written.c_str());
    std::string list;
    // Nothing goes before the first name, " or " before the last and a comma before the others:
    // "--margin, --map or --max-tiles".
    for (size_t i = 0; i < could_be.size(); i++)
        list += (i == 0 ? "" : i + 1 == could_be.size() ? " or " : ", ") + could_be[i];
    usage_error("option '%s' is ambiguous: it could be %s", written.c_str(), list.c_str());
}

void read_map_format(const char *text, options *o)
{
    if (strcmp(text, "tmx") == 0)
        o->map = map_format::tmx;
    else if (strcmp(text, "tmj") == 0)
        o->map = map_format::tmj;
    else if (strcmp(text, "ldtk") == 0)
        o->map = map_format::ldtk;
    else
        usage_error("--map: '%s' is not a map format (tmx, tmj or ldtk)", text);
}

// X,Y (two whole numbers, checked against the tile size once all is read) or auto.
void read_offset(const char *text, options *o)
{
    if (strcmp(text, "auto") == 0) {
        o->offset_auto = true;
        o->offset_x = o->offset_y = 0;
        return;
    }
    // Two runs of digits and one comma; each read as the other numbers
    // are (a tile and its spacing may pass INT_MAX), checked against them
    // once all is read.
    const char *comma = strchr(text, ',');
    size_t digits = strspn(text, "0123456789");
    if (comma == NULL || digits == 0 || text + digits != comma ||
        strspn(comma + 1, "0123456789") == 0 ||
        comma[1 + strspn(comma + 1, "0123456789")] != '\0')
        usage_error("--offset: '%s' is not an offset: write X,Y, as in 5,3, or auto", text);
    std::string x(text, comma);
    o->offset_auto = false;
    o->offset_x = read_number("--offset", x.c_str(), 0, LLONG_MAX);
    o->offset_y = read_number("--offset", comma + 1, 0, LLONG_MAX);
}

// The enumerator for "default" is called standard because default is a keyword in C++ and cannot
// be a name.
void read_compression(const char *text, options *o)
{
    if (strcmp(text, "fast") == 0)
        o->compression = tile_compression::fast;
    else if (strcmp(text, "default") == 0)
        o->compression = tile_compression::standard;
    else if (strcmp(text, "small") == 0)
        o->compression = tile_compression::small;
    else
        usage_error("--compression: '%s' is not a compression (fast, default or small)", text);
}

// The tile set's name becomes file names beside the maps, and is written
// into every map as it is.
void read_tileset_name(const char *text, options *o)
{
    // A slash would put the file in another directory, and "." and ".." name directories
    // themselves; any of these would break the rule that the name plus an extension is a plain
    // file name.
    if (text[0] == '\0' || strchr(text, '/') != NULL || strcmp(text, ".") == 0 ||
        strcmp(text, "..") == 0)
        usage_error("--tileset: '%s' is not a file name (no directory, not empty)", text);
    if (!survives_markup(text))
        usage_error("--tileset: '%s' has characters a map cannot name a file by", text);
    o->tileset_name = text;
}

// The options whose presence alone a later check needs.
struct given_options {
    bool tileset = false, columns = false, extrude = false;
};

// The grid's options: the tile size, the margin, the spacing and the offset.
// False if `option` is not one of them.
bool read_grid_option(int option, const char *value, options *o)
{
    switch (option) {
    case 't':
        read_tile_size(value, o);
        return true;
    case MARGIN:
        o->margin = (int)read_number("--margin", value, 0, INT_MAX);
        return true;
    case SPACING:
        o->spacing = (int)read_number("--spacing", value, 0, INT_MAX);
        return true;
    case OFFSET:
        read_offset(value, o);
        return true;
    default:
        return false;
    }
}

// What makes a block a tile and which repeat it is: the key colour,
// --alpha, the flips and rotations, the tolerances.
bool read_tile_option(int option, const char *value, options *o)
{
    switch (option) {
    case 'k':
        read_key(value, o);
        return true;
    case 'a':
        o->alpha = true;
        return true;
    case 'f':
        o->flips = true;
        return true;
    case 'r':
        o->rotations = true;
        return true;
    case TOLERANCE:
        o->tolerance = (int)read_number("--tolerance", value, 0, 255);
        return true;
    case KEY_TOLERANCE:
        o->key_tolerance = (int)read_number("--key-tolerance", value, 0, 255);
        return true;
    default:
        return false;
    }
}

// Where the tiles go and how: the first number, the directory, --append,
// --max-tiles, --no-new-tiles, the previews and the compression.
bool read_output_option(int option, const char *value, options *o)
{
    switch (option) {
    case 's':
        o->start = read_number("--start", value, INT_MIN, INT_MAX);
        return true;
    case 'o':
        if (value[0] == '\0')
            usage_error("--output: the directory's name is empty");
        o->output_dir = value;
        return true;
    case APPEND:
        o->append = true;
        return true;
    case MAX_TILES:
        o->max_tiles = read_number("--max-tiles", value, 1, 2147483648LL);
        return true;
    case INDEXED:
        o->indexed = true;
        if (value != NULL && strcmp(value, "8") != 0)
            usage_error("--indexed: '%s' is not a bit depth it takes: write --indexed for the "
                        "smallest the colours allow, or --indexed=8", value);
        o->indexed_8_bits = value != NULL;
        return true;
    case PALETTES:
        o->palettes = (int)read_number("--palettes", value, 1, 128);
        return true;
    case COLORS:
        o->colors = (int)read_number("--colors", value, 2, 256);
        return true;
    case NO_NEW_TILES:
        o->no_new_tiles = true;
        return true;
    case PREVIEW:
        o->preview = true;
        return true;
    case FRAMES:
        o->frame_ms = (int)read_number("--frames", value, 1, 65535);
        return true;
    case COMPRESSION:
        read_compression(value, o);
        return true;
    default:
        return false;
    }
}

// The maps and their tile sets: the format, the tile set's name, the
// atlas and its shape, --embed.
bool read_map_option(int option, const char *value, options *o, given_options *given)
{
    switch (option) {
    case 'm':
        read_map_format(value, o);
        return true;
    case TILESET:
        read_tileset_name(value, o);
        given->tileset = true;
        return true;
    case ATLAS:
        o->atlas = true;
        return true;
    case COLUMNS:
        // An atlas row must stay within what a PNG reader takes.
        o->atlas_columns = (int)read_number("--columns", value, 1, 65536);
        given->columns = true;
        return true;
    case EXTRUDE:
        o->extrude = (int)read_number("--extrude", value, 0, 64);
        given->extrude = true;
        return true;
    case ATLAS_MAX:
        // An atlas past this is refused anyway as too big for PNG readers.
        o->atlas_max = (int)read_number("--atlas-max", value, 1, 1000000);
        return true;
    case EMBED:
        o->embed = true;
        return true;
    default:
        return false;
    }
}

// How the run goes: its threads, its memory, what it says; --help and
// --version end it here.
bool read_run_option(int option, const char *value, options *o)
{
    switch (option) {
    case 'j':
        o->jobs = (int)read_number("--jobs", value, 1, most_write_threads);
        return true;
    case MEMORY:
        o->memory_limit = read_size("--memory", value);
        return true;
    case 'q':
        o->level = verbosity::quiet;
        return true;
    case 'v':
        o->level = verbosity::verbose;
        return true;
    case 'h':
        fputs(help_text, stdout);
        exit(0);
    case 'V':
        print_version();
    default:
        return false;
    }
}

// What getopt_long could not take, said as a usage error.
[[noreturn]] void refuse_option(int option, char **argv, const struct option *long_options)
{
    if (option == ':') {
        // Only the line's last option can lack its value, so optind has moved past it.
        if (strncmp(argv[optind - 1], "--", 2) == 0)
            usage_error("option '%s' needs a value", as_written(argv[optind - 1]).c_str());
        usage_error("option '-%c' needs a value", optopt);
    }
    // getopt_long leaves optopt 0 for an unknown long option, and the
    // letter of a long option given a value it does not take (no short
    // option left unknown can have one of those letters); a long option
    // always moves optind past itself.
    if (optopt == 0)
        unknown_long_option(long_options, argv[optind - 1]);
    if (optopt >= MARGIN || strchr("afrqvhV", optopt) != NULL)
        usage_error("option '%s' takes no value", as_written(argv[optind - 1]).c_str());
    if (isprint(optopt))
        usage_error("unknown option '-%c'", optopt);
    usage_error("unknown option character %d", optopt);
}

// With -t auto, the checks of the tile size are those of the largest size it
// may take, or where none fits, of 64x64, which fails them.
options as_checked(const options &given)
{
    options o = given;
    if (!o.tile_auto)
        return o;
    o.tile_width = o.tile_height = 64;
    long long largest = 0;
    for (int width : auto_tile_sides)
        for (int height : auto_tile_sides)
            if (tile_size_fits(given, width, height) && width * height > largest) {
                largest = width * height;
                o.tile_width = width;
                o.tile_height = height;
            }
    return o;
}

// --palettes and --colors: each needs the other and --indexed, and the
// sub-palettes one after the other fit in a palette's 256 entries; not
// with --append or --frames.
void check_sub_palettes(const options &o)
{
    if ((o.palettes != 0) != (o.colors != 0))
        usage_error(o.palettes != 0 ? "--palettes needs --colors: how many colours each "
                                      "sub-palette holds, the empty one among them"
                                    : "--colors needs --palettes: how many sub-palettes there are");
    if (o.palettes == 0)
        return;
    if (!o.indexed)
        usage_error("--palettes needs --indexed: the sub-palettes are parts of a palette PNG's "
                    "palette");
    if (o.palettes * o.colors > 256)
        usage_error("--palettes=%d --colors=%d: %d entries are more than the 256 of a palette",
                    o.palettes, o.colors, o.palettes * o.colors);
    if (o.append)
        usage_error("--palettes does not take --append: the tiles there have no sub-palettes");
    // Each of an animation's frames is a tile of its own, free to take
    // another sub-palette than the animated tile Tiled gives them.
    if (o.frame_ms > 0)
        usage_error("--palettes does not take --frames: an animation's frames would need one "
                    "sub-palette between them");
}

// What the whole command line allows only together.
void check_combinations(const options &given_o, const given_options &given)
{
    const options o = as_checked(given_o);
    if (o.map == map_format::none && (given.tileset || o.atlas || o.embed))
        usage_error("%s needs --map",
                    given.tileset ? "--tileset" : o.atlas ? "--atlas" : "--embed");
    // An LDtk layer's grid is square, and its tiles come from an atlas.
    if (o.map == map_format::ldtk && o.tile_width != o.tile_height)
        usage_error("--map=ldtk needs square tiles, not %dx%d: an LDtk grid is square",
                    o.tile_width, o.tile_height);
    if (o.map == map_format::ldtk && o.embed)
        usage_error("--embed is for Tiled maps: an LDtk project always holds its tile set");
    // The animations are Tiled's, written in the tile set.
    if (o.frame_ms > 0 && o.map == map_format::none)
        usage_error("--frames needs --map=tmx or --map=tmj: the animations are written in the "
                    "tile set");
    if (o.frame_ms > 0 && o.map == map_format::ldtk)
        usage_error("--frames needs --map=tmx or --map=tmj: LDtk has no tile animations");
    if (o.no_new_tiles && !o.append)
        usage_error("--no-new-tiles needs --append: the tiles it maps with are those already "
                    "there");
    check_sub_palettes(o);
    if (given.columns && !o.atlas)
        usage_error("--columns needs --atlas");
    if (given.extrude && !o.atlas)
        usage_error("--extrude needs --atlas");
    if (o.atlas_max > 0 && !o.atlas)
        usage_error("--atlas-max needs --atlas");
    // A tile and its extrusion on both sides must fit in one atlas, and so
    // must a row of --columns of them.
    int slot_width = o.tile_width + 2 * o.extrude, slot_height = o.tile_height + 2 * o.extrude;
    if (o.atlas_max > 0 && (slot_width > o.atlas_max || slot_height > o.atlas_max))
        usage_error("--atlas-max: a tile of %dx%d with %d pixels of extrusion around it is more "
                    "than %d pixels wide or high", o.tile_width, o.tile_height, o.extrude,
                    o.atlas_max);
    if (o.atlas_max > 0 && given.columns && (long long)o.atlas_columns * slot_width > o.atlas_max)
        usage_error("--columns: %d tiles a row are more than --atlas-max (%d) pixels wide",
                    o.atlas_columns, o.atlas_max);
    // The grid's first block starts within the first tile and its spacing.
    if (o.offset_x >= (long long)o.tile_width + o.spacing ||
        o.offset_y >= (long long)o.tile_height + o.spacing)
        usage_error("--offset: %lld,%lld is not less than the tile and its spacing (%lld,%lld)",
                    o.offset_x, o.offset_y, (long long)o.tile_width + o.spacing,
                    (long long)o.tile_height + o.spacing);
    if (o.key_tolerance > 0 && !o.has_key)
        usage_error("--key-tolerance needs a key colour, not --key none");
    if (o.rotations && o.tile_width != o.tile_height)
        usage_error("--rotations needs square tiles, not %dx%d", o.tile_width, o.tile_height);
    // NAME.png of a number would be one of the tiles.
    if (o.atlas && std::to_string(strtoll(o.tileset_name.c_str(), NULL, 10)) == o.tileset_name)
        usage_error("--tileset: with --atlas, '%s.png' would be a tile's name",
                    o.tileset_name.c_str());
    std::set<std::string> names;
    for (const std::string &path : o.sheets) {
        // With --frames only the first sheet has a map and a preview.
        if (o.frame_ms > 0 && !names.empty())
            break;
        std::string name = sheet_name(path);
        if (!names.insert(name).second && (o.map != map_format::none || o.preview))
            usage_error("two sheets are named '%s': their %s would have the same name",
                        name.c_str(), o.map != map_format::none ? "maps" : "previews");
        // The atlas would take a preview's name.
        if (o.atlas && o.preview && o.tileset_name == name + ".preview")
            usage_error("--tileset: with --atlas and --preview, '%s.png' would be the preview "
                        "of %s", o.tileset_name.c_str(), path.c_str());
    }
}

}  // namespace

bool tile_size_fits(const options &o, int width, int height)
{
    bool square = width == height || (!o.rotations && o.map != map_format::ldtk);
    long long slot_width = width + 2LL * o.extrude, slot_height = height + 2LL * o.extrude;
    bool fits_atlas = o.atlas_max == 0 ||
                      (slot_width <= o.atlas_max && slot_height <= o.atlas_max &&
                       (o.atlas_columns == 0 || o.atlas_columns * slot_width <= o.atlas_max));
    return square && fits_atlas && o.offset_x < (long long)width + o.spacing &&
           o.offset_y < (long long)height + o.spacing;
}

// Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is kept.
// art/trees.v2.png becomes trees.v2, as only the last extension goes.
std::string sheet_name(const std::string &path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    // A dot in first place is part of the name and not the start of an extension: .png stays .png
    // instead of becoming empty.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// The classic form with other than two arguments only prints its usage, so
// there a short option anywhere is the options form; with two, "-5" is a
// start index.
bool is_options_form(int argc, char **argv)
{
    // An argument that starts with two dashes decides for the options form wherever it stands,
    // even a bare "--".
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) == 0)
            return true;
        // The letter test keeps negative numbers out: -5 is no short option. The cast is needed
        // because isalpha is undefined for negative char values.
        bool short_option = argv[i][0] == '-' && isalpha((unsigned char)argv[i][1]);
        // With two arguments argc is 3, and then a short option counts only in first place: "a.png
        // -q" stays classic, while "-q a.png" and "a.png b.png -q" are the options form.
        if (short_option && (i == 1 || argc != 3))
            return true;
    }
    return false;
}

options parse_options(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"start", required_argument, NULL, 's'},
        {"output", required_argument, NULL, 'o'},
        {"tile-size", required_argument, NULL, 't'},
        {"margin", required_argument, NULL, MARGIN},
        {"spacing", required_argument, NULL, SPACING},
        {"key", required_argument, NULL, 'k'},
        {"alpha", no_argument, NULL, 'a'},
        {"map", required_argument, NULL, 'm'},
        {"tileset", required_argument, NULL, TILESET},
        {"atlas", no_argument, NULL, ATLAS},
        {"columns", required_argument, NULL, COLUMNS},
        {"extrude", required_argument, NULL, EXTRUDE},
        {"atlas-max", required_argument, NULL, ATLAS_MAX},
        {"embed", no_argument, NULL, EMBED},
        {"flips", no_argument, NULL, 'f'},
        {"rotations", no_argument, NULL, 'r'},
        {"append", no_argument, NULL, APPEND},
        {"offset", required_argument, NULL, OFFSET},
        {"tolerance", required_argument, NULL, TOLERANCE},
        {"key-tolerance", required_argument, NULL, KEY_TOLERANCE},
        {"max-tiles", required_argument, NULL, MAX_TILES},
        {"no-new-tiles", no_argument, NULL, NO_NEW_TILES},
        {"indexed", optional_argument, NULL, INDEXED},
        {"palettes", required_argument, NULL, PALETTES},
        {"colors", required_argument, NULL, COLORS},
        {"preview", no_argument, NULL, PREVIEW},
        {"frames", required_argument, NULL, FRAMES},
        {"compression", required_argument, NULL, COMPRESSION},
        {"quiet", no_argument, NULL, 'q'},
        {"verbose", no_argument, NULL, 'v'},
        {"jobs", required_argument, NULL, 'j'},
        {"memory", required_argument, NULL, MEMORY},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    options o;
    given_options given;
    opterr = 0;  // the messages are tilecut's own
    int option;
    while ((option = getopt_long(argc, argv, ":s:o:t:k:j:am:frqvhV", long_options, NULL)) != -1) {
        if (!read_grid_option(option, optarg, &o) && !read_tile_option(option, optarg, &o) &&
            !read_output_option(option, optarg, &o) &&
            !read_map_option(option, optarg, &o, &given) && !read_run_option(option, optarg, &o))
            refuse_option(option, argv, long_options);
    }
    for (int i = optind; i < argc; i++)
        o.sheets.push_back(argv[i]);
    if (o.sheets.empty())
        usage_error("no sheet given");
    if (o.map == map_format::ldtk)
        o.atlas = true;  // LDtk draws tiles from one picture only
    check_combinations(o, given);
    return o;
}
