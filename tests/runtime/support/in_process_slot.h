// The test process itself as the job: a scratch slot as current directory and
// a segment in the test's memory attached as the client's, so the runtime's
// timer-thread work can be called directly and its messages read back.
#ifndef KELVANE_TESTS_RUNTIME_IN_PROCESS_SLOT_H
#define KELVANE_TESTS_RUNTIME_IN_PROCESS_SLOT_H

#include <gtest/gtest.h>

#include <string>

#include "runtime/shmem.h"

class InProcessSlot : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The waiting message of ch, taken as the client would; "" when empty.
    static std::string take(MSG_CHANNEL& ch);

    std::string dir;
    char old_cwd[4096];
    SHARED_MEM shm;
    APP_CLIENT_SHM holder;
};

#endif
