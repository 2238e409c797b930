// Writing a file so that no reader ever sees half of it: the bytes go to a
// temporary file beside its name, which is renamed into place only once it
// is complete and closed; on failure or a fatal signal it is removed.
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "cleanup.h"

bool open_output(const char *file_name, output_file *out)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        int length = snprintf(out->temporary_name, sizeof out->temporary_name, "%s.%ld-%d.tmp",
                              file_name, (long)getpid(), attempt);
        if (length < 0 || (size_t)length >= sizeof out->temporary_name) {
            errno = ENAMETOOLONG;
            return false;
        }
        // Noted before it exists, so that a signal at any moment finds it.
        out->handle = note_unfinished(out->temporary_name);
        int fd = open(out->temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      0666);
        if (fd < 0) {
            int reason = errno;
            forget_unfinished(out->handle);
            errno = reason;
            if (errno == EEXIST)
                continue;
            return false;
        }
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
    return false;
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

bool write_whole_file(const char *file_name, const std::string &bytes)
{
    output_file out;
    if (!open_output(file_name, &out))
        return false;
    if (fwrite(bytes.data(), 1, bytes.size(), out.file) != bytes.size()) {
        int reason = errno;
        abandon_output(&out);
        errno = reason;
        return false;
    }
    struct stat written;
    return finish_output(&out, file_name, &written);
}
