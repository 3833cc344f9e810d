// Helpers of the driver tests: a throw-away directory the test runs in, a VM
// object that records instead of running VBoxManage where a test needs it,
// and small file helpers.
#ifndef KELVANE_TESTS_DRIVER_DRIVER_FIXTURE_H
#define KELVANE_TESTS_DRIVER_DRIVER_FIXTURE_H

#include <string>
#include <vector>

#include "driver/support/fake_vm.h"
#include "support/files.h"

namespace drvtest {

// Creates a fresh directory, makes it the current directory and removes it
// (restoring the old working directory) when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_, old_cwd_;
};

// A fake VM for the pure pieces: the throttles and the floppy writes are kept as values, and
// get_vm_log returns a chosen text; every other operation must be set up as on FakeVM.
class RecordingVM : public FakeVM {
  public:
    std::string log_text;  // what get_vm_log reads
    int get_vm_log_calls = 0;
    std::vector<int> cpu_usage_calls;
    std::vector<int> network_usage_calls;
    std::vector<std::string> floppy_writes;

    int get_vm_log(std::string& log, bool, unsigned int) override {
        get_vm_log_calls++;
        log = log_text;
        return 0;
    }
    int set_cpu_usage(int percentage) override {
        cpu_usage_calls.push_back(percentage);
        return 0;
    }
    int set_network_usage(int kilobytes) override {
        network_usage_calls.push_back(kilobytes);
        return 0;
    }
    int write_floppy(const std::string& data) override {
        floppy_writes.push_back(data);
        return 0;
    }
};

using testsupport::read_text;
using testsupport::remove_tree;
using testsupport::write_text;

}  // namespace drvtest

#endif
