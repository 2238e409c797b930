// The test harness itself: a run that cannot start says why, and runs as
// another user work wherever the build lies.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
