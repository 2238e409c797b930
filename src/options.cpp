// The options form's command line: which form a command line is, and every
// option of an options run read into one struct, as GNU getopt_long reads them.
#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "image_io.h"
#include "png_io.h"

namespace {

// Printed whole by -h on standard output, while usage errors only point to it. The limits quoted
// here are plain text: 1 to 1024 for a tile's side, for example, is also written in
// read_tile_size, and a change must be made in both places.
const char help_text[] =
    "Usage: tilecut [OPTION]... SHEET...\n"
    "  or:  tilecut PICTURE START_INDEX\n"
    "Cut each SHEET into tiles and write every distinct tile that holds something\n"
    "once, as N.png, numbered without gaps across all sheets.\n"
    "\n"
    "  -s, --start=N          number of the first tile written (default 0)\n"
    "  -o, --output=DIR       where tiles go (default: the current directory; made if missing)\n"
    "  -t, --tile-size=W[xH]  tile width and height in pixels, 1 to 1024 each (default 32x32)\n"
    "      --margin=N         pixels around the sheet's edge that hold no tile (default 0)\n"
    "      --spacing=N        pixels between neighbouring tiles (default 0)\n"
    "  -k, --key=COLOUR       the colour of empty space: R,G,B or #RRGGBB, or \"none\"\n"
    "                         (default 127,255,127)\n"
    "  -a, --alpha            keep transparency: tiles are written as RGBA\n"
    "  -q, --quiet            print nothing but errors\n"
    "  -v, --verbose          a line for each tile written and each repeat found\n"
    "  -h, --help             this text, on standard output, status 0\n"
    "  -V, --version          tilecut's version and those of SDL, SDL_image and libpng, status 0\n"
    "\n"
    "A block whose pixels all have the key colour (or, with --alpha, are fully\n"
    "transparent) is dropped; a tile equal to one already written in the run is not\n"
    "written again. A picture whose name starts with '-' is given as ./-x.png.\n"
    "With exactly two arguments and no option, tilecut runs in its classic form:\n"
    "32 x 32 tiles of PICTURE numbered from START_INDEX, progress on standard output.\n"
    "\n"
    "Exit status: 0 when every sheet is cut, 1 when a sheet cannot be read or a tile\n"
    "cannot be written, 2 for a usage error.\n";

// Ends the process with status 2, so callers need no return or else after it. The format attribute
// makes the compiler check the arguments against the format, as it does for printf.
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

// A whole decimal number between `low` and `high`, or a usage error naming `option`.
long long read_number(const char *option, const char *text, long long low, long long high)
{
    char *end = NULL;
    // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would otherwise refuse a good number.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    // Refuses a text with no digits (end has not moved), one with something after them, as in
    // 12px, and a leading blank, which strtoll would skip. A sign is let through: -5 is left to
    // the range check.
    if (end == text || *end != '\0' || isspace((unsigned char)text[0]))
        usage_error("%s: '%s' is not a number", option, text);
    // On overflow strtoll returns the nearest long long, which could lie within the range asked
    // for, so errno is tested as well as the bounds.
    if (errno == ERANGE || value < low || value > high)
        usage_error("%s: %s is out of range (%lld to %lld)", option, text, low, high);
    return value;
}

// The text is split at its first x: 16x8 gives 16 and 8, and 16 alone gives a square. In 16x8x2
// the height becomes 8x2, which read_number refuses, as it does the empty height of 16x.
void read_tile_size(const char *text, options *o)
{
    std::string width = text, height;
    size_t x = width.find('x');
    if (x != std::string::npos) {
        height = width.substr(x + 1);
        width.resize(x);
    }
    o->tile_width = (int)read_number("--tile-size", width.c_str(), 1, 1024);
    o->tile_height = x == std::string::npos ? o->tile_width
                                            : (int)read_number("--tile-size", height.c_str(), 1, 1024);
}

// The last --key on the line wins: none only clears has_key and leaves the colour's bytes as they
// were, and a later colour sets it again.
void read_key(const char *text, options *o)
{
    if (strcmp(text, "none") == 0) {
        o->has_key = false;
        return;
    }
    unsigned channel[3];
    int used = -1;
    bool ok = false;
    if (text[0] == '#') {
        // Length and digits are checked first because sscanf's %x alone would also take blanks and
        // signs. #7FFF7F gives 127, 255, 127.
        ok = strlen(text) == 7 && strspn(text + 1, "0123456789abcdefABCDEF") == 6 &&
             sscanf(text + 1, "%2x%2x%2x", &channel[0], &channel[1], &channel[2]) == 3;
    } else if (strspn(text, "0123456789,") == strlen(text)) {
        // %n stores how many characters were read and is not counted in the result of 3. For
        // 1,2,3,4 three numbers are read but used is 5 of 7 characters, so it is refused; 300,0,0
        // has the right form and fails on the channel's range.
        ok = sscanf(text, "%3u,%3u,%3u%n", &channel[0], &channel[1], &channel[2], &used) == 3 &&
             used == (int)strlen(text) && channel[0] < 256 && channel[1] < 256 &&
             channel[2] < 256;
    }
    if (!ok)
        usage_error("--key: '%s' is not a colour (R,G,B from 0 to 255, #RRGGBB, or none)", text);
    for (int i = 0; i < 3; i++)
        o->key[i] = (uint8_t)channel[i];
    o->has_key = true;
}

[[noreturn]] void print_version()
{
    printf("tilecut %s\n%s\nlibpng %s\n", TILECUT_VERSION, image_library_versions().c_str(),
           png_library_version());
    exit(0);
}

// The option as it was written on the command line, without any "=value".
std::string as_written(const char *argument)
{
    std::string text = argument;
    return text.substr(0, text.find('='));
}

// Options without a short letter start at 256, past every character code, so that the switch in
// parse_options cannot take one for a letter.
enum long_only { MARGIN = 256, SPACING };

}  // namespace

bool is_options_form(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--", 2) == 0)
            return true;
    return argc > 1 && argv[1][0] == '-' && isalpha((unsigned char)argv[1][1]);
}

// Returns only when every option was accepted and at least one sheet is named; otherwise the
// process ends inside. An option given twice keeps its last value.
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
        {"quiet", no_argument, NULL, 'q'},
        {"verbose", no_argument, NULL, 'v'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    options o;
    opterr = 0;  // the messages are tilecut's own
    int option;
    // The leading colon in the option string makes getopt_long return ':' for a missing value,
    // apart from the '?' of an unknown option, which lands in default.
    while ((option = getopt_long(argc, argv, ":s:o:t:k:aqvhV", long_options, NULL)) != -1) {
        switch (option) {
        case 's':
            o.start = read_number("--start", optarg, INT_MIN, INT_MAX);
            break;
        case 'o':
            if (optarg[0] == '\0')
                usage_error("--output: the directory's name is empty");
            o.output_dir = optarg;
            break;
        case 't':
            read_tile_size(optarg, &o);
            break;
        case MARGIN:
            o.margin = (int)read_number("--margin", optarg, 0, INT_MAX);
            break;
        case SPACING:
            o.spacing = (int)read_number("--spacing", optarg, 0, INT_MAX);
            break;
        case 'k':
            read_key(optarg, &o);
            break;
        case 'a':
            o.alpha = true;
            break;
        case 'q':
            o.level = verbosity::quiet;
            break;
        case 'v':
            o.level = verbosity::verbose;
            break;
        case 'h':
            fputs(help_text, stdout);
            exit(0);
        // No break is needed here or in the two cases below, as each ends in a call that does not
        // return.
        case 'V':
            print_version();
        case ':':
            // Only the line's last option can lack its value, so optind has moved past it.
            if (strncmp(argv[optind - 1], "--", 2) == 0)
                usage_error("option '%s' needs a value", as_written(argv[optind - 1]).c_str());
            usage_error("option '-%c' needs a value", optopt);
        default:
            // getopt_long leaves optopt 0 for an unknown long option, and the
            // letter of a long option given a value it does not take (no short
            // option left unknown can have one of those letters); a long option
            // always moves optind past itself.
            if (optopt == 0)
                usage_error("unknown or ambiguous option '%s'", as_written(argv[optind - 1]).c_str());
            // These are the letters of the options without a value, so an optopt among them means
            // something like --quiet=1. A new option of that kind must be added here too.
            if (strchr("aqvhV", optopt) != NULL)
                usage_error("option '%s' takes no value", as_written(argv[optind - 1]).c_str());
            if (isprint(optopt))
                usage_error("unknown option '-%c'", optopt);
            usage_error("unknown option character %d", optopt);
        }
    }
    // getopt_long normally moves the arguments that are not options to the end of argv, so from
    // optind on only sheets are left, in the order they were given.
    for (int i = optind; i < argc; i++)
        o.sheets.push_back(argv[i]);
    if (o.sheets.empty())
        usage_error("no sheet given");
    return o;
}
