/* Loaded into tilecut with LD_PRELOAD to change the disk under a running cut
 * at an exact moment: right after tilecut has renamed a finished tile into
 * place as TILECUT_FAULT_AFTER, it does TILECUT_FAULT_DO once:
 *   delete    remove TILECUT_FAULT_PATH
 *   replace   put a copy of TILECUT_FAULT_SOURCE at TILECUT_FAULT_PATH (new file)
 *   rewrite   overwrite TILECUT_FAULT_PATH in place with TILECUT_FAULT_SOURCE
 *   readonly  make the current directory read-only
 * With TILECUT_FAULT_STAT=changing, inotify is not available and every stat
 * reports a new modification time, so that tilecut can trust nothing it
 * remembers about a file and reads every tile back for every check.
 *   overflow  like rewrite, and the kernel's change notices are lost: the
 *             next read of them gives a queue overflow instead
 * With TILECUT_FAULT_INOTIFY=off, inotify is not available.
 * With TILECUT_FAULT_COUNT_LOADS=FILE, every picture tilecut loads adds a
 * line to FILE.
 * Inside the TILECUT_FAULT_WRITE-th write (from 1, counted over every
 * thread) to a temporary file, named or not yet named, halfway through its
 * bytes:
 *   TILECUT_FAULT_SIGNAL=N  sends signal N to the process
 *   TILECUT_FAULT_HOLD=DIR  writes a byte to the fifo DIR/held and waits for
 *                           one from the fifo DIR/go
 * With TILECUT_FAULT_DECODER_CRASH=N:SIGNAL, the N-th picture loaded (from 1)
 * raises SIGNAL inside the image library, as a crash there would.
 * With TILECUT_FAULT_LOAD_HOLD=N:DIR, the N-th picture loaded (from 1), once
 * inside the image library, writes a byte to the fifo DIR/held and waits for
 * one from the fifo DIR/go before it is read.
 * With TILECUT_FAULT_COUNT_WATCHES=FILE, every inotify watch tilecut adds
 * adds a line to FILE.
 * With TILECUT_FAULT_TRACE_EXIT=FILE, a call of exit adds a line to FILE.
 * With TILECUT_FAULT_LOCK_REPORT=FIFO, a lock that tilecut would have to wait
 * for is reported by a byte written to FIFO before waiting.
 * With TILECUT_FAULT_CRASH_REPORT=FIFO, the crash of TILECUT_FAULT_DECODER_CRASH
 * is reported by a byte written to FIFO just before it.
 * With TILECUT_FAULT_TMPFILE=off, files with no name (O_TMPFILE) are not
 * available.
 * With TILECUT_FAULT_LINK=proc, a file is not linked by its descriptor alone
 * (linkat's AT_EMPTY_PATH fails with ENOENT, as before Linux 6.10 without the
 * privilege); with TILECUT_FAULT_LINK=none, not through /proc either, as
 * where /proc is not mounted. With TILECUT_FAULT_LINK_REPORT=FILE, each file
 * linked adds a line to FILE: "descriptor" or "path".
 * With TILECUT_FAULT_CREATE_HOLD=DIR, the first named temporary file is held
 * before it is created: a byte goes to the fifo DIR/held, and the file is
 * created once a byte comes from the fifo DIR/go or once tilecut removes its
 * name, as a removal that does not wait for it would; that removal then
 * waits until the file is there, and the writer never goes on.
 * With TILECUT_FAULT_CGROUP_ROOT=DIR, /proc/self/cgroup, /proc/self/mountinfo
 * and the files under /sys/fs/cgroup/ are opened under DIR instead (DIR/proc/
 * self/cgroup, ...), so a test can give tilecut a container's limits.
 * With TILECUT_FAULT_COUNT_THREADS=FILE, every thread tilecut starts adds a
 * line to FILE.
 * With TILECUT_FAULT_THREADS_AT_EXIT=FILE, the number of threads tilecut
 * started that are still running (their start function has not returned)
 * is written to FILE when the process exits.
 * With TILECUT_FAULT_READ_INFO=N, the N-th png_read_info (from 1, counted
 * over every thread: libpng reading a PNG's header) first does
 * TILECUT_FAULT_DO once, as if the file changed just then.
 * With TILECUT_FAULT_READDIR=N, the N-th readdir (from 1) ends the listing
 * with EIO, as a directory on a failing disk does.
 * With TILECUT_FAULT_WAIT_REPORT=FIFO, the first time tilecut sleeps on a
 * futex through syscall() (the clean-up waiting for a file being made), a
 * byte is written to FIFO just before.
 * With TILECUT_FAULT_THREAD=N, the N-th thread tilecut starts (from 1) cannot
 * be: pthread_create fails with EAGAIN, as it does when there is no memory
 * left for the thread's stack.
 * With TILECUT_FAULT_NOMEM=N, the first operator new that a thread calls
 * after the N-th write (from 1, counted over every thread) to a temporary
 * file, named or not yet named, throws std::bad_alloc, as it does when
 * memory has run out.
 * With TILECUT_FAULT_NOMEM_CALL=K, the K-th operator new (from 1) that the
 * process's first thread calls once main has begun, the run's own, throws
 * std::bad_alloc: the run's thread allocates in the same order whatever the
 * others do. With
 * TILECUT_FAULT_COUNT_NEWS=FILE, how many that thread called is written to
 * FILE when the process exits.
 * With TILECUT_FAULT_COUNT_COMPARES=BYTES:FILE, every memcmp of exactly
 * BYTES bytes (a tile's size, so that the count is of tiles compared) is
 * counted over every thread, and the count is written to FILE when the
 * process exits.
 * The real functions, TILECUT_FAULT_WRITE and TILECUT_FAULT_NOMEM are looked
 * up once, before main: tilecut's signal handler writes and removes files,
 * and a handler may call nothing (dlsym, getenv, snprintf) that is not safe
 * there. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <stdatomic.h>
#include <unistd.h>

/* The functions this library stands in for, as the next library has them. */
static struct {
    int (*rename)(const char *, const char *);
    int (*stat)(const char *, struct stat *);
    int (*stat64)(const char *, struct stat64 *);
    int (*inotify_init1)(int);
    int (*inotify_add_watch)(int, const char *, uint32_t);
    ssize_t (*read)(int, void *, size_t);
    size_t (*fwrite)(const void *, size_t, size_t, FILE *);
    ssize_t (*write)(int, const void *, size_t);
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*unlink)(const char *);
    int (*flock)(int, int);
    void *(*IMG_LoadTyped_RW)(void *, int, char *);
    void (*exit)(int);
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    void *(*operator_new)(size_t);
    long (*syscall)(long, ...);
    struct dirent *(*readdir)(DIR *);
    void (*png_read_info)(void *, void *);
    int (*linkat)(int, const char *, int, const char *, int);
} real;
static atomic_int resolved;
static long struck_write;  // TILECUT_FAULT_WRITE, 0 when not set
static long nomem_write;   // TILECUT_FAULT_NOMEM, 0 when not set
static long nomem_call;    // TILECUT_FAULT_NOMEM_CALL, 0 when not set
static pthread_t first_thread;
static const char *wait_report;  // TILECUT_FAULT_WAIT_REPORT
static long failed_readdir;      // TILECUT_FAULT_READDIR, 0 when not set

static void resolve(void)
{
    real.rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    real.stat = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    real.stat64 = (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "stat64");
    real.inotify_init1 = (int (*)(int))dlsym(RTLD_NEXT, "inotify_init1");
    real.inotify_add_watch =
        (int (*)(int, const char *, uint32_t))dlsym(RTLD_NEXT, "inotify_add_watch");
    real.read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    real.fwrite = (size_t (*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
    real.write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real.open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    real.open64 = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open64");
    real.unlink = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    real.flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    real.IMG_LoadTyped_RW = (void *(*)(void *, int, char *))dlsym(RTLD_NEXT, "IMG_LoadTyped_RW");
    real.exit = (void (*)(int))dlsym(RTLD_NEXT, "exit");
    real.pthread_create = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                   void *))dlsym(RTLD_NEXT, "pthread_create");
    real.operator_new = (void *(*)(size_t))dlsym(RTLD_NEXT, "_Znwm");
    real.syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    real.readdir = (struct dirent *(*)(DIR *))dlsym(RTLD_NEXT, "readdir");
    real.png_read_info = (void (*)(void *, void *))dlsym(RTLD_NEXT, "png_read_info");
    real.linkat = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    const char *listing = getenv("TILECUT_FAULT_READDIR");
    failed_readdir = listing != NULL ? atol(listing) : 0;
    wait_report = getenv("TILECUT_FAULT_WAIT_REPORT");
    const char *which = getenv("TILECUT_FAULT_WRITE");
    struck_write = which != NULL ? atol(which) : 0;
    which = getenv("TILECUT_FAULT_NOMEM");
    nomem_write = which != NULL ? atol(which) : 0;
    which = getenv("TILECUT_FAULT_NOMEM_CALL");
    nomem_call = which != NULL ? atol(which) : 0;
    // Before main, with one thread.
    first_thread = pthread_self();
    atomic_store(&resolved, 1);
}

/* Another library's constructor may call in before this library's has run:
 * then, still before main and with one thread, the lookup happens there. */
static void ready(void)
{
    if (!atomic_load(&resolved))
        resolve();
}

__attribute__((constructor)) static void resolve_before_main(void)
{
    ready();
}

static int done;
static int notices_fd = -1;
static int notices_lost;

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
        if (ok == 0)
            ok = real.rename(temp, path);
    } else if (strcmp(action, "rewrite") == 0 || strcmp(action, "overflow") == 0) {
        notices_lost = strcmp(action, "overflow") == 0;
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

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    ready();
    const char *mode = getenv("TILECUT_FAULT_LINK");
    int by_descriptor = (flags & AT_EMPTY_PATH) && from[0] == '\0';
    if (mode != NULL && (strcmp(mode, "none") == 0 ||
                         (strcmp(mode, "proc") == 0 && by_descriptor))) {
        errno = ENOENT;
        return -1;
    }
    int result = real.linkat(from_dir, from, to_dir, to, flags);
    const char *report = getenv("TILECUT_FAULT_LINK_REPORT");
    if (result == 0 && report != NULL) {
        int reason = errno;
        FILE *out = fopen(report, "a");
        if (out != NULL) {
            fputs(by_descriptor ? "descriptor\n" : "path\n", out);
            fclose(out);
        }
        errno = reason;
    }
    return result;
}

int rename(const char *from, const char *to)
{
    ready();
    int result = real.rename(from, to);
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
    ready();
    int result = real.stat(path, info);
    if (result == 0)
        shift_time(info);
    return result;
}

int stat64(const char *path, struct stat64 *info)
{
    ready();
    int result = real.stat64(path, info);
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
    ready();
    notices_fd = real.inotify_init1(flags);
    return notices_fd;
}

int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    const char *count = getenv("TILECUT_FAULT_COUNT_WATCHES");
    if (count != NULL) {
        FILE *log = fopen(count, "a");
        if (log != NULL) {
            fprintf(log, "%s\n", path);
            fclose(log);
        }
    }
    ready();
    return real.inotify_add_watch(fd, path, mask);
}

ssize_t read(int fd, void *buffer, size_t size)
{
    ready();
    if (fd < 0 || fd != notices_fd || !notices_lost)
        return real.read(fd, buffer, size);
    char drain[4096];
    while (real.read(fd, drain, sizeof drain) > 0)
        continue;
    notices_lost = 0;
    struct inotify_event overflow = {-1, IN_Q_OVERFLOW, 0, 0};
    memcpy(buffer, &overflow, sizeof overflow);
    return sizeof overflow;
}

static void send_byte(const char *fifo)
{
    int fd = open(fifo, O_WRONLY);
    if (fd < 0 || write(fd, "x", 1) != 1) {
        fprintf(stderr, "fault_shim: cannot write %s\n", fifo);
        _exit(99);
    }
    close(fd);
}

static void wait_for_byte(const char *fifo)
{
    char byte;
    int fd = open(fifo, O_RDONLY);
    if (fd < 0 || read(fd, &byte, 1) != 1) {
        fprintf(stderr, "fault_shim: cannot read %s\n", fifo);
        _exit(99);
    }
    close(fd);
}

/* A named temporary file (NAME.tmp) or one with no name yet (O_TMPFILE),
 * which /proc shows as "DIR/#INODE (deleted)". Asked on every write, the
 * signal handler's too: so no snprintf. */
static int is_temporary_fd(int fd)
{
    char link[64] = "/proc/self/fd/", digits[24], name[4096];
    int count = 0;
    unsigned number = (unsigned)fd;
    do
        digits[count++] = (char)('0' + number % 10);
    while ((number /= 10) != 0);
    size_t at = strlen(link);
    while (count > 0)
        link[at++] = digits[--count];
    link[at] = '\0';
    ssize_t length = readlink(link, name, sizeof name - 1);
    if (length < 4)
        return 0;
    name[length] = '\0';
    const char *unnamed = " (deleted)";
    size_t unnamed_length = strlen(unnamed);
    if ((size_t)length > unnamed_length && strstr(name, "/#") != NULL &&
        strcmp(name + length - unnamed_length, unnamed) == 0)
        return 1;
    return strcmp(name + length - 4, ".tmp") == 0;
}

/* Sends the signal or holds, as TILECUT_FAULT_SIGNAL and _HOLD say. */
static void strike(void)
{
    const char *signal_number = getenv("TILECUT_FAULT_SIGNAL");
    const char *hold = getenv("TILECUT_FAULT_HOLD");
    // To the process, not the thread: a writer thread leaves signals from
    // outside to the run's thread.
    if (signal_number != NULL)
        kill(getpid(), atoi(signal_number));
    if (hold != NULL) {
        char fifo[4096];
        snprintf(fifo, sizeof fifo, "%s/held", hold);
        send_byte(fifo);
        snprintf(fifo, sizeof fifo, "%s/go", hold);
        wait_for_byte(fifo);
    }
}

static atomic_long writes;

/* Whether this write of `count` bytes to `fd` is the one to strike in. */
static int is_struck_write(size_t count, int fd)
{
    return struck_write != 0 && count >= 2 && is_temporary_fd(fd) &&
           atomic_fetch_add(&writes, 1) + 1 == struck_write;
}

static atomic_long nomem_writes;
static __thread int fail_next_new;

/* Counts a write of `count` bytes to `fd` for TILECUT_FAULT_NOMEM. */
static void count_for_nomem(size_t count, int fd)
{
    int reason = errno;  // the write's own
    if (nomem_write != 0 && count >= 2 && is_temporary_fd(fd) &&
        atomic_fetch_add(&nomem_writes, 1) + 1 == nomem_write)
        fail_next_new = 1;
    errno = reason;
}

/* operator new (size_t), as the C++ library names it: the caller's own
 * allocator comes next (a sanitizer's, say), never mixed with another. The
 * shim is built with unwind tables, so that the exception passes through. */
static long first_thread_news;  // only that thread changes it
static int main_begun;          // nor this

static int (*real_main)(int, char **, char **);

static int counted_main(int argc, char **argv, char **envp)
{
    main_begun = 1;
    return real_main(argc, argv, envp);
}

/* main is called through here, so that what the libraries allocate before it
 * is not counted. */
int __libc_start_main(int (*main)(int, char **, char **), int argc, char **argv,
                      void (*init)(void), void (*fini)(void), void (*rtld_fini)(void),
                      void *stack_end)
{
    int (*start)(int (*)(int, char **, char **), int, char **, void (*)(void), void (*)(void),
                 void (*)(void), void *) =
        (int (*)(int (*)(int, char **, char **), int, char **, void (*)(void), void (*)(void),
                 void (*)(void), void *))dlsym(RTLD_NEXT, "__libc_start_main");
    real_main = main;
    return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void *_Znwm(size_t size)
{
    ready();
    if (main_begun && pthread_equal(pthread_self(), first_thread) &&
        ++first_thread_news == nomem_call)
        fail_next_new = 1;
    if (fail_next_new) {
        fail_next_new = 0;
        return real.operator_new((size_t)-1);  // throws std::bad_alloc
    }
    return real.operator_new(size);
}

static atomic_long threads_running;

struct counted_start {
    void *(*start)(void *);
    void *argument;
};

static void *run_counted(void *counted)
{
    struct counted_start what = *(struct counted_start *)counted;
    free(counted);
    void *result = what.start(what.argument);
    atomic_fetch_sub(&threads_running, 1);
    return result;
}

__attribute__((destructor)) static void report_news(void)
{
    const char *report = getenv("TILECUT_FAULT_COUNT_NEWS");
    if (report == NULL)
        return;
    FILE *log = fopen(report, "w");
    if (log != NULL) {
        fprintf(log, "%ld\n", first_thread_news);
        fclose(log);
    }
}

__attribute__((destructor)) static void report_threads_at_exit(void)
{
    const char *report = getenv("TILECUT_FAULT_THREADS_AT_EXIT");
    if (report == NULL)
        return;
    FILE *log = fopen(report, "w");
    if (log != NULL) {
        fprintf(log, "%ld\n", atomic_load(&threads_running));
        fclose(log);
    }
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                   void *(*start)(void *), void *argument)
{
    static atomic_long started;
    const char *which = getenv("TILECUT_FAULT_THREAD");
    if (which != NULL && atomic_fetch_add(&started, 1) + 1 == atol(which))
        return EAGAIN;
    const char *count = getenv("TILECUT_FAULT_COUNT_THREADS");
    if (count != NULL) {
        FILE *log = fopen(count, "a");
        if (log != NULL) {
            fputs("thread\n", log);
            fclose(log);
        }
    }
    ready();
    if (getenv("TILECUT_FAULT_THREADS_AT_EXIT") != NULL) {
        struct counted_start *counted = malloc(sizeof *counted);
        if (counted == NULL)
            return EAGAIN;
        counted->start = start;
        counted->argument = argument;
        atomic_fetch_add(&threads_running, 1);
        int made = real.pthread_create(thread, attributes, run_counted, counted);
        if (made != 0) {
            atomic_fetch_sub(&threads_running, 1);
            free(counted);
        }
        return made;
    }
    return real.pthread_create(thread, attributes, start, argument);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    ready();
    size_t written;
    if (size != 1 || !is_struck_write(count, fileno(stream))) {
        written = real.fwrite(data, size, count, stream);
    } else {
        size_t half = count / 2;
        written = real.fwrite(data, 1, half, stream);
        strike();
        written += real.fwrite((const char *)data + half, 1, count - half, stream);
    }
    if (size == 1)
        count_for_nomem(count, fileno(stream));
    return written;
}

ssize_t write(int fd, const void *data, size_t count)
{
    ready();
    ssize_t written;
    if (!is_struck_write(count, fd)) {
        written = real.write(fd, data, count);
    } else {
        // Half now, and the caller writes the rest.
        written = real.write(fd, data, count / 2);
        strike();
    }
    count_for_nomem(count, fd);
    return written;
}

static char held_path[4096];
static atomic_int hold_taken, hold_removed, hold_created;

static int ends_with_tmp(const char *path)
{
    size_t length = strlen(path);
    return length > 4 && strcmp(path + length - 4, ".tmp") == 0;
}

/* Waits for a byte from DIR/go, or for the removal of the held name. */
static void wait_to_create(const char *dir)
{
    char fifo[4096];
    // Open before the report, so that the test's open of "go" always finds
    // a reader.
    snprintf(fifo, sizeof fifo, "%s/go", dir);
    int go = open(fifo, O_RDONLY | O_NONBLOCK);
    snprintf(fifo, sizeof fifo, "%s/held", dir);
    send_byte(fifo);
    while (!atomic_load(&hold_removed)) {
        struct pollfd ready = {go, POLLIN, 0};
        char byte;
        if (poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) && read(go, &byte, 1) == 1)
            break;
    }
    close(go);
}

static int held_open(const char *path, int flags, mode_t mode,
                     int (*real_open)(const char *, int, ...))
{
    const char *tmpfile_mode = getenv("TILECUT_FAULT_TMPFILE");
    if ((flags & O_TMPFILE) == O_TMPFILE && tmpfile_mode != NULL &&
        strcmp(tmpfile_mode, "off") == 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const char *hold = getenv("TILECUT_FAULT_CREATE_HOLD");
    int expected = 0;
    if (hold == NULL || !(flags & O_CREAT) || !ends_with_tmp(path) ||
        !atomic_compare_exchange_strong(&hold_taken, &expected, 1))
        return real_open(path, flags, mode);
    snprintf(held_path, sizeof held_path, "%s", path);
    wait_to_create(hold);
    int fd = real_open(path, flags, mode);
    atomic_store(&hold_created, 1);
    // Made after the removal began: the run ends before this writer goes on.
    while (atomic_load(&hold_removed))
        pause();
    return fd;
}

/* open and open64 alike: the mode is there only when the flags ask for one. */
static int open_named(int (*real_open)(const char *, int, ...), const char *path, int flags,
                      va_list args)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = (mode_t)va_arg(args, int);
    const char *cgroup_root = getenv("TILECUT_FAULT_CGROUP_ROOT");
    char moved[4096];
    if (cgroup_root != NULL &&
        (strcmp(path, "/proc/self/cgroup") == 0 || strcmp(path, "/proc/self/mountinfo") == 0 ||
         strncmp(path, "/sys/fs/cgroup/", 15) == 0)) {
        snprintf(moved, sizeof moved, "%s%s", cgroup_root, path);
        path = moved;
    }
    return held_open(path, flags, mode, real_open);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    ready();
    int fd = open_named(real.open, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    ready();
    int fd = open_named(real.open64, path, flags, args);
    va_end(args);
    return fd;
}

int unlink(const char *path)
{
    ready();
    if (!atomic_load(&hold_taken) || atomic_load(&hold_created) || strcmp(path, held_path) != 0)
        return real.unlink(path);
    // The name is removed before the file is there; then it is made.
    int result = real.unlink(path);
    atomic_store(&hold_removed, 1);
    while (!atomic_load(&hold_created))
        continue;
    return result;
}

int flock(int fd, int operation)
{
    ready();
    const char *report = getenv("TILECUT_FAULT_LOCK_REPORT");
    if (report == NULL || (operation & LOCK_NB))
        return real.flock(fd, operation);
    if (real.flock(fd, operation | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK)
        return -1;
    send_byte(report);
    return real.flock(fd, operation);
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
    static long loads;
    const char *crash = getenv("TILECUT_FAULT_DECODER_CRASH");
    loads++;
    if (crash != NULL && atol(crash) == loads && strchr(crash, ':') != NULL) {
        const char *report = getenv("TILECUT_FAULT_CRASH_REPORT");
        if (report != NULL)
            send_byte(report);
        raise(atoi(strchr(crash, ':') + 1));
    }
    const char *hold = getenv("TILECUT_FAULT_LOAD_HOLD");
    if (hold != NULL && atol(hold) == loads && strchr(hold, ':') != NULL) {
        char fifo[4096];
        snprintf(fifo, sizeof fifo, "%s/held", strchr(hold, ':') + 1);
        send_byte(fifo);
        snprintf(fifo, sizeof fifo, "%s/go", strchr(hold, ':') + 1);
        wait_for_byte(fifo);
    }
    ready();
    return real.IMG_LoadTyped_RW(source, free_source, type);
}

void png_read_info(void *png, void *info)
{
    static atomic_long reads;
    ready();
    const char *which = getenv("TILECUT_FAULT_READ_INFO");
    if (which != NULL && atomic_fetch_add(&reads, 1) + 1 == atol(which))
        act();
    real.png_read_info(png, info);
}

void exit(int status)
{
    const char *trace = getenv("TILECUT_FAULT_TRACE_EXIT");
    if (trace != NULL) {
        FILE *log = fopen(trace, "a");
        if (log != NULL) {
            fprintf(log, "exit %d\n", status);
            fclose(log);
        }
    }
    ready();
    real.exit(status);
    _exit(status);
}

static long compare_bytes = -1;
static const char *compare_report;
static atomic_long compares;
static int (*real_memcmp)(const void *, const void *, size_t);

__attribute__((constructor)) static void start_counting_compares(void)
{
    const char *count = getenv("TILECUT_FAULT_COUNT_COMPARES");
    if (count != NULL && strchr(count, ':') != NULL) {
        compare_bytes = atol(count);
        compare_report = strchr(count, ':') + 1;
    }
    real_memcmp = (int (*)(const void *, const void *, size_t))dlsym(RTLD_NEXT, "memcmp");
}

__attribute__((destructor)) static void report_compares(void)
{
    if (compare_report == NULL)
        return;
    FILE *log = fopen(compare_report, "w");
    if (log != NULL) {
        fprintf(log, "%ld\n", atomic_load(&compares));
        fclose(log);
    }
}

int memcmp(const void *a, const void *b, size_t n)
{
    if ((long)n == compare_bytes)
        atomic_fetch_add(&compares, 1);
    if (real_memcmp != NULL)
        return real_memcmp(a, b, n);
    /* Before the constructor has found the library's own. */
    const unsigned char *x = a, *y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

static atomic_int wait_reported;

long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(args, long);
    va_end(args);
    ready();
    const char *report = wait_report;
    int expected = 0;
    if (number == SYS_futex && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAIT && report != NULL &&
        atomic_compare_exchange_strong(&wait_reported, &expected, 1))
        send_byte(report);
    return real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

struct dirent *readdir(DIR *listing)
{
    static atomic_long calls;
    ready();
    if (failed_readdir > 0 && atomic_fetch_add(&calls, 1) + 1 == failed_readdir) {
        errno = EIO;
        return NULL;
    }
    return real.readdir(listing);
}
