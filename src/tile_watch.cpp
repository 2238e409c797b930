// Noticing that a tile file written by this run may have changed on disk
// since: through inotify where the kernel offers it, else by asking the file
// system at every check whether the file is still the one written.
#include "tile_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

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
    int watch;         // inotify watch on the file, or -1
    bool touched;      // something happened to the watched file since it was read
    file_stamp stamp;  // for when it is not watched
};

int change_notices = -1;  // the inotify instance, or -1 if there is none
std::vector<watched_tile> tiles;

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

// Watches the regular file under `name` for anything that could change what
// it holds. Under a symbolic link the file could change without a notice, so
// it is not watched.
int watch_file(const char *name)
{
    struct stat info;
    if (change_notices < 0 || lstat(name, &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return inotify_add_watch(change_notices, name,
                             IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                 IN_DELETE_SELF | IN_DONT_FOLLOW);
}

}  // namespace

void start_watching_tiles()
{
    change_notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void watch_new_tile(const char *name, const struct stat &written)
{
    watched_tile tile;
    tile.watch = watch_file(name);
    tile.stamp = stamp_of(written);
    // The file may have changed between its rename into place and the watch.
    tile.touched = !same_file(name, tile.stamp);
    tiles.push_back(tile);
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
            // A queue overflow (watch -1) may have lost any notice.
            for (watched_tile &tile : tiles)
                if (event->wd == -1 || tile.watch == event->wd)
                    tile.touched = true;
            at += sizeof *event + event->len;
        }
    }
}

bool tile_may_have_changed(size_t index, const char *name)
{
    const watched_tile &tile = tiles[index];
    return tile.watch >= 0 ? tile.touched : !same_file(name, tile.stamp);
}

void tile_read_back(size_t index, const char *name)
{
    watched_tile &tile = tiles[index];
    tile.watch = watch_file(name);
    tile.touched = false;
    struct stat info;
    // Inode 0 names no file, so an unknown stamp never matches.
    tile.stamp = stat(name, &info) == 0 ? stamp_of(info) : file_stamp{};
}
