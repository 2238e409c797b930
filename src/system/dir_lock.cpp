// flock on a descriptor of the directory itself, again after EINTR; the descriptor is never
// closed, so the lock ends only with the process.
#include "dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

bool lock_directory(const char *path, std::string *error)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    int result;
    while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
        continue;
    if (result != 0) {
        *error = strerror(errno);
        close(fd);
        return false;
    }
    return true;  // fd stays open: closing it would give up the lock
}
