/* Loaded into tilecut with LD_PRELOAD to change the disk under a running cut
 * at an exact moment: right after tilecut has renamed a finished tile into
 * place as TILECUT_FAULT_AFTER, it does TILECUT_FAULT_DO once:
 *   delete    remove TILECUT_FAULT_PATH
 *   replace   put a copy of TILECUT_FAULT_SOURCE at TILECUT_FAULT_PATH (new file)
 *   rewrite   overwrite TILECUT_FAULT_PATH in place with TILECUT_FAULT_SOURCE
 *   readonly  make the current directory read-only
 * With TILECUT_FAULT_INOTIFY=off, inotify is not available.
 * With TILECUT_FAULT_STAT=changing, inotify is not available and every stat
 * reports a new modification time, so that tilecut can trust nothing it
 * remembers about a file and reads every tile back for every check.
 * With TILECUT_FAULT_COUNT_LOADS=FILE, every picture tilecut loads adds a
 * line to FILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

static int done;

static int copy_into(const char *source, int fd)
{
    char buffer[65536];
    int in = open(source, O_RDONLY);
    if (in < 0)
        return -1;
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
        if (write(fd, buffer, (size_t)n) != n)
            break;
    close(in);
    return n == 0 ? 0 : -1;
}

static void act(void)
{
    const char *action = getenv("TILECUT_FAULT_DO");
    const char *path = getenv("TILECUT_FAULT_PATH");
    const char *source = getenv("TILECUT_FAULT_SOURCE");
    int ok = -1;
    if (action == NULL)
        return;
    if (strcmp(action, "delete") == 0) {
        ok = unlink(path);
    } else if (strcmp(action, "replace") == 0) {
        char temp[4096];
        snprintf(temp, sizeof temp, "%s.fault", path);
        int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = fd < 0 ? -1 : copy_into(source, fd);
        if (fd >= 0)
            close(fd);
        if (ok == 0) {
            int (*real_rename)(const char *, const char *) =
                (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
            ok = real_rename(temp, path);
        }
    } else if (strcmp(action, "rewrite") == 0) {
        int fd = open(path, O_WRONLY | O_TRUNC);
        ok = fd < 0 ? -1 : copy_into(source, fd);
        if (fd >= 0)
            close(fd);
    } else if (strcmp(action, "readonly") == 0) {
        ok = chmod(".", 0555);
    }
    if (ok != 0) {
        fprintf(stderr, "fault_shim: %s failed\n", action);
        _exit(99);
    }
}

int rename(const char *from, const char *to)
{
    int (*real_rename)(const char *, const char *) =
        (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    int result = real_rename(from, to);
    const char *after = getenv("TILECUT_FAULT_AFTER");
    if (result == 0 && !done && after != NULL && strcmp(after, to) == 0) {
        done = 1;
        act();
    }
    return result;
}

static void shift_time(struct stat *info)
{
    static long counter;
    const char *mode = getenv("TILECUT_FAULT_STAT");
    if (mode != NULL && strcmp(mode, "changing") == 0)
        info->st_mtim.tv_nsec = (info->st_mtim.tv_nsec + ++counter) % 1000000000L;
}

int stat(const char *path, struct stat *info)
{
    int (*real_stat)(const char *, struct stat *) =
        (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    int result = real_stat(path, info);
    if (result == 0)
        shift_time(info);
    return result;
}

int stat64(const char *path, struct stat64 *info)
{
    int (*real_stat64)(const char *, struct stat64 *) =
        (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "stat64");
    int result = real_stat64(path, info);
    if (result == 0)
        shift_time((struct stat *)info);
    return result;
}

int inotify_init1(int flags)
{
    const char *inotify = getenv("TILECUT_FAULT_INOTIFY");
    const char *stat_mode = getenv("TILECUT_FAULT_STAT");
    if ((inotify != NULL && strcmp(inotify, "off") == 0) ||
        (stat_mode != NULL && strcmp(stat_mode, "changing") == 0)) {
        errno = ENOSYS;
        return -1;
    }
    int (*real_inotify_init1)(int) = (int (*)(int))dlsym(RTLD_NEXT, "inotify_init1");
    return real_inotify_init1(flags);
}

void *IMG_LoadTyped_RW(void *source, int free_source, char *type)
{
    const char *count = getenv("TILECUT_FAULT_COUNT_LOADS");
    if (count != NULL) {
        FILE *log = fopen(count, "a");
        if (log != NULL) {
            fprintf(log, "%s\n", type != NULL ? type : "");
            fclose(log);
        }
    }
    void *(*real_load)(void *, int, char *) =
        (void *(*)(void *, int, char *))dlsym(RTLD_NEXT, "IMG_LoadTyped_RW");
    return real_load(source, free_source, type);
}
