// The test harness itself: a run that cannot start says why, and runs as
// another user work wherever the build lies and keep nothing of root's; the
// fault shim does nothing in a signal handler that is not safe there.
#include <gtest/gtest-spi.h>
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

void run_a_program_that_is_not_there()
{
    temp_dir dir;
    run_options options;
    options.wrapper = {"/nonexistent/wrapper"};
    run_tilecut(dir.path, {"sheet.png", "0"}, options);
}

TEST(Harness, ARunThatCannotStartFailsTheTestWithTheReason)
{
    EXPECT_NONFATAL_FAILURE(run_a_program_that_is_not_there(),
                            "could not run /nonexistent/wrapper: No such file or directory");
}

// A home directory that adduser makes, or root's, is closed to others.
TEST(Harness, ARunAsAnotherUserReachesABinaryInAClosedDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root runs tilecut as another user";
    temp_dir closed, dir;
    ASSERT_EQ(chmod(closed.path.c_str(), 0700), 0);
    std::string binary = closed / "tilecut";
    write_file(binary, read_file(tilecut_binary()));
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    run_options options;
    options.as_other_user = true;
    options.binary = binary;
    run_result result = run_tilecut(dir.path, {}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("Usage: ", 0), 0u) << result.out;
}

// Root's own groups would give the run rights that nobody lacks. Root
// logged in has its group 0 among them; this process is given it for the run.
TEST(Harness, ARunAsAnotherUserHasNoneOfRootsGroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root runs tilecut as another user";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::vector<gid_t> groups(getgroups(0, NULL));
    ASSERT_EQ(getgroups((int)groups.size(), groups.data()), (int)groups.size());
    const gid_t roots[] = {0};
    if (setgroups(1, roots) != 0)
        GTEST_SKIP() << "this process cannot set its groups: " << strerror(errno);
    run_options options;
    options.as_other_user = true;
    // The shell stands in for tilecut, which is then only its $0.
    options.wrapper = {"sh", "-c", "id -u; id -G"};
    run_result result = run_tilecut(dir.path, {}, options);
    EXPECT_EQ(setgroups(groups.size(), groups.data()), 0);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "65534\n65534\n");
}

// tilecut's signal handler writes and removes files, and the shim stands in
// for write and unlink: it must not look the real ones up there (dlsym may
// take a lock or allocate), so it looks up each one once. The dynamic
// linker's log shows each lookup; with LD_BIND_NOW every call the shim makes
// itself is bound before main, once, so any further line is a dlsym.
TEST(Harness, TheFaultShimLooksUpEachRealFunctionOnce)
{
    temp_dir dir;
    image sheet(96, 32, KEY);
    fill(sheet, 0, 0, 8, 8, rgb{200, 0, 0});
    fill(sheet, 32, 0, 8, 8, rgb{0, 200, 0});
    fill(sheet, 64, 0, 8, 8, rgb{0, 0, 200});
    write_png_file(dir / "sheet.png", sheet, png_kind::rgb);
    run_options options;
    options.preload = FAULT_SHIM;
    // The third tile's write brings the handler in, which writes and removes.
    options.env = {"TILECUT_FAULT_WRITE=3", "TILECUT_FAULT_SIGNAL=" + std::to_string(SIGTERM),
                   "LD_BIND_NOW=1", "LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + (dir / "bindings")};
    run_result result = run_tilecut(dir.path, {"-v", "-o", "out", "sheet.png"}, options);
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    std::string log;
    for (const std::string &name : list_dir(dir.path))
        if (name.rfind("bindings.", 0) == 0)
            log += read_file(dir / name);
    // Threads' lines may run together, so the log is searched, not split.
    std::map<std::string, int> lookups;
    const std::string from = "binding file " + std::string(FAULT_SHIM) + " [0] to ";
    const std::string symbol = "]: normal symbol `";
    for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
        size_t target = at + from.size(), name = log.find(symbol, target);
        if (name == std::string::npos)
            break;
        if (log.compare(target, strlen(FAULT_SHIM), FAULT_SHIM) == 0)
            continue;  // the shim's call of its own function
        name += symbol.size();
        lookups[log.substr(name, log.find('\'', name) - name)]++;
    }
    EXPECT_EQ(lookups["write"], 1);
    for (const auto &lookup : lookups)
        EXPECT_LE(lookup.second, 1) << lookup.first << " was looked up again";
}

}  // namespace
