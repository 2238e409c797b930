/*
 * Gives the tests what they need around the tilecut binary: scratch directories, X servers, copies
 * another user can run, child processes, image files and outside tools that judge the output. A
 * tilecut run builds an environment and argument list, forks, reads both output streams to their
 * end, then reaps the child and turns its end into a result. Plain commands take the same fork,
 * read and reap path without the tilecut environment. X servers and reachable copies are made at
 * first need, kept in static maps and torn down by googletest environments registered before main.
 * The picture code writes input sheets, decodes files and renders into plain pixel arrays, and
 * models what a cut should print and save, so tests compare pixels rather than encoded bytes.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

// Clips at the right and bottom edges only, so x and y must not be negative. At x = 30 and w = 12
// on a 32 pixel wide picture, just columns 30 and 31 are painted.
void fill(image &picture, int x, int y, int w, int h, rgb colour)
{
    for (int row = y; row < y + h && row < picture.height; row++)
        for (int column = x; column < x + w && column < picture.width; column++)
            picture.at(column, row) = colour;
}

// An unset or empty TMPDIR falls back to /tmp. A directory that cannot be made throws, so a
// constructed temp_dir has a real path.
temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != NULL && *base ? base : "/tmp") + "/tilecut-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer with its own ending zero, and the path is read back from that buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == NULL)
        throw std::runtime_error("mkdtemp failed");
    path = name.data();
}

temp_dir::~temp_dir()
{
    // FTW_DEPTH visits what a directory holds before the directory itself, as remove fails on one
    // that is not empty. FTW_PHYS does not follow symbolic links, so a link a test made is removed
    // and its target outside the directory stays.
    nftw(path.c_str(),
         [](const char *name, const struct stat *, int, struct FTW *) { return remove(name); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// One Xvfb server per depth, started when a test first needs it and stopped
// when the test program ends.
class x_servers : public ::testing::Environment {
public:
    void TearDown() override
    {
        // Each server is waited for after SIGTERM, so no zombie is left and the server has ended
        // before the map forgets its pid.
        for (auto &server : servers) {
            kill(server.second.pid, SIGTERM);
            waitpid(server.second.pid, NULL, 0);
        }
        servers.clear();
    }
    static std::string display_for(int depth)
    {
        // A server is entered in the map only once it has reported its display. If start throws,
        // the depth stays absent and the next call tries again.
        if (servers.count(depth) == 0)
            start(depth);
        return servers[depth].name;
    }

private:
    struct server {
        pid_t pid;
        std::string name;
    };
    // Keyed by colour depth; the name is what goes in DISPLAY, such as ":7".
    static std::map<int, server> servers;

    // -displayfd picks a free display and reports it once the server is ready;
    // -noreset keeps the server from resetting after every client; the
    // server's built-in fonts spare the font packages.
    static void start(int depth)
    {
        int ready[2];
        if (pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The pipe's write end keeps its number across exec, so that number can be passed as
            // text for -displayfd.
            std::string fd = std::to_string(ready[1]);
            std::string screen = "640x480x" + std::to_string(depth);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-noreset", "-nolisten", "tcp", "-fp", "built-ins", (char *)NULL);
            // Reached only when execlp fails. Ending the child closes its write end, so the
            // parent's read loop stops with an empty number.
            _exit(127);
        }
        // The parent must drop its own write end before reading: while it stayed open, a server
        // that died early would never give end of file and the loop below would hang.
        close(ready[1]);
        std::string number;
        char c;
        // This read is also the wait for readiness, as the number comes only when the server
        // accepts clients. If the server writes "7" and a newline, number becomes "7" and the
        // display ":7".
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        // No digits means the server ended without reporting, so it is reaped here; it never
        // enters the map, and TearDown would not know of it.
        if (number.empty()) {
            waitpid(pid, NULL, 0);
            throw std::runtime_error("Xvfb did not start at depth " + std::to_string(depth));
        }
        servers[depth] = {pid, ":" + number};
    }
};
std::map<int, x_servers::server> x_servers::servers;
// Registering from a static initialiser puts the environment in place before main runs the tests.
// googletest takes ownership of the object, so nothing here deletes it.
static ::testing::Environment *const x_environment =
    ::testing::AddGlobalTestEnvironment(new x_servers);

std::string tilecut_binary()
{
    return TILECUT_BINARY;
}

// A run as nobody must reach the binary and the library it preloads, and a
// build under a home directory closed to others (root's, or any that adduser
// makes) cannot be reached. Such runs use copies in one directory that anyone
// can enter, made when first needed and removed when the test program ends.
class reachable_copies : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The remembered copies lie inside dir, so both are dropped together; a path kept beyond
        // the directory would name a file that is gone.
        copies.clear();
        dir.reset();
    }
    // Returns the path of a copy of the file at path, made on the first call for that path and
    // reused after. The copy is of the file as it was then, so a later change to the original is
    // not seen.
    static std::string of(const std::string &path)
    {
        if (copies.count(path) != 0)
            return copies[path];
        if (!dir) {
            dir.reset(new temp_dir);
            // mkdtemp creates the directory with mode 0700, which would shut out the other user,
            // hence the wider mode.
            if (chmod(dir->path.c_str(), 0755) != 0)
                throw std::runtime_error("cannot open " + dir->path + " to others");
        }
        // The count in front keeps two files of the same name from different directories apart:
        // the first path asked for, if it ends in /tilecut, becomes 0-tilecut, and the next file's
        // name starts with 1-.
        std::string copy = *dir / std::to_string(copies.size()) + "-" +
                           path.substr(path.rfind('/') + 1);
        // write_file has closed the copy by the time it returns, which matters because Linux
        // refuses to execute a file that is still open for writing.
        write_file(copy, read_file(path));
        if (chmod(copy.c_str(), 0755) != 0)
            throw std::runtime_error("cannot open " + copy + " to others");
        copies[path] = copy;
        return copy;
    }

private:
    // Null until the first copy is wanted, so a test program that never runs as another user makes
    // no directory.
    static std::unique_ptr<temp_dir> dir;
    static std::map<std::string, std::string> copies;
};
std::unique_ptr<temp_dir> reachable_copies::dir;
std::map<std::string, std::string> reachable_copies::copies;
static ::testing::Environment *const copies_environment =
    ::testing::AddGlobalTestEnvironment(new reachable_copies);

// What a child that cannot become tilecut writes on its standard error before
// it ends, so the test can tell the harness's failure from tilecut's.
const char CHILD_FAILED[] = "run_tilecut: the child could not ";

[[noreturn]] static void child_failed(int status, const std::string &what)
{
    // The text starts with CHILD_FAILED because finish_tilecut looks for that at the very start of
    // standard error.
    std::string text = CHILD_FAILED + what + ": " + strerror(errno) + "\n";
    ssize_t written = write(2, text.data(), text.size());
    (void)written;
    // _exit skips the exit handlers and stdio buffers the child inherited from the test program;
    // exit would run the former and could print buffered output a second time.
    _exit(status);
}

// Shorthand for a run where just the screen differs from the defaults.
run_options on(display screen)
{
    run_options options;
    options.screen = screen;
    return options;
}

// Starts `program` with `argv_text` (its argv[0] too; empty for no argv at
// all) and exactly `env`, in `dir` (this directory when empty), under the
// limits and user of `options`. Standard output goes to a pipe (or to
// options.stdout_path), standard error to a pipe, or to `err_to` when that is
// given; the pipes' read ends are returned. A name without a slash is looked
// up in PATH.
static started_run spawn(const std::string &program, std::vector<std::string> argv_text,
                         std::vector<std::string> env, const std::string &dir,
                         const run_options &options, int err_to = -1)
{
    // Changing user needs root. For anyone else the option has no effect and the program runs as
    // the current user.
    bool other_user = options.as_other_user && geteuid() == 0;
    // These arrays hold pointers into argv_text and env, which are this function's own copies.
    // Both lists must be complete before the pointers are taken, as adding a string could move the
    // others.
    std::vector<char *> argv, envp;
    for (auto &item : argv_text)
        argv.push_back(&item[0]);
    argv.push_back(NULL);
    for (auto &item : env)
        envp.push_back(&item[0]);
    envp.push_back(NULL);

    // With err_to given no second pipe is made and err stays at -1, so the returned run.err is -1
    // and the caller must put its own descriptor there, as run_tilecut_on_terminal does.
    int out[2], err[2] = {-1, -1};
    if (pipe(out) != 0 || (err_to < 0 && pipe(err) != 0))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        // Standard error is set up first so that every later failure in the child has somewhere to
        // report.
        dup2(err_to >= 0 ? err_to : err[1], 2);
        if (!options.stdout_path.empty()) {
            // Opened before the change of directory and user, so a relative path counts from the
            // test program's directory and the file needs to be writable only by the test's own
            // user. Without O_CREAT the file must already exist.
            int file = open(options.stdout_path.c_str(), O_WRONLY);
            if (file < 0)
                child_failed(124, "open " + options.stdout_path);
            // Putting the file over the child's pipe end lets the next dup2 serve both cases. It
            // also removes the child's hold on the pipe, so the parent reads end of file on
            // run.out and an empty output.
            dup2(file, out[1]);
        }
        dup2(out[1], 1);
        // The originals are closed so the program starts without the harness's pipe ends; a child
        // holding its own read end would not notice the test closing the other. Numbers up to 2
        // are spared because they are now the standard streams, and -1 is skipped by the same
        // test.
        for (int fd : {out[0], out[1], err[0], err[1], err_to})
            if (fd > 2)
                close(fd);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            child_failed(126, "enter " + dir);
        // A negative limit means none is set, while 0 is a real limit. Past this size a write
        // raises SIGXFSZ, or fails with EFBIG where that signal is ignored.
        if (options.file_size_limit >= 0) {
            struct rlimit limit = {(rlim_t)options.file_size_limit,
                                   (rlim_t)options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Set before exec, so the limit covers the program's loading as well as its own
        // allocations.
        if (options.address_space_limit >= 0) {
            struct rlimit limit = {(rlim_t)options.address_space_limit,
                                   (rlim_t)options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Root's supplementary groups go first: nobody has none.
        if (other_user) {
            // The order matters: setuid gives up the privilege that setgroups and setgid need, so
            // it comes last.
            if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                child_failed(125, "become nobody");
        }
        // execvpe returns only on failure, so the line after it is the failure path. Statuses 124
        // to 127 each mark a different step, though tilecut or a wrapper may exit with the same
        // numbers, so the message is what finish_tilecut goes by.
        execvpe(program.c_str(), argv.data(), envp.data());
        child_failed(127, "run " + program + (other_user ? " as nobody" : ""));
    }
    // The parent must not keep the write ends, or drain_both would wait for an end of file that
    // never comes.
    close(out[1]);
    if (err[1] >= 0)
        close(err[1]);
    started_run run;
    run.pid = pid;
    run.out = out[0];
    run.err = err[0];
    return run;
}

// Starts tilecut as start_tilecut says, with standard error on `err_to` when
// that is given.
static started_run spawn_tilecut(const std::string &dir, const std::vector<std::string> &args,
                                 const run_options &options, int err_to = -1)
{
    // The tester's own display, SDL settings, X authority and preloads are left out, so they
    // cannot change a result. What the run asks for is added back below; with a screen other than
    // these three, DISPLAY stays unset unless options.env sets it.
    std::vector<std::string> env;
    for (char **entry = environ; *entry != NULL; entry++) {
        std::string item = *entry;
        // rfind with position 0 is a test for a prefix, and the equals sign keeps a variable whose
        // name merely starts with DISPLAY. SDL_ has none, as the whole family goes.
        if (item.rfind("DISPLAY=", 0) == 0 || item.rfind("SDL_", 0) == 0 ||
            item.rfind("LD_PRELOAD=", 0) == 0 || item.rfind("XAUTHORITY=", 0) == 0)
            continue;
        env.push_back(item);
    }
    if (options.screen == display::x24)
        env.push_back("DISPLAY=" + x_servers::display_for(24));
    if (options.screen == display::x16)
        env.push_back("DISPLAY=" + x_servers::display_for(16));
    if (options.screen == display::x30)
        env.push_back("DISPLAY=" + x_servers::display_for(30));
    bool other_user = options.as_other_user && geteuid() == 0;
    std::string binary = options.binary.empty() ? tilecut_binary() : options.binary;
    std::string preload = options.preload;
    // Both the binary and the preloaded library are swapped for copies the other user can open.
    // LD_PRELOAD is in the environment of the first program started, so a wrapper loads the
    // library too.
    if (other_user) {
        binary = reachable_copies::of(binary);
        if (!preload.empty())
            preload = reachable_copies::of(preload);
    }
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    env.insert(env.end(), options.env.begin(), options.env.end());

    // The wrapper's words come first, so a wrapper of {"nice"} runs nice with the binary and args
    // as its arguments. Without one, argv_text[0] is the binary itself.
    std::vector<std::string> argv_text = options.wrapper;
    argv_text.push_back(binary);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::string program = argv_text[0];
    // program was taken from argv_text just above, so clearing the list drops even argv[0] and
    // still leaves a name to execute.
    if (options.no_arguments_at_all)
        argv_text.clear();
    return spawn(program, argv_text, env, dir, options, err_to);
}

// The caller owns the returned child and its two read ends, and passes them to finish_tilecut to
// have them closed and the child reaped.
started_run start_tilecut(const std::string &dir, const std::vector<std::string> &args,
                          const run_options &options)
{
    return spawn_tilecut(dir, args, options);
}

// Reads standard output and standard error (`out`, `err`) together until
// both end, so that neither can fill up and stall the child, and closes them.
static void drain_both(int out, int err, std::string *out_text, std::string *err_text)
{
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *texts[2] = {out_text, err_text};
    int open_ends = 2;
    while (open_ends > 0) {
        // No timeout: this waits as long as the child, or anything that inherited its streams,
        // keeps one of them open. poll skips entries whose descriptor is negative, so an ended
        // stream stays in the array as -1.
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            // A hang-up alone must count too, since a pipe closed with nothing left in it may
            // report POLLHUP without POLLIN. Data still buffered at a hang-up is returned by read
            // before the end shows.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // The length is passed because the output may hold zero bytes.
                texts[i]->append(buffer, n);
            } else {
                // A read of 0 is the end of a pipe, and an error such as a terminal's EIO is
                // treated as the end as well.
                close(fds[i].fd);
                fds[i].fd = -1;
                open_ends--;
            }
        }
    }
}

// Collects what a started child printed and how it ended.
static run_result collect(started_run &run)
{
    run_result result;
    // Reading comes before waiting. The other way round, a child that filled a pipe would block on
    // its write while the test blocked in waitpid.
    drain_both(run.out, run.err, &result.out, &result.err);
    int status = 0;
    waitpid(run.pid, &status, 0);
    // The pid is cleared once reaped, as the system may give the number to another process.
    run.pid = -1;
    // Exactly one of the two is filled in: a child ended by a signal leaves status as run_result
    // starts it, and one that exited leaves signal so.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Reports harness failures and sanitizer findings as test failures on top of whatever the test
// checks. ADD_FAILURE does not stop the test, and the result is returned in either case.
run_result finish_tilecut(started_run &run)
{
    run_result result = collect(run);
    if (result.err.rfind(CHILD_FAILED, 0) == 0)
        ADD_FAILURE() << "tilecut did not run: " << result.err;
    if (result.err.find("Sanitizer") != std::string::npos ||
        result.err.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "sanitizer report from tilecut:\n" << result.err;
    return result;
}

run_result run_tilecut(const std::string &dir, const std::vector<std::string> &args,
                       const run_options &options)
{
    started_run run = start_tilecut(dir, args, options);
    return finish_tilecut(run);
}

// Gives tilecut a terminal as its standard error while standard output stays a pipe, so output
// that depends on isatty(2) can be tested.
run_result run_tilecut_on_terminal(const std::string &dir, const std::vector<std::string> &args)
{
    int terminal, terminal_side;
    if (openpty(&terminal, &terminal_side, NULL, NULL, NULL) != 0)
        throw std::runtime_error("openpty failed");
    started_run run = spawn_tilecut(dir, args, run_options(), terminal_side);
    // The child has its own copy by now. If the test kept this side open, the other side would
    // never report the end and the read in finish_tilecut would not finish.
    close(terminal_side);
    // The terminal reads EIO once the child has gone.
    run.err = terminal;
    return finish_tilecut(run);
}

// Runs argv[0], found through PATH if it has no slash, in the current directory with the test's
// whole environment plus env_text; argv must not be empty. A program that cannot be started does
// not throw: it gives status 127 and a message in err.
program_result run_program(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env_text)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != NULL; entry++)
        env.push_back(*entry);
    env.insert(env.end(), env_text.begin(), env_text.end());
    started_run run = spawn(argv[0], argv, env, "", run_options());
    run_result ran = collect(run);
    program_result result;
    result.status = ran.status;
    result.out = ran.out;
    result.err = ran.err;
    return result;
}

namespace {

// unshare's command line for a private mount namespace. Root may mount in a
// namespace of its own; anyone else needs a user namespace too.
std::vector<std::string> in_mount_namespace()
{
    std::vector<std::string> command = {"unshare", "--mount"};
    // mount needs root inside the namespace, and mapping the caller to root in a new user
    // namespace provides that where the system allows it.
    if (geteuid() != 0)
        command.push_back("--map-root-user");
    return command;
}

}  // namespace

// Runs script with a tmpfs of the given size mounted on dir/disk. The script finds dir in $1 and
// the tilecut binary in $2. The mount exists only in the private namespace and goes when the last
// process in it ends, so the script itself must inspect or copy out what was written. Its exit
// status is returned, and 2 also stands for a failed mount.
int run_on_small_disk(const std::string &dir, const std::string &script, int kilobytes)
{
    mkdir((dir + "/disk").c_str(), 0755);
    std::vector<std::string> command = in_mount_namespace();
    std::string mounted = "mount -t tmpfs -o size=" + std::to_string(kilobytes) +
                          "k tmpfs \"$1/disk\" || exit 2; " + script;
    // The second "sh" fills $0, which makes dir $1 and the binary $2. Passing them as arguments
    // keeps spaces or quotes in a path from being read as shell code.
    command.insert(command.end(), {"sh", "-c", mounted, "sh", dir, tilecut_binary()});
    return run_command(command);
}

// Tries the real mount once and remembers the answer for the whole test program. An empty string
// means small disks work; otherwise the text says why not, fit for a skip message.
std::string why_no_small_disk()
{
    static std::string why = [] {
        temp_dir probe;
        std::vector<std::string> command = in_mount_namespace();
        command.insert(command.end(), {"sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"",
                                       "sh", probe.path});
        program_result result;
        try {
            result = run_program(command);
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
        if (result.status == 0)
            return std::string();
        // Only the first line of the error is kept; if the command said nothing, its exit status
        // stands in.
        return "a small tmpfs in a private mount namespace is not allowed here (" +
               (result.err.empty() ? "unshare exited " + std::to_string(result.status)
                                   : result.err.substr(0, result.err.find('\n'))) +
               ")";
    }();
    return why;
}

// Standard error is passed on, so that a failing command says why in the
// test's log.
int run_command(const std::vector<std::string> &argv)
{
    program_result result = run_program(argv);
    fputs(result.err.c_str(), stderr);
    return result.status;
}

// A file that cannot be opened gives an empty string rather than an error, and why_no_engine
// relies on that for a marker file that is usually absent.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A directory that cannot be opened gives an empty list, just as an empty one does. Names are
// sorted because readdir promises no order, so tests can compare the list directly.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *handle = opendir(dir.c_str());
    if (handle == NULL)
        return names;
    while (struct dirent *entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// Maps each name to its full bytes, so two directories can be compared with one equality check.
// Only the top level is listed.
std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(dir))
        files[name] = read_file(dir + "/" + name);
    return files;
}

// Writes the picture in the given PNG form. The grey forms store the red channel alone, so the
// picture should already be grey for them to keep its colours. Kinds the switches don't name,
// interlaced among them, are written as 8-bit RGB.
void write_png_file(const std::string &path, const image &picture, png_kind kind)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == NULL)
        throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("libpng failed writing " + path);
    png_init_io(png, file);

    int colour_type = PNG_COLOR_TYPE_RGB, depth = 8, channels = 3;
    int interlace = kind == png_kind::interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
    std::vector<png_color> palette;
    std::map<uint32_t, int> palette_index;
    switch (kind) {
    case png_kind::rgba:
        colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
        channels = 4;
        break;
    case png_kind::grey:
        colour_type = PNG_COLOR_TYPE_GRAY;
        channels = 1;
        break;
    case png_kind::grey_alpha:
        colour_type = PNG_COLOR_TYPE_GRAY_ALPHA;
        channels = 2;
        break;
    case png_kind::rgb16:
        depth = 16;
        break;
    case png_kind::palette:
        colour_type = PNG_COLOR_TYPE_PALETTE;
        channels = 1;
        // Entries are numbered in the order colours first appear, and the map turns a packed
        // colour back into its index when rows are filled. An index is one byte, hence the limit
        // of 256.
        for (const rgb &p : picture.pixels) {
            uint32_t value = p.r << 16 | p.g << 8 | p.b;
            if (palette_index.count(value) == 0) {
                palette_index[value] = (int)palette.size();
                palette.push_back({p.r, p.g, p.b});
            }
        }
        if (palette.size() > 256)
            throw std::runtime_error("too many colours for a palette");
        break;
    default:
        break;
    }
    png_set_IHDR(png, info, picture.width, picture.height, depth, colour_type, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), (int)palette.size());
    png_write_info(png, info);

    // A 10 pixel wide rgb16 row takes 10 * 3 * 2 = 60 bytes, and a palette row 10 * 1 * 1 = 10.
    size_t row_bytes = (size_t)picture.width * channels * (depth / 8);
    std::vector<png_byte> data(row_bytes * picture.height);
    for (int y = 0; y < picture.height; y++) {
        png_byte *row = &data[row_bytes * y];
        for (int x = 0; x < picture.width; x++) {
            const rgb &p = picture.at(x, y);
            // Alpha varies with position, so that see-through pixels of every
            // colour occur; it must not change what is cut.
            png_byte alpha = (png_byte)((x * 37 + y * 11) % 256);
            switch (kind) {
            case png_kind::rgba:
                row[x * 4] = p.r, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.b, row[x * 4 + 3] = alpha;
                break;
            case png_kind::grey:
                row[x] = p.r;
                break;
            case png_kind::grey_alpha:
                row[x * 2] = p.r, row[x * 2 + 1] = alpha;
                break;
            case png_kind::rgb16: {
                // The low byte is noise: reading keeps only the high one.
                png_byte noise = (png_byte)(x * 7 + y * 13);
                // PNG stores 16-bit samples high byte first, so the real channel goes in the even
                // byte and the noise in the odd one.
                png_byte channel[3] = {p.r, p.g, p.b};
                for (int c = 0; c < 3; c++)
                    row[x * 6 + c * 2] = channel[c], row[x * 6 + c * 2 + 1] = noise;
                break;
            }
            case png_kind::palette:
                row[x] = (png_byte)palette_index[p.r << 16 | p.g << 8 | p.b];
                break;
            default:
                row[x * 3] = p.r, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.b;
                break;
            }
        }
    }
    // libpng is given the whole picture at once because an interlaced file takes several passes
    // over the rows.
    std::vector<png_bytep> rows(picture.height);
    for (int y = 0; y < picture.height; y++)
        rows[y] = &data[row_bytes * y];
    png_write_image(png, rows.data());
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

// Lists chunk types in file order, walking the bytes without checking the CRCs.
static std::vector<std::string> png_chunks(const std::string &bytes)
{
    std::vector<std::string> chunks;
    // The signature takes the first 8 bytes. A chunk is a 4-byte length, a 4-byte type, the data
    // and a 4-byte CRC, so each step is 12 plus the length: IHDR with 13 data bytes moves from 8
    // to 33. The loop stops when fewer than 12 bytes remain.
    size_t at = 8;
    while (at + 12 <= bytes.size()) {
        uint32_t length = (uint8_t)bytes[at] << 24 | (uint8_t)bytes[at + 1] << 16 |
                          (uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        chunks.push_back(bytes.substr(at + 4, 4));
        at += 12 + (size_t)length;
    }
    return chunks;
}

// Decoded as RGBA, and the alpha dropped: the colours are the file's own.
png_file read_png_file(const std::string &path)
{
    rgba_png_file decoded = read_rgba_png_file(path);
    png_file result;
    result.error = decoded.error;
    // On a failed decode only error is set, so callers must check it before using the picture or
    // chunks.
    if (!result.error.empty())
        return result;
    result.width = decoded.width;
    result.height = decoded.height;
    result.bit_depth = decoded.bit_depth;
    result.colour_type = decoded.colour_type;
    result.interlace = decoded.interlace;
    result.picture = image(result.width, result.height, rgb{0, 0, 0});
    for (size_t i = 0; i < result.picture.pixels.size(); i++) {
        const rgba &p = decoded.picture.pixels[i];
        result.picture.pixels[i] = {p.r, p.g, p.b};
    }
    result.chunks = png_chunks(read_file(path));
    return result;
}

image read_jpeg_file(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == NULL)
        throw std::runtime_error("cannot open " + path);
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // jpeg_read_header picks default output settings, so the choice of RGB must come after it and
    // before decompression starts. It makes every row three bytes a pixel, as the row buffer
    // assumes.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image picture((int)info.output_width, (int)info.output_height, rgb{0, 0, 0});
    std::vector<JSAMPLE> row(info.output_width * 3);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row number is taken before the
        // call.
        int y = (int)info.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        for (int x = 0; x < picture.width; x++)
            picture.at(x, y) = {row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    fclose(file);
    return picture;
}

image read_webp_file(const std::string &path)
{
    std::string bytes = read_file(path);
    int width = 0, height = 0;
    uint8_t *data = WebPDecodeRGB((const uint8_t *)bytes.data(), bytes.size(), &width, &height);
    if (data == NULL)
        throw std::runtime_error("libwebp cannot decode " + path);
    image picture(width, height, rgb{0, 0, 0});
    // WebPDecodeRGB packs rows without padding, so pixel i starts at byte i * 3 across the whole
    // picture.
    for (size_t i = 0; i < picture.pixels.size(); i++)
        picture.pixels[i] = {data[i * 3], data[i * 3 + 1], data[i * 3 + 2]};
    // The buffer belongs to libwebp's allocator and must go back through WebPFree.
    WebPFree(data);
    return picture;
}

// What a colour reads back as after a 16-bit display with 5, 6 and 5 bits. A red of 100 keeps 100
// >> 3 = 12, which scaling makes 12 * 255 / 31 = 98, while shifting gives 100 & 0xF8 = 96.
rgb as_565(rgb colour)
{
#ifdef SDL_WIDENS_BY_SCALING
    // sdl12-compat converts as SDL 2 does: the 5 or 6 bits are scaled to 0-255.
    return {(uint8_t)((colour.r >> 3) * 255 / 31), (uint8_t)((colour.g >> 2) * 255 / 63),
            (uint8_t)((colour.b >> 3) * 255 / 31)};
#else
    // SDL 1.2 shifts the bits up and leaves zeros below.
    return {(uint8_t)(colour.r & 0xF8), (uint8_t)(colour.g & 0xFC), (uint8_t)(colour.b & 0xF8)};
#endif
}

// A model of the whole cut: it walks 32 x 32 blocks left to right and top to bottom, and builds
// both the text tilecut should print and the tiles it should save. Tile k of the result is the
// file numbered start + k.
expected_run expected_cut(const image &sheet, long long start, display screen, bool keyed)
{
    auto shown = [screen](rgb colour) { return screen == display::x16 ? as_565(colour) : colour; };
    expected_run expected;
    long long next = start;
    for (int y = 0; y < sheet.height; y += 32) {
        for (int x = 0; x < sheet.width; x += 32) {
            // Starting from the key colour fills the part of a block that hangs over the sheet's
            // right or bottom edge.
            image block(32, 32, shown(KEY));
            for (int row = 0; row < 32 && y + row < sheet.height; row++)
                for (int column = 0; column < 32 && x + column < sheet.width; column++) {
                    rgb colour = sheet.at(x + column, y + row);
                    if (!keyed || !(shown(colour) == shown(KEY)))
                        block.at(column, row) = shown(colour);
                }
            // On a 16-bit display the key colour reads back as 123, 255, 123,
            // so every block has content.
            bool content = screen == display::x16 ||
                           std::any_of(block.pixels.begin(), block.pixels.end(),
                                       [](const rgb &p) { return !(p == KEY); });
            // An empty block prints nothing and uses no number.
            if (!content)
                continue;
            bool duplicate = false;
            // Each saved tile is checked in number order until one matches, and each check prints
            // a line. With start 0 and three tiles saved, a block equal to tile 1 prints checks of
            // 3 against 0 and 1, then the duplicate line; 3 stays free for the next new block.
            for (long long candidate = start; candidate < next && !duplicate; candidate++) {
                expected.out += "Checking if " + std::to_string(next) + ".png is a duplicate of " +
                                std::to_string(candidate) + ".png\n";
                if (expected.tiles[candidate - start] == block) {
                    expected.out += "Image is a duplicate\n";
                    duplicate = true;
                }
            }
            if (duplicate)
                continue;
            expected.out += "Saving " + std::to_string(next) + ".png\n";
            expected.tiles.push_back(block);
            next++;
        }
    }
    return expected;
}

// Builds a sheet of columns by rows blocks, each empty or one of a few random patterns, so
// repeated and blank blocks both turn up. ragged takes that many pixels off the right and bottom,
// leaving partial blocks at those edges.
image motif_sheet(unsigned seed, int columns, int rows, int motifs, int ragged, bool grey)
{
    std::mt19937 random(seed);
    auto colour = [&]() {
        // Channels are multiples of 36 from 0 to 252. The grey background of 170 is not one of
        // them, so a grey shape always stands out from it.
        uint8_t v = (uint8_t)(random() % 8 * 36);
        if (grey)
            return rgb{v, v, v};
        return rgb{v, (uint8_t)(random() % 8 * 36), (uint8_t)(random() % 8 * 36)};
    };
    rgb background = grey ? rgb{170, 170, 170} : KEY;
    std::vector<image> patterns;
    for (int i = 0; i < motifs; i++) {
        image pattern(32, 32, background);
        int shapes = 1 + (int)(random() % 4);
        for (int s = 0; s < shapes; s++)
            fill(pattern, (int)(random() % 32), (int)(random() % 32), 1 + (int)(random() % 12),
                 1 + (int)(random() % 12), colour());
        patterns.push_back(pattern);
    }
    image sheet(columns * 32 - ragged, rows * 32 - ragged, background);
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            // Two of the motifs + 2 choices mean an empty block: with 6 motifs, about a quarter of
            // the sheet is background.
            int choice = (int)(random() % (motifs + 2));
            if (choice >= motifs)
                continue;  // an empty block
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    if (bx * 32 + x < sheet.width && by * 32 + y < sheet.height)
                        sheet.at(bx * 32 + x, by * 32 + y) = patterns[choice].at(x, y);
        }
    return sheet;
}

// Predicts what reading back a file of this kind gives. {10, 20, 30, 40} becomes {10, 10, 10, 255}
// as grey, {10, 10, 10, 40} as grey_alpha and {10, 20, 30, 255} as rgb; the palette and rgba kinds
// keep all four values.
rgba_image as_written(const rgba_image &picture, png_kind kind)
{
    rgba_image result = picture;
    for (rgba &p : result.pixels) {
        if (kind == png_kind::grey || kind == png_kind::grey_alpha)
            p.g = p.b = p.r;
        if (kind == png_kind::rgb || kind == png_kind::grey)
            p.a = 255;
    }
    return result;
}

void write_rgba_png_file(const std::string &path, const rgba_image &picture, png_kind kind)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == NULL)
        throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("libpng failed writing " + path);
    png_init_io(png, file);

    int colour_type = PNG_COLOR_TYPE_RGB_ALPHA, channels = 4;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;
    std::map<uint32_t, int> palette_index;
    // Alpha is part of the key, so one colour at two opacities takes two palette entries. The cast
    // on red matters: a value of 128 or more shifted by 24 would not fit an int.
    auto packed = [](const rgba &p) { return (uint32_t)p.r << 24 | p.g << 16 | p.b << 8 | p.a; };
    switch (kind) {
    case png_kind::rgb:
        colour_type = PNG_COLOR_TYPE_RGB, channels = 3;
        break;
    case png_kind::grey:
        colour_type = PNG_COLOR_TYPE_GRAY, channels = 1;
        break;
    case png_kind::grey_alpha:
        colour_type = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2;
        break;
    case png_kind::palette:
        colour_type = PNG_COLOR_TYPE_PALETTE, channels = 1;
        for (const rgba &p : picture.pixels)
            if (palette_index.count(packed(p)) == 0) {
                palette_index[packed(p)] = (int)palette.size();
                palette.push_back({p.r, p.g, p.b});
                palette_alpha.push_back(p.a);
            }
        if (palette.size() > 256)
            throw std::runtime_error("too many colours for a palette");
        break;
    case png_kind::rgba:
        break;
    default:
        throw std::runtime_error("write_rgba_png_file cannot write that kind");
    }
    png_set_IHDR(png, info, picture.width, picture.height, 8, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) {
        png_set_PLTE(png, info, palette.data(), (int)palette.size());
        // The transparency chunk is written only if some entry is not opaque, so a fully opaque
        // picture gives a palette file without one.
        if (std::any_of(palette_alpha.begin(), palette_alpha.end(), [](png_byte a) { return a != 255; }))
            png_set_tRNS(png, info, palette_alpha.data(), (int)palette_alpha.size(), NULL);
    }
    png_write_info(png, info);
    size_t row_bytes = (size_t)picture.width * channels;
    std::vector<png_byte> data(row_bytes * picture.height);
    for (int y = 0; y < picture.height; y++)
        for (int x = 0; x < picture.width; x++) {
            const rgba &p = picture.at(x, y);
            png_byte *to = &data[row_bytes * y + (size_t)x * channels];
            // In this order the first channels bytes suit the remaining kinds: one takes red for
            // grey, three drop the alpha and four keep everything.
            const png_byte all[4] = {p.r, p.g, p.b, p.a};
            if (kind == png_kind::palette)
                to[0] = (png_byte)palette_index[packed(p)];
            else if (kind == png_kind::grey_alpha)
                to[0] = p.r, to[1] = p.a;
            else
                memcpy(to, all, channels);
        }
    std::vector<png_bytep> rows(picture.height);
    for (int y = 0; y < picture.height; y++)
        rows[y] = &data[row_bytes * y];
    png_write_image(png, rows.data());
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    fclose(file);
}

// Decodes PNG files of differing forms to 8-bit RGBA. Failure is reported in error with the
// picture left unset, so a test can examine a bad file without an exception.
rgba_png_file read_rgba_png_file(const std::string &path)
{
    rgba_png_file result;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == NULL) {
        result.error = "cannot open";
        return result;
    }
    // The error callback jumps back to the setjmp below without printing, and warnings are
    // dropped.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL,
                                             [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
                                             [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    // Declared before setjmp so that a jump out of libpng does not skip their destructors; the
    // early return below frees them as usual.
    std::vector<png_byte> data;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, NULL);
        fclose(file);
        result.error = "libpng could not decode it";
        return result;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    // These are read before the transformations are asked for, so they describe the file as stored
    // and not the RGBA it is turned into.
    result.width = (int)png_get_image_width(png, info);
    result.height = (int)png_get_image_height(png, info);
    result.bit_depth = png_get_bit_depth(png, info);
    result.colour_type = png_get_color_type(png, info);
    result.interlace = png_get_interlace_type(png, info);
    // Together these bring each form to four bytes a pixel: palettes, small greys and transparency
    // chunks are expanded, 16-bit samples keep their high byte, grey becomes RGB, and an alpha of
    // 255 is added where the file has none.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 255, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Valid only after png_read_update_info, which works out the row size for the transformed
    // pixels.
    size_t row_bytes = png_get_rowbytes(png, info);
    data.resize(row_bytes * result.height);
    rows.resize(result.height);
    for (int y = 0; y < result.height; y++)
        rows[y] = &data[row_bytes * y];
    png_read_image(png, rows.data());
    png_read_end(png, NULL);
    png_destroy_read_struct(&png, &info, NULL);
    fclose(file);
    result.picture = rgba_image(result.width, result.height, rgba{0, 0, 0, 0});
    for (int y = 0; y < result.height; y++)
        for (int x = 0; x < result.width; x++) {
            const png_byte *p = &rows[y][x * 4];
            result.picture.at(x, y) = {p[0], p[1], p[2], p[3]};
        }
    return result;
}

// Draws a map with Tiled's own rasterizer, as an independent judge of the map file. On failure
// *error holds the reason; on success it is empty.
rgba_image render_map(const std::string &map, std::string *error)
{
    temp_dir scratch;
    std::string picture = scratch / "render.png";
    program_result result = run_program({"tmxrasterizer", map, picture},
                                         {"QT_QPA_PLATFORM=offscreen",
                                          "XDG_RUNTIME_DIR=" + scratch.path});
    if (result.status != 0) {
        *error = "tmxrasterizer exited with " + std::to_string(result.status) + ": " + result.err;
        return rgba_image();
    }
    rgba_png_file decoded = read_rgba_png_file(picture);
    *error = decoded.error;
    return decoded.picture;
}

namespace {

// The program `name` as the PATH finds it, or "".
std::string on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    // The first directory with an executable of that name wins, as in a shell. Empty PATH entries,
    // which a shell takes as the current directory, are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

std::string node_program()
{
    // Some systems install the program as nodejs, so that name is tried when node is not found.
    std::string node = on_path("node");
    return node.empty() ? on_path("nodejs") : node;
}

}  // namespace

// Returns "" when the engine can be used, otherwise the reason, for the caller to skip with. A
// recorded install failure is checked first and also fails the test.
std::string why_no_engine(const std::string &engine)
{
    // scripts/install-deps tried and could not: that fails the test, as the
    // engines are part of what the suite checks, rather than skipping it.
    std::string failed = read_file(std::string(ENGINES_DIR) + "/.npm-ci-failed");
    if (!failed.empty()) {
        ADD_FAILURE() << failed.substr(0, failed.find('\n'));
        return failed;
    }
    if (node_program().empty())
        return "node is not installed (scripts/install-deps test installs it)";
    if (on_path("chromium").empty())
        return "chromium is not installed (scripts/install-deps test installs it)";
    // The file each engine's page loads first.
    std::string script = engine == "melonjs"   ? "melonjs/build/index.js"
                         : engine == "excalibur" ? "@excaliburjs/plugin-tiled/package.json"
                         : engine == "ldtk"      ? "@excaliburjs/plugin-ldtk/package.json"
                         : engine == "ajv"       ? "ajv/package.json"
                                                 : "phaser/dist/phaser.min.js";
    if (access((std::string(ENGINES_DIR) + "/node_modules/" + script).c_str(), R_OK) != 0)
        return engine + " is not installed: run npm ci in " ENGINES_DIR
                        " (scripts/install-deps test does)";
    return "";
}

std::string why_no_phaser()
{
    return why_no_engine("phaser");
}

namespace {

// engine-draw's pictures: one, or one for each of `times`, which it writes
// one under the other.
std::vector<rgba_image> engine_pictures(const std::string &engine, const std::string &map,
                                        const std::string &level, const std::vector<int> &times,
                                        std::string *error)
{
    // The scratch directory goes when this function returns, so the picture is read into memory
    // before that.
    temp_dir scratch;
    std::string picture = scratch / "render.pam";
    std::vector<std::string> argv = {node_program(), ENGINES_DIR "/engine-draw.js",
                                     "--engine=" + engine};
    if (!level.empty())
        argv.push_back("--level=" + level);
    if (!times.empty()) {
        // Times are joined by commas without a trailing one: {0, 100, 250} becomes
        // "--times=0,100,250".
        std::string list;
        for (int time : times)
            list += (list.empty() ? "" : ",") + std::to_string(time);
        argv.push_back("--times=" + list);
    }
    argv.insert(argv.end(), {map, picture, on_path("chromium")});
    program_result result = run_program(argv, {"TMPDIR=" + scratch.path});
    if (result.status != 0) {
        *error = "engine-draw exited with " + std::to_string(result.status) + ": " + result.err;
        return {};
    }
    // A PAM picture of straight RGBA, as engine-draw writes it.
    std::string bytes = read_file(picture);
    int width = 0, height = 0, used = 0;
    size_t count = times.empty() ? 1 : times.size();
    // used stays 0 unless the match gets as far as %n, past the whole header. The remaining tests
    // make the height divide evenly among the pictures and the byte count agree with the size, so
    // the copies below stay inside bytes.
    if (sscanf(bytes.c_str(),
               "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n%n",
               &width, &height, &used) != 2 || used == 0 || height % count != 0 ||
        bytes.size() != (size_t)used + (size_t)width * height * 4) {
        *error = "engine-draw wrote no picture that reads as RGBA";
        return {};
    }
    std::vector<rgba_image> pictures;
    // With three times and a picture of 64 x 96, each part is 64 x 32, or 8192 bytes, and part k
    // starts k * 8192 bytes after the header.
    size_t size = (size_t)width * (height / count) * 4;
    for (size_t k = 0; k < count; k++) {
        pictures.emplace_back(width, (int)(height / count), rgba{0, 0, 0, 0});
        memcpy(pictures.back().pixels.data(), bytes.data() + used + k * size, size);
    }
    error->clear();
    return pictures;
}

}  // namespace

rgba_image render_map_in_engine(const std::string &engine, const std::string &map,
                                std::string *error, const std::string &level)
{
    // An empty list means a failure already described in *error, and becomes an empty image.
    std::vector<rgba_image> pictures = engine_pictures(engine, map, level, {}, error);
    return pictures.empty() ? rgba_image() : pictures[0];
}

std::vector<rgba_image> render_map_in_engine_at(const std::string &engine, const std::string &map,
                                                const std::vector<int> &times, std::string *error)
{
    return engine_pictures(engine, map, "", times, error);
}

// Returns "" when the checking script accepts the project, otherwise its exit status and what it
// printed on standard error.
std::string ldtk_faults(const std::string &project)
{
    program_result result = run_program({node_program(), ENGINES_DIR "/ldtk-check.js", project});
    if (result.status == 0)
        return "";
    return "ldtk-check exited with " + std::to_string(result.status) + ": " + result.err;
}

rgba_image render_map_in_phaser(const std::string &map, std::string *error)
{
    return render_map_in_engine("phaser", map, error);
}

bool xml_parses(const std::string &path, std::string *why)
{
    program_result result = run_program({"xmllint", "--noout", path});
    *why = result.err;
    // Standard error must be empty too, so a warning that leaves the exit status at 0 still counts
    // as a failure.
    return result.status == 0 && result.err.empty();
}

bool json_parses(const std::string &path, std::string *why)
{
    // Strict: the file must be UTF-8, and NaN or Infinity are not JSON.
    const char *check = "import json, sys\n"
                        "def refuse(name): raise ValueError('not JSON: ' + name)\n"
                        "with open(sys.argv[1], encoding='utf-8') as f:\n"
                        "    json.load(f, parse_constant=refuse)\n";
    // With -c the path arrives as sys.argv[1]. An uncaught exception ends Python with status 1 and
    // a traceback on standard error, which becomes *why.
    program_result result = run_program({"python3", "-c", check, path});
    *why = result.err;
    return result.status == 0;
}

// Returns "" if the two look the same, otherwise the first difference in row order.
std::string render_difference(const rgba_image &expected, const rgba_image &rendered)
{
    if (expected.width != rendered.width || expected.height != rendered.height)
        return "the render is " + std::to_string(rendered.width) + " x " +
               std::to_string(rendered.height) + ", the sheet " + std::to_string(expected.width) +
               " x " + std::to_string(expected.height);
    // Renderers may work in premultiplied colour, which loses detail at low alpha, so colours are
    // compared after that loss. At alpha 2, channels of 100 and 120 both give 1 and count as
    // equal; at alpha 255 the channel is unchanged and must match exactly.
    auto premultiplied = [](uint8_t channel, uint8_t alpha) {
        return (channel * alpha + 127) / 255;
    };
    for (int y = 0; y < expected.height; y++)
        for (int x = 0; x < expected.width; x++) {
            const rgba &e = expected.at(x, y), &r = rendered.at(x, y);
            // Alpha must match exactly, and where it is 0 the colour is ignored because it cannot
            // be seen.
            bool same = e.a == r.a && (e.a == 0 || (premultiplied(e.r, e.a) == premultiplied(r.r, r.a) &&
                                                     premultiplied(e.g, e.a) == premultiplied(r.g, r.a) &&
                                                     premultiplied(e.b, e.a) == premultiplied(r.b, r.a)));
            if (!same) {
                char text[160];
                snprintf(text, sizeof text, "at %d, %d: expected %d %d %d %d, rendered %d %d %d %d", x,
                         y, e.r, e.g, e.b, e.a, r.r, r.g, r.b, r.a);
                return text;
            }
        }
    return "";
}

// Appends at the end of *file, so chunks must be added in the order they should appear.
void add_png_chunk(std::string *file, const std::string &type, const std::string &data)
{
    auto big_endian = [](uint32_t n) {
        return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    };
    // The CRC covers the type and the data, while the length counts the data alone.
    std::string body = type + data;
    *file += big_endian((uint32_t)data.size()) + body +
             big_endian((uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

// Draws a picture from text with one character a block and '/' between rows. '.' leaves the key
// colour, a lower-case letter draws its motif and a capital the same motif mirrored left to right.
// "aB/.a" at side 32 gives 64 x 64: a, mirrored b, then a gap and a. The first row sets the width,
// so none may be longer, and motif must return at least side by side pixels.
rgba_image draw_blocks(const std::string &rows, int side, rgba_image (*motif)(char))
{
    const rgba key = {127, 255, 127, 255};
    std::vector<std::string> lines;
    std::stringstream text(rows);
    for (std::string line; std::getline(text, line, '/');)
        lines.push_back(line);
    rgba_image picture((int)lines[0].size() * side, (int)lines.size() * side, key);
    for (size_t row = 0; row < lines.size(); row++)
        for (size_t column = 0; column < lines[row].size(); column++) {
            char c = lines[row][column];
            if (c == '.')
                continue;
            rgba_image tile = motif((char)tolower(c));
            if (isupper(c))
                tile = drawn_with(tile, 0x80000000u);
            for (int y = 0; y < side; y++)
                for (int x = 0; x < side; x++)
                    picture.at((int)column * side + x, (int)row * side + y) = tile.at(x, y);
        }
    return picture;
}

// Applies the flips asked for by the top bits of a map cell: 0x20000000 swaps rows and columns,
// 0x80000000 mirrors left to right and 0x40000000 top to bottom. The swap has to come first. For
// rows AB and CD, swap then left-right mirror gives CA and DB, a clockwise quarter turn; mirroring
// first would turn it the other way.
rgba_image drawn_with(const rgba_image &tile, uint32_t bits)
{
    rgba_image step = tile;
    if (bits & 0x20000000u) {
        // Width and height change places, so a tile that is not square comes out with its sides
        // exchanged.
        rgba_image swapped(step.height, step.width, rgba{0, 0, 0, 0});
        for (int y = 0; y < swapped.height; y++)
            for (int x = 0; x < swapped.width; x++)
                swapped.at(x, y) = step.at(y, x);
        step = swapped;
    }
    if (bits & 0x80000000u) {
        // A second image is needed because each pixel is read from the opposite side, which
        // writing in place would already have overwritten.
        rgba_image mirrored = step;
        for (int y = 0; y < step.height; y++)
            for (int x = 0; x < step.width; x++)
                mirrored.at(x, y) = step.at(step.width - 1 - x, y);
        step = mirrored;
    }
    if (bits & 0x40000000u) {
        rgba_image mirrored = step;
        for (int y = 0; y < step.height; y++)
            for (int x = 0; x < step.width; x++)
                mirrored.at(x, y) = step.at(x, step.height - 1 - y);
        step = mirrored;
    }
    return step;
}
