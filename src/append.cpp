// --append: the tiles already in the output directory, read back into the
// tile set in number order before any sheet is cut, so that repeats of them
// are not written again and new tiles are numbered past them.
#include "append.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blocks.h"
#include "output_dir.h"
#include "run_error.h"
#include "sheet.h"

bool tile_number(const char *name, long long *number)
{
    char *end = NULL;
    errno = 0;
    long long value = strtoll(name, &end, 10);
    if (end == name || errno == ERANGE || value < INT_MIN || value > INT_MAX ||
        strcmp(end, ".png") != 0 || std::to_string(value) + ".png" != name)
        return false;
    *number = value;
    return true;
}

void read_earlier_tiles(const options &o, tile_set *set)
{
    std::vector<long long> numbers;
    DIR *dir = opendir(o.output_dir.c_str());
    if (dir == NULL)
        stop("%s: %s", o.output_dir.c_str(), strerror(errno));
    while (struct dirent *entry = readdir(dir)) {
        long long number;
        if (tile_number(entry->d_name, &number))
            numbers.push_back(number);
    }
    closedir(dir);
    if (numbers.empty())
        return;
    std::sort(numbers.begin(), numbers.end());

    block_grid grid =
        make_block_grid(o.tile_width, o.tile_height, o.tile_width, o.tile_height, 0, 0);
    cut_rule rule;
    rule.alpha = o.alpha;
    rule.has_key = o.has_key;
    memcpy(rule.key, o.key, 3);
    std::vector<uint8_t> band((size_t)o.tile_width * 4 * o.tile_height);
    std::vector<uint8_t> tile(set->tile_bytes);
    bool joined = false;
    for (long long number : numbers) {
        std::string path = tile_path(o.output_dir, number);
        sheet s;
        std::string error;
        if (!open_sheet(path, o.has_key ? o.key : NULL, &s, &error))
            stop("%s: %s", path.c_str(), error.c_str());
        if (s.width != o.tile_width || s.height != o.tile_height) {
            fprintf(stderr, "tilecut: warning: %s is %dx%d, not %dx%d: left out of the tile set\n",
                    path.c_str(), s.width, s.height, o.tile_width, o.tile_height);
            close_sheet(&s);
            continue;
        }
        if (!read_sheet_rows(&s, o.tile_height, band.data(), &error))
            stop("%s: %s", path.c_str(), error.c_str());
        close_sheet(&s);
        rule.key_marks_empty = s.key_marks_empty;
        cut_block(grid, rule, band.data(), o.tile_width, o.tile_height, 0, tile.data());
        if (!joined)
            set->first = number;
        joined = true;
        add_numbered_tile(set, tile.data(), tile_hash(set->key, tile.data(), tile.size()), number);
    }
    // Past INT_MAX only a new tile needs a number: the cut says so when one does.
    set->next = std::max(set->next, numbers.back() + 1);
    if (!joined)
        set->first = set->next;
}

