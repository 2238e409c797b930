// A named temporary file, NAME.PID-K.tmp, is noted among the unfinished files before it
// exists, made with O_EXCL and renamed over the name; a prepared tile is an unnamed O_TMPFILE file,
// linked into place.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "standard_output.h"
#include "unfinished_files.h"

namespace {

// The temporary file's name beside `file_name`: NAME.PID-K.tmp, or with
// `short_form`, for a NAME near the longest a directory allows,
// tilecut.PID-K.tmp in the same directory.
bool temporary_name_for(const char *file_name, bool short_form, int attempt, char *name,
                        size_t size)
{
    const char *slash = strrchr(file_name, '/');
    int length = short_form ? snprintf(name, size, "%.*stilecut.%ld-%d.tmp",
                                       slash == NULL ? 0 : (int)(slash - file_name + 1),
                                       file_name, (long)getpid(), attempt)
                            : snprintf(name, size, "%s.%ld-%d.tmp", file_name, (long)getpid(),
                                       attempt);
    if (length < 0 || (size_t)length >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Makes a new temporary file beside `file_name`, its name in `name` (`size`
// bytes), through `make`, which creates the file of the name it is given or
// fails with errno set (EEXIST if that name is taken), and returns a
// descriptor or 0, or -1. The name is noted among the unfinished files
// before the file exists, so that a signal at any moment finds it, and the
// handle goes to `handle`. Returns what `make` returned, or -1 with errno set.
int make_temporary(const char *file_name, char *name, size_t size, int *handle,
                   const std::function<int(const char *name)> &make)
{
    bool short_form = false;
    for (int attempt = 0; attempt < 100; attempt++) {
        if (!temporary_name_for(file_name, short_form, attempt, name, size)) {
            if (short_form)
                return -1;
            short_form = true;
            attempt--;
            continue;
        }
        *handle = note_unfinished(name);
        if (*handle < 0) {
            errno = EMFILE;
            return -1;
        }
        int made = make(name);
        created_unfinished();
        if (made >= 0)
            return made;
        int reason = errno;
        forget_unfinished(*handle);
        errno = reason;
        if (errno == EEXIST)
            continue;
        if (errno == ENAMETOOLONG && !short_form) {
            short_form = true;  // the same attempt again, by the short name
            attempt--;
            continue;
        }
        return -1;
    }
    return -1;
}

}  // namespace

bool open_output(const char *file_name, output_file *out)
{
    auto create = [](const char *name) {
        return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    };
    int fd = make_temporary(file_name, out->temporary_name, sizeof out->temporary_name,
                            &out->handle, create);
    if (fd < 0)
        return false;
    out->file = fdopen(fd, "wb");
    if (out->file == NULL) {
        int reason = errno;
        close(fd);
        unlink(out->temporary_name);
        forget_unfinished(out->handle);
        errno = reason;
        return false;
    }
    return true;
}

void abandon_output(output_file *out)
{
    fclose(out->file);
    unlink(out->temporary_name);
    forget_unfinished(out->handle);
}

// Every byte reaches the file system before the rename, so a full disk or a
// quota shows here and not as a short file under the final name.
bool finish_output(output_file *out, const char *file_name, struct stat *written)
{
    bool ok = fflush(out->file) == 0 && !ferror(out->file) && fstat(fileno(out->file), written) == 0;
    int reason = errno;
    ok = fclose(out->file) == 0 && ok;
    if (ok && rename(out->temporary_name, file_name) == 0) {
        forget_unfinished(out->handle);
        return true;
    }
    if (ok)
        reason = errno;
    unlink(out->temporary_name);
    forget_unfinished(out->handle);
    errno = reason;
    return false;
}

namespace {

// Writes `bytes` through a named temporary file renamed into place.
bool write_through_temporary(const char *file_name, const void *bytes, size_t size)
{
    output_file out;
    if (!open_output(file_name, &out))
        return false;
    if (fwrite(bytes, 1, size, out.file) != size) {
        int reason = errno;
        abandon_output(&out);
        errno = reason;
        return false;
    }
    struct stat written;
    return finish_output(&out, file_name, &written);
}

// Gives the unnamed file `fd` the name `to`; fails with EEXIST if taken.
// By the descriptor itself: Linux 6.10 on lets the process that made the
// file do so, and a privilege before. Else (refused, or a filter that does
// not know the flag) through /proc, whose path costs a tenth of a tile's
// time to walk.
bool link_unnamed(int fd, const char *to)
{
    if (linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    char from[64];
    snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0;
}

// The name is taken: the unnamed file gets a temporary name beside it and
// is renamed over it, as open_output and finish_output do.
bool replace_with_unnamed(int fd, const char *file_name)
{
    auto link = [fd](const char *name) { return link_unnamed(fd, name) ? 0 : -1; };
    char temporary_name[4096];
    int handle;
    if (make_temporary(file_name, temporary_name, sizeof temporary_name, &handle, link) < 0)
        return false;
    bool ok = rename(temporary_name, file_name) == 0;
    int reason = errno;
    if (!ok)
        unlink(temporary_name);
    forget_unfinished(handle);
    errno = reason;
    return ok;
}

}  // namespace

bool is_one_of(const char *path, const std::vector<file_identity> &files)
{
    struct stat existing;
    if (stat(path, &existing) == 0)
        for (const file_identity &file : files)
            if (existing.st_dev == file.device && existing.st_ino == file.inode)
                return true;
    return false;
}

bool prepare_file(const char *file_name, const void *bytes, size_t size, prepared_file *out)
{
    const char *slash = strrchr(file_name, '/');
    std::string dir = slash == NULL ? "." : std::string(file_name, slash - file_name + 1);
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // EISDIR or EOPNOTSUPP: the file system (or kernel) has no unnamed files.
        if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)
            return false;
        if (!open_output(file_name, &out->named))
            return false;
        if (fwrite(bytes, 1, size, out->named.file) != size || fflush(out->named.file) != 0) {
            int reason = errno;
            abandon_output(&out->named);
            out->named.file = NULL;
            errno = reason;
            return false;
        }
        return true;
    }
    if (!write_all(fd, bytes, size)) {
        int reason = errno;
        close(fd);
        errno = reason;
        return false;
    }
    out->unnamed = fd;
    return true;
}

// A name that nothing has yet cannot be a kept file, so only a taken one is
// looked at.
bool name_prepared_file(prepared_file *file, const char *file_name, const void *bytes,
                        size_t size, const std::vector<file_identity> &kept, bool *kept_out)
{
    *kept_out = false;
    if (file->unnamed < 0) {
        bool ok = false;
        if (is_one_of(file_name, kept)) {
            abandon_output(&file->named);
            *kept_out = true;
        } else {
            struct stat written;
            ok = finish_output(&file->named, file_name, &written);
        }
        file->named.file = NULL;
        return ok;
    }
    int fd = file->unnamed;
    file->unnamed = -1;
    bool ok = true;
    if (!link_unnamed(fd, file_name)) {
        ok = false;
        if (errno == EEXIST && is_one_of(file_name, kept))
            *kept_out = true;
        else if (errno == EEXIST)
            ok = replace_with_unnamed(fd, file_name);
        else if (errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP) {
            // Neither /proc nor the privilege to link without it.
            close(fd);
            if (is_one_of(file_name, kept)) {
                *kept_out = true;
                return false;
            }
            return write_through_temporary(file_name, bytes, size);
        }
    }
    int reason = errno;
    close(fd);
    errno = reason;
    return ok;
}

bool name_prepared_file_if_free(prepared_file *file, const char *file_name)
{
    if (file->unnamed < 0 || !link_unnamed(file->unnamed, file_name))
        return false;
    close(file->unnamed);
    file->unnamed = -1;
    return true;
}

void abandon_prepared_file(prepared_file *file)
{
    if (file->unnamed >= 0)
        close(file->unnamed);
    else if (file->named.file != NULL)
        abandon_output(&file->named);
    file->unnamed = -1;
    file->named.file = NULL;
}

bool write_file_at_once(const char *file_name, const void *bytes, size_t size,
                        const std::vector<file_identity> &kept, bool *kept_out)
{
    *kept_out = false;
    prepared_file file;
    if (!prepare_file(file_name, bytes, size, &file))
        return false;
    return name_prepared_file(&file, file_name, bytes, size, kept, kept_out);
}
