// process_exists, process_running and kill_process.
#include "foundation/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "foundation/error_numbers.h"

namespace {
pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

TEST(Processes, ExistsAndKill) {
    EXPECT_TRUE(process_exists(getpid()));
    // Init exists; if we may not signal it, it still counts.
    EXPECT_TRUE(process_exists(1));

    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(0, kill_process(pid));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    // Reaped: the id no longer names a process.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(ERR_KILL, kill_process(pid));
}

// A process that ended but was not waited for still exists, and no longer runs.
TEST(Processes, EndedButNotWaitedForDoesNotRun) {
    EXPECT_TRUE(process_running(getpid()));
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_running(pid));
    ASSERT_EQ(0, kill_process(pid));
    // Ended once waitid sees it, without reaping it.
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
    EXPECT_TRUE(process_exists(pid));
    EXPECT_FALSE(process_running(pid));
    ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
    EXPECT_FALSE(process_running(pid));
    EXPECT_FALSE(process_running(0));
    EXPECT_FALSE(process_running(-1));
}

TEST(Processes, GroupIdsAreNeverSignalled) {
    // 0 and -1 would reach our own process group or every process; we must survive this.
    EXPECT_EQ(ERR_KILL, kill_process(0));
    EXPECT_EQ(ERR_KILL, kill_process(-1));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

}  // namespace
