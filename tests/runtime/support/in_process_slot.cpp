/*
 * Turns the test process into a job by pointing the runtime's global segment pointer at a member;
 * TearDown clears that pointer and leaves the scratch directory before deleting it.
 */
#include "runtime/support/in_process_slot.h"

#include <unistd.h>

#include <cstring>

#include "runtime/api.h"
#include "runtime/runtime_state.h"
#include "runtime/support/job_process.h"

void InProcessSlot::SetUp() {
    dir = jobproc::make_temp_dir();
    ASSERT_TRUE(getcwd(old_cwd, sizeof(old_cwd)));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Zero flag bytes make each channel start out empty.
    memset(&shm, 0, sizeof(shm));
    holder.shm = &shm;
    app_client_shm = &holder;
    velor_rt.standalone = false;
}

void InProcessSlot::TearDown() {
    app_client_shm = nullptr;
    velor_rt.standalone = false;
    ASSERT_EQ(chdir(old_cwd), 0);
    jobproc::remove_tree(dir);
}

std::string InProcessSlot::take(MSG_CHANNEL& ch) {
    char buf[MSG_TEXT_SIZE];
    if (!get_msg(&ch, buf)) return "";
    return buf;
}
