// The file is opened without blocking, so that a FIFO's open returns at
// once, and is looked at with fstat on that descriptor, so that nothing can
// be swapped in between; only then is it made blocking again.
#include "regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular_file(const char *path, file_identity *identity, std::string *error)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        *error = strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        // The system's reason for a directory, not the image library's failure.
        if (S_ISDIR(status.st_mode))
            *error = strerror(EISDIR);
        else
            *error = std::string("not a regular file (") +
                     (S_ISFIFO(status.st_mode) ? "a FIFO" :
                      S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device" : "a socket") +
                     "): only files are read as pictures";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *identity = {status.st_dev, status.st_ino};
    return fd;
}
