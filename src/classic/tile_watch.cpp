// The notices are read without blocking at each check and mark the tiles they name as touched;
// with no inotify, each check compares stat's device, inode, size and mtime with the tile's.
//
// With inotify, one watch on the directory sees every change made through a
// tile's name there, whatever the number of tiles. It is blind only to a
// file that can change through another name: a hard link or the target of
// a symbolic link. Such a file is found when it is read back (it came in
// through a change the directory saw) and gets a watch of its own.
#include "tile_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// What the file system says about a file: if any of it changes, the file
// may no longer hold what was written.
struct file_stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};

struct watched_tile {
    bool in_place;     // the notice of its own rename into place has come
    bool touched;      // something happened to it since it was written or read
    bool asks;         // checked by asking the file system (no watch could be had)
    file_stamp stamp;  // for when it is checked by asking
};

const uint32_t CHANGES = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
const uint32_t DIRECTORY_CHANGES = CHANGES | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;
const uint32_t FILE_CHANGES = CHANGES | IN_MOVE_SELF | IN_DELETE_SELF;

int change_notices = -1;    // the inotify instance, or -1 if there is none
int directory_watch = -1;
bool directory_lost = false;  // the directory watch ended: nothing can be trusted
std::vector<watched_tile> tiles;
std::unordered_map<std::string, size_t> tile_by_name;
std::unordered_map<int, std::vector<size_t>> tiles_by_watch;  // the watches of their own

file_stamp stamp_of(const struct stat &info)
{
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// Whether the file system says `name` is still the file described by `stamp`.
bool same_file(const char *name, const file_stamp &stamp)
{
    struct stat info;
    if (stat(name, &info) != 0)
        return false;
    file_stamp now = stamp_of(info);
    return now.dev == stamp.dev && now.ino == stamp.ino && now.size == stamp.size &&
           now.mtime.tv_sec == stamp.mtime.tv_sec && now.mtime.tv_nsec == stamp.mtime.tv_nsec;
}

void touch_all()
{
    for (watched_tile &tile : tiles)
        tile.touched = true;
}

void take_notice(const struct inotify_event &event)
{
    // A queue overflow may have lost any notice.
    if (event.wd == -1) {
        touch_all();
        return;
    }
    if (event.wd != directory_watch) {
        auto found = tiles_by_watch.find(event.wd);
        if (found != tiles_by_watch.end())
            for (size_t index : found->second)
                tiles[index].touched = true;
        if (event.mask & IN_IGNORED)
            tiles_by_watch.erase(event.wd);
        return;
    }
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        directory_lost = true;
        touch_all();
        return;
    }
    if (event.len == 0)
        return;
    auto found = tile_by_name.find(event.name);
    if (found == tile_by_name.end())
        return;
    watched_tile &tile = tiles[found->second];
    // Before the tile's own rename, notices are of the file it replaced.
    if (tile.in_place)
        tile.touched = true;
    else if (event.mask & IN_MOVED_TO)
        tile.in_place = true;
}

}  // namespace

void start_watching_tiles()
{
    change_notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (change_notices < 0)
        return;
    directory_watch = inotify_add_watch(change_notices, ".", DIRECTORY_CHANGES);
    if (directory_watch < 0) {
        close(change_notices);
        change_notices = -1;
    }
}

void watch_new_tile(const char *name, const struct stat &written)
{
    watched_tile tile;
    tile.in_place = false;
    tile.touched = false;
    tile.asks = change_notices < 0;
    tile.stamp = stamp_of(written);
    size_t index = tiles.size();
    tiles.push_back(tile);
    tile_by_name.emplace(name, index);
    // Asked at every check, the file system compares with the file as
    // written; with notices, those after the rename's own say whether the
    // file changed between its rename into place and now.
    if (tile.asks)
        return;
    collect_change_notices();
    if (!tiles[index].in_place)
        tiles[index].touched = true;  // the rename's notice is lost: trust nothing
}

void collect_change_notices()
{
    if (change_notices < 0)
        return;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(change_notices, buffer, sizeof buffer)) > 0) {
        for (const char *at = buffer; at < buffer + length;) {
            const struct inotify_event *event = (const struct inotify_event *)at;
            take_notice(*event);
            at += sizeof *event + event->len;
        }
    }
}

bool tile_may_have_changed(size_t index, const char *name)
{
    const watched_tile &tile = tiles[index];
    if (tile.asks)
        return !same_file(name, tile.stamp);
    return tile.touched || directory_lost;
}

void tile_read_back(size_t index, const char *name)
{
    watched_tile &tile = tiles[index];
    tile.touched = false;
    tile.in_place = true;
    tile.asks = change_notices < 0;
    struct stat info;
    // Inode 0 names no file, so an unknown stamp never matches.
    tile.stamp = stat(name, &info) == 0 ? stamp_of(info) : file_stamp{};
    if (change_notices < 0 || lstat(name, &info) != 0)
        return;
    bool symbolic = S_ISLNK(info.st_mode);
    if (!symbolic && info.st_nlink <= 1)
        return;
    // A symbolic link's target is watched through the link.
    int watch = inotify_add_watch(change_notices, name, FILE_CHANGES | (symbolic ? 0 : IN_DONT_FOLLOW));
    if (watch < 0) {
        tile.asks = true;
        return;
    }
    std::vector<size_t> &sharing = tiles_by_watch[watch];
    for (size_t other : sharing)
        if (other == index)
            return;
    sharing.push_back(index);
}
