// Initialisation, the lock file, the marker files and the exit statuses, in
// real job processes.
#include "runtime/api.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/support/job_process.h"

using jobproc::real_now;

// Drives a separate runtime_job program through one-line commands and judges it by its replies,
// its exit status and the files it leaves in its slot directory; only the message prefix is
// checked by a direct call. The usual order is to start the job, send "init driver", give further
// commands, then wait for the exit before looking at markers and lock. Jobs run on a scaled clock,
// so real durations measured here are multiplied by the scale before they are compared with job
// seconds.
TEST(MsgPrefix, TimeAndPid) {
    char buf[64];
    EXPECT_EQ(velor_msg_prefix(buf, sizeof(buf)), buf);
    int h, m, sec, pid;
    char end;
    // The trailing %c makes the count 5 only if a character follows the closing bracket.
    ASSERT_EQ(sscanf(buf, "%2d:%2d:%2d (%d)%c", &h, &m, &sec, &pid, &end), 5) << buf;
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(end, ':');
    // Ten characters up to the bracket, the digits of the pid, then "):"; pid 1234 gives 10 + 4 +
    // 2 = 16, so nothing may follow the colon.
    EXPECT_EQ(strlen(buf), strlen("00:00:00 (") + std::to_string(pid).size() + 2) << buf;
    EXPECT_TRUE(h < 24 && m < 60 && sec < 61) << buf;
    char small[6];
    memset(small, 'x', sizeof(small));
    velor_msg_prefix(small, sizeof(small));
    EXPECT_EQ(strlen(small), 5u);
    // Five characters and the terminator fill the small buffer. They are only hours and minutes,
    // so a second passing between the two calls makes no difference.
    EXPECT_EQ(std::string(small), std::string(buf, 5));
}

// Each test gets a fresh fixture and so its own slot; jobs started within one test share that
// slot, with its lock and stderr.txt.
class Lifecycle : public ::testing::Test {
  protected:
    bool start(jobproc::Child& c, double scale = 10) {
        return c.start(jobproc::program("runtime_job"), slot.dir, jobproc::scaled_env(scale));
    }
    std::string file(const char* name) { return jobproc::read_file(slot.path(name)); }
    bool has(const char* name) { return jobproc::exists(slot.path(name)); }
    static size_t count_of(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too:
        // "aa" occurs twice in "aaa".
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }
    // Makes a sanitizer report from a job fail the test even when replies and exit status were
    // right. The slot is a member, so its files can still be read here.
    void TearDown() override {
        std::string err = file("stderr.txt");
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    jobproc::Slot slot;
};

TEST_F(Lifecycle, StandaloneInEmptySlot) {
    jobproc::Child job;
    ASSERT_TRUE(start(job, 20));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    EXPECT_EQ(job.ask("standalone"), "standalone 1");
    EXPECT_TRUE(has("velor_lockfile"));
    // No heartbeat checking: nothing happens after well over 30 seconds.
    ASSERT_EQ(job.ask("sleep 40"), "slept");
    EXPECT_NE(job.ask("running"), "running 0.0");  // the timer thread ticks
    EXPECT_NE(job.ask("status").find("no_heartbeat=0"), std::string::npos);
    ASSERT_TRUE(job.send("finish 0"));
    EXPECT_EQ(job.wait_exit(10), 0);
    EXPECT_EQ(file("velor_finish_called"), "0\n");
    EXPECT_FALSE(has("velor_lockfile"));
    std::string err = file("stderr.txt");
    EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    EXPECT_NE(err.find(" called velor_finish(0)\n"), std::string::npos);
    EXPECT_EQ(err.find("client dead"), std::string::npos);
}

TEST_F(Lifecycle, MissingMappedFileFallsBackToStandalone) {
    // The key -1 selects the mapped file, which this test does not create.
    slot.write_init_data("<shm_key>-1</shm_key>\n");
    jobproc::Child job;
    ASSERT_TRUE(start(job));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    EXPECT_EQ(job.ask("standalone"), "standalone 1");
    EXPECT_NE(
        file("stderr.txt").find(" Can't set up shared mem: -1. Will run in standalone mode.\n"),
        std::string::npos);
    // A second initialisation knows it is standalone already.
    ASSERT_EQ(job.ask("init driver"), "init 0");
    EXPECT_NE(file("stderr.txt").find(" Standalone mode, so not using shared memory.\n"),
              std::string::npos);
    // A plain exit, without velor_finish, must release the lock as well.
    ASSERT_TRUE(job.send("exit 0"));
    EXPECT_EQ(job.wait_exit(10), 0);
    EXPECT_FALSE(has("velor_lockfile"));
}

TEST_F(Lifecycle, MarkerFiles) {
    // The two markers differ when there is a message but no notice: "finish 3 hello" still writes
    // an empty third line, while "temp 60 busy" stops after the message.
    struct {
        const char* command;
        int status;
        const char* marker;
        const char* contents;
    } cases[] = {
        {"finish 0", 0, "velor_finish_called", "0\n"},
        {"finish 3 hello notice", 3, "velor_finish_called", "3\nhello\nnotice\n"},
        {"finish 3 hello", 3, "velor_finish_called", "3\nhello\n\n"},
        {"temp 86400", 0, "velor_temporary_exit", "86400\n"},
        {"temp 60 busy", 0, "velor_temporary_exit", "60\nbusy\n"},
        {"temp 60 busy notice", 0, "velor_temporary_exit", "60\nbusy\nnotice\n"},
    };
    for (auto& c : cases) {
        // The cases share a slot, so a marker from the case before could otherwise pass for this
        // one's.
        unlink(slot.path(c.marker).c_str());
        jobproc::Child job;
        ASSERT_TRUE(start(job));
        ASSERT_EQ(job.ask("init driver"), "init 0");
        ASSERT_TRUE(job.send(c.command));
        EXPECT_EQ(job.wait_exit(10), c.status) << c.command;
        EXPECT_EQ(file(c.marker), c.contents) << c.command;
        EXPECT_FALSE(has("velor_lockfile")) << c.command;
        EXPECT_FALSE(has((std::string(c.marker) + ".tmp").c_str())) << c.command;
    }
}

TEST_F(Lifecycle, FinishExitsAboutTwoSecondsAfterAnnouncing) {
    const double scale = 10;
    jobproc::Child job;
    ASSERT_TRUE(start(job, scale));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    double t = real_now();
    ASSERT_TRUE(job.send("finish 3 done notice"));
    EXPECT_EQ(job.wait_exit(10), 3);
    double scaled = (real_now() - t) * scale;
    EXPECT_GE(scaled, 1.9);
    // At scale 10 the accepted range of 1.9 to 4 job seconds is 0.19 to 0.4 real seconds,
    // including the delivery of the command.
    EXPECT_LE(scaled, 4);
}

// A marker that cannot be written is tried again; when it never can be, the
// job ends with a failure instead of running on as if it had left.
TEST_F(Lifecycle, TemporaryExitThatCannotWriteItsMarkerEndsTheJob) {
    jobproc::Child job;
    ASSERT_TRUE(start(job, 20));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    // A directory under the temporary name cannot be opened for writing, not even by root, so each
    // try at the marker fails.
    ASSERT_EQ(mkdir(slot.path("velor_temporary_exit.tmp").c_str(), 0755), 0);
    ASSERT_TRUE(job.send("temp 60"));
    // An exit status keeps only the low eight bits: -108 becomes 256 - 108 = 148.
    EXPECT_EQ(job.wait_exit(20), -108 & 0xff);
    EXPECT_FALSE(has("velor_temporary_exit"));
    EXPECT_FALSE(has("velor_finish_called"));
    EXPECT_FALSE(has("velor_lockfile"));
    EXPECT_NE(file("stderr.txt").find(" Can't write velor_temporary_exit - exiting with -108\n"),
              std::string::npos);
}

TEST_F(Lifecycle, TemporaryExitMarkerWrittenOnARetry) {
    jobproc::Child job;
    // At this low scale one job second lasts half a real second, which leaves time to remove the
    // obstacle between two tries.
    ASSERT_TRUE(start(job, 2));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    ASSERT_EQ(mkdir(slot.path("velor_temporary_exit.tmp").c_str(), 0755), 0);
    ASSERT_TRUE(job.send("temp 60"));
    usleep(100000);  // the first try has failed; the next comes 0.5 s later
    rmdir(slot.path("velor_temporary_exit.tmp").c_str());
    EXPECT_EQ(job.wait_exit(20), 0);
    EXPECT_EQ(file("velor_temporary_exit"), "60\n");
}

// Held lock and no marker: the second job must not go on in the occupied slot.
TEST_F(Lifecycle, SecondJobThatCannotWriteItsMarkerDoesNotRunOn) {
    const double scale = 40;
    jobproc::Child first, second;
    ASSERT_TRUE(start(first, scale));
    ASSERT_EQ(first.ask("init driver"), "init 0");
    // Placed after the first job holds the lock and before the second starts, so it is the second
    // job's way out that is blocked.
    ASSERT_EQ(mkdir(slot.path("velor_temporary_exit.tmp").c_str(), 0755), 0);
    ASSERT_TRUE(start(second, scale));
    ASSERT_TRUE(second.send("init driver"));
    std::string line;
    EXPECT_FALSE(second.read_line(line, 20)) << line;  // no "init ..." answer
    EXPECT_EQ(second.wait_exit(20), -108 & 0xff);
    EXPECT_FALSE(has("velor_temporary_exit"));
    EXPECT_TRUE(has("velor_lockfile"));  // the first job's, untouched
    ASSERT_TRUE(first.send("finish 0"));
    EXPECT_EQ(first.wait_exit(10), 0);
}

TEST_F(Lifecycle, SecondJobInTheSlotWaitsThenLeaves) {
    const double scale = 20;
    jobproc::Child first, second;
    ASSERT_TRUE(start(first, scale));
    ASSERT_EQ(first.ask("init driver"), "init 0");
    double t = real_now();
    ASSERT_TRUE(start(second, scale));
    ASSERT_TRUE(second.send("init driver"));
    EXPECT_EQ(second.wait_exit(20), 0);
    // Measured from before the second job started, so never less than its wait. How much more
    // tells only how busy the machine is; one wait, not several, is what the log shows.
    double waited = (real_now() - t) * scale;
    // At scale 20 the 35-second wait takes 1.75 real seconds; the bound of 34 allows one job
    // second less.
    EXPECT_GE(waited, 34);
    EXPECT_EQ(file("velor_temporary_exit"), "600\nWaiting to acquire lock\n");
    std::string err = file("stderr.txt");
    EXPECT_EQ(count_of(err, " Can't acquire lockfile (-154) - waiting 35s\n"), 1u) << err;
    EXPECT_EQ(count_of(err, " Can't acquire lockfile (-154) - exiting\n"), 1u) << err;
    // The first job keeps its lock and releases it at its own end.
    EXPECT_TRUE(has("velor_lockfile"));
    EXPECT_EQ(first.ask("standalone"), "standalone 1");
    ASSERT_TRUE(first.send("finish 0"));
    EXPECT_EQ(first.wait_exit(10), 0);
    EXPECT_FALSE(has("velor_lockfile"));
}

TEST_F(Lifecycle, LockFreedByAFirstJobIsTakenOnTheRetry) {
    const double scale = 20;
    jobproc::Child first, second;
    ASSERT_TRUE(start(first, scale));
    ASSERT_EQ(first.ask("init driver"), "init 0");
    ASSERT_TRUE(start(second, scale));
    // Sent without waiting for the answer, which can come only after the lock is free; the test
    // must first go on to end the first job.
    ASSERT_TRUE(second.send("init driver"));
    // 0.3 real seconds are 6 job seconds at this scale, well inside the wait.
    usleep(300000);  // second is in its 35-second wait
    ASSERT_TRUE(first.send("finish 0"));
    EXPECT_EQ(first.wait_exit(10), 0);
    std::string line;
    ASSERT_TRUE(second.read_line(line, 10));
    EXPECT_EQ(line, "init 0");
    EXPECT_TRUE(has("velor_lockfile"));
    EXPECT_FALSE(has("velor_temporary_exit"));
}

TEST_F(Lifecycle, ReturningFromMainWithoutFinishing) {
    // The segment must exist before the job initialises, or the job would fall back to standalone
    // mode and have no channels to use.
    ASSERT_TRUE(slot.map_segment());
    slot.write_init_data("<shm_key>-1</shm_key>\n");
    jobproc::Child job;
    ASSERT_TRUE(start(job, 10));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    ASSERT_EQ(job.ask("trickle v busy"), "trickle 0");
    ASSERT_EQ(job.ask("upload f"), "upload 0");
    // The client keeps announcing statuses while the job ends.
    jobproc::write_file(slot.path("velor_ufs_f"), "<status>0</status>\n");
    for (int i = 0; i < 20; i++) {
        send_msg(&slot.shm->trickle_down, "<upload_file_status/>");
        usleep(2000);
    }
    close(job.in_fd);  // end of input: the program returns from main
    // Descriptor numbers are reused, so the closed one must not stay in the job object.
    job.in_fd = -1;
    EXPECT_EQ(job.wait_exit(10), 0);
}

TEST_F(Lifecycle, SystemVSegment) {
    key_t key = 0;
    int id = -1;
    for (int i = 0; i < 100 && id < 0; i++) {
        // Each pid, taken modulo 0x10000, has a block of 0x100 keys, and i stays below 100, so
        // blocks do not overlap. Pid 0x1234 with i = 2 gives 0x4b223402. The largest key still
        // fits a positive int.
        key = 0x4b100000 + (getpid() % 0x10000) * 0x100 + i;
        // IPC_EXCL makes the call fail on a key already in use, so the loop moves to the next one
        // instead of sharing a foreign segment.
        id = shmget(key, sizeof(SHARED_MEM), IPC_CREAT | IPC_EXCL | 0600);
    }
    ASSERT_GE(id, 0);
    SHARED_MEM* shm = static_cast<SHARED_MEM*>(shmat(id, nullptr, 0));
    // shmat reports failure as (void*)-1, not as null.
    ASSERT_NE((void*)shm, (void*)-1);
    memset(shm, 0, sizeof(*shm));
    slot.write_init_data("<shm_key>" + std::to_string(key) + "</shm_key>\n");
    jobproc::Child job;
    ASSERT_TRUE(start(job));
    ASSERT_EQ(job.ask("init driver"), "init 0");
    EXPECT_EQ(job.ask("standalone"), "standalone 0");
    EXPECT_EQ(job.ask("report 1 1 0.5 0 0 0"), "report 0");
    char buf[MSG_TEXT_SIZE];
    // Read without waiting: the reply "report 0" came after the message was put in the channel.
    EXPECT_TRUE(get_msg(&shm->app_status, buf));
    EXPECT_NE(strstr(buf, "<fraction_done>5.000000e-01</fraction_done>"), nullptr);
    ASSERT_TRUE(job.send("exit 0"));
    EXPECT_EQ(job.wait_exit(10), 0);
    shmdt(shm);
    // A System V segment outlives the processes that used it, so it has to be removed explicitly,
    // here after the job has gone.
    shmctl(id, IPC_RMID, nullptr);
}
