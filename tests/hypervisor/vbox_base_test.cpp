// The VM object's class tree, its virtual slots in their fixed order, and the
// state of a fresh object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace {

// These five checks are settled at compile time, so a change to the class tree that breaks one
// stops the build before a test can run.
static_assert(std::is_base_of<VBOX_JOB, VBOX_BASE>::value, "every job option is a member");
// A virtual function in this base would take table entries ahead of those VBOX_BASE adds and shift
// the slot numbers checked below.
static_assert(!std::is_polymorphic<VBOX_JOB>::value, "the job record has no virtual functions");
static_assert(std::is_abstract<VBOX_BASE>::value && std::is_abstract<::VBOX_VM>::value,
              "only vboxmanage::VBOX_VM can be made");
static_assert(!std::is_abstract<vboxmanage::VBOX_VM>::value, "every operation is implemented");
// Overriding a virtual function changes only the table, not the object, so a difference in size
// would point to added data.
static_assert(sizeof(vboxmanage::VBOX_VM) == sizeof(VBOX_BASE), "the implementation adds no data");

// Slot of a virtual member function in the vtable. In the Itanium C++ ABI a
// pointer to a virtual member holds 1 + the slot's byte offset; the two
// destructor entries take slots 0 and 1.
template <typename F>
long slot_of(F f) {
    // The pointer is two words, the function part and a this adjustment; only the first is read
    // below.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member pointer");
    uintptr_t ptr;
    // A member pointer cannot be cast to an integer, so its first word is copied out bytewise.
    memcpy(&ptr, &f, sizeof(ptr));
    // An even value is taken as the plain address of a non-virtual function; -1 can never match,
    // since expected slots start at 2.
    if (!(ptr & 1)) return -1;
    // With 8-byte pointers, a stored 17 means byte offset 16, which is slot 2, the first after the
    // destructors.
    return static_cast<long>((ptr - 1) / sizeof(void*));
}

// Name and pointer come from the same token, so a failure message names the right operation. An
// overloaded op would not compile, because F could not be deduced.
#define SLOT(op) \
    { #op, slot_of(&VBOX_BASE::op) }

// The order of the array is the expectation itself: an entry's position plus 2 must equal its
// slot, so a new operation belongs here at the position it has in the table. No operation is
// called.
TEST(VmObjectTest, OperationsKeepTheirSlots) {
    struct Slot {
        const char* name;
        long slot;
    } slots[] = {
        SLOT(initialize),
        SLOT(create_vm),
        SLOT(register_vm),
        SLOT(deregister_vm),
        SLOT(deregister_stale_vm),
        SLOT(poll),
        SLOT(start),
        SLOT(stop),
        SLOT(poweroff),
        SLOT(pause),
        SLOT(resume),
        SLOT(create_snapshot),
        SLOT(cleanup_snapshots),
        SLOT(restore_snapshot),
        SLOT(run),
        SLOT(cleanup),
        SLOT(dump_hypervisor_logs),
        SLOT(report_hypervisor_status),
        SLOT(dump_guest_log_entries),
        SLOT(is_registered),
        SLOT(is_system_ready),
        SLOT(is_vm_configuration_available),
        SLOT(is_disk_image_registered),
        SLOT(is_extpack_installed),
        SLOT(log_shows_vm_extensions_disabled),
        SLOT(log_shows_vm_extensions_in_use),
        SLOT(log_shows_vm_extensions_unsupported),
        SLOT(log_shows_power_up_failure),
        SLOT(log_shows_host_out_of_memory),
        SLOT(log_shows_guest_out_of_memory),
        SLOT(is_virtualbox_version_newer),
        SLOT(get_guest_additions),
        SLOT(get_slot_directory),
        SLOT(get_default_network_interface),
        SLOT(get_vm_network_bytes_sent),
        SLOT(get_vm_network_bytes_received),
        SLOT(get_vm_process_id),
        SLOT(get_vm_exit_code),
        SLOT(get_vm_cpu_time),
        SLOT(get_system_log),
        SLOT(get_vm_log),
        SLOT(get_trace_log),
        SLOT(set_network_access),
        SLOT(set_cpu_usage),
        SLOT(set_network_usage),
        SLOT(read_floppy),
        SLOT(write_floppy),
        SLOT(lower_vm_process_priority),
        SLOT(reset_vm_process_priority),
        SLOT(launch_vm_service),
        SLOT(launch_vm_process),
        SLOT(has_snapshot),
        SLOT(discard_snapshot),
        SLOT(state_may_have_changed),
        SLOT(failure_kind),
        SLOT(list_guest_types),
        SLOT(failed_command_summary),
        SLOT(start_shows_driver_not_installed),
    };
    ASSERT_EQ(58u, sizeof(slots) / sizeof(slots[0])) << "60 slots with the two destructors";
    for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); i++) {
        // The first entry, initialize, must be in slot 2 and the last, index 57, in slot 59.
        EXPECT_EQ(static_cast<long>(i) + 2, slots[i].slot) << slots[i].name;
    }
}

TEST(VmObjectTest, FreshObjectHasTheDefaultsAndItsDestructionRunsNothing) {
    hvtest::TempSlot slot;
    // A tool that would leave a trace if anything ran it.
    slot.use_tool("/bin/false");
    {
        // The inner block destroys the VM object before the trace files are looked for, while the
        // slot directory still exists.
        vboxmanage::VBOX_VM vm;
        VBOX_BASE& base = vm;
        EXPECT_TRUE(base.headless);
        for (bool b : {base.suspended, base.network_suspended, base.online, base.saving,
                       base.restoring, base.crashed, base.register_only}) {
            EXPECT_FALSE(b);
        }
        // Zero stands for a process that is not known yet, so a fresh object must not hold another
        // id.
        EXPECT_EQ(0, base.vm_pid);
        EXPECT_EQ(0, base.rd_host_port);
        EXPECT_EQ(nullptr, base.floppy);
        EXPECT_EQ(0.0, base.current_cpu_time);
        EXPECT_EQ(0, base.vm_log_timestamp.hours);
        EXPECT_EQ(0, base.vm_log_timestamp.fraction);
        EXPECT_EQ("", base.vm_name);
        EXPECT_EQ("ide", base.vm_disk_controller_type);
        EXPECT_EQ(600, base.minimum_checkpoint_interval);
    }
    // A nonzero result means the file is missing. The relative names resolve inside the slot,
    // which TempSlot made the current directory.
    EXPECT_NE(0, access("vbox_trace.txt", F_OK));
    EXPECT_NE(0, access("vbox_replay.txt", F_OK));
}

}  // namespace
