// Helpers for tests that drive the VirtualBox simulator: a slot with a VM
// object set up for it, the simulator's call record, fault rules, and the
// command lines the runner traced.
#ifndef KELVANE_TESTS_HYPERVISOR_HV_SIM_H
#define KELVANE_TESTS_HYPERVISOR_HV_SIM_H

#include <string>
#include <vector>

#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace hvtest {

// One VBoxManage call as the simulator received it (argv without the program name).
using Call = std::vector<std::string>;

// Command lines of vbox_replay.txt in the current directory, in order.
std::vector<std::string> replay_lines();
// vbox_replay.txt as the argument vectors the shell hands the tool (the
// program name dropped): double quotes group, and a backslash before ", \, $
// or ` inside them stands for that character; an unquoted line feed ends a command.
std::vector<Call> replay_calls();
// Appends one fault rule line to <vbox_home>/sim-faults.conf.
void add_sim_fault(const std::string& vbox_home, const std::string& rule);
// Runs the simulator directly with a shell argument text (not traced, but
// recorded by the simulator); returns its combined output.
std::string sim(const std::string& args);
// The machine's state as the simulator reports it ("" when unknown).
std::string sim_state(const std::string& vm);
// Index of the first line at or after from that equals line, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& line, size_t from = 0);
// True when every line of expected appears in lines in that order.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
// True when every call of expected appears in calls in that order (others may come between).
bool in_order(const std::vector<Call>& calls, const std::vector<Call>& expected);

// A slot running against the simulator, with a VM object named "velor_test"
// whose disk image "vm_image.vdi" holds guest_script (an idling guest when
// empty). The init data has slot 3, a client 7.2.17 and a processor with vmx.
class SimSlot {
  public:
    explicit SimSlot(const std::string& guest_script = "");
    SimSlot(const SimSlot&) = delete;
    SimSlot& operator=(const SimSlot&) = delete;
    // VMs still running are powered off by the slot's own clean-up.

    // Calls initialize() on the VM (version and Guest Additions from the simulator).
    void initialize();
    // Forgets the calls and traces made so far.
    void reset_records();
    std::vector<Call> calls() const { return simulator_calls(slot.vbox_home()); }
    void fault(const std::string& rule) { add_sim_fault(slot.vbox_home(), rule); }
    const std::string& dir() const { return slot.slot(); }
    // Writes an image file in the slot.
    void write_image(const std::string& name, const std::string& text);

    TempSlot slot;
    vboxmanage::VBOX_VM vm;
};

// Sets the runtime's init data to the test defaults (slot 3, client 7.2.17,
// features "fpu vmx sse2").
void reset_init_data();

}  // namespace hvtest

#endif
