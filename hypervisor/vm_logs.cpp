// VirtualBox's logs: copies and tails, dumps into the job's log, the guest's
// own log lines, the failure signatures, and the floppy channel accessors.
#include <cstdio>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/floppy_io.h"
#include "foundation/util.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vbox_base.h"

namespace {

// Reads path into log; with tail_only only its last buffer_size bytes, starting
// at a whole line when the tail may have cut one.
void read_log_copy(const std::string& path, std::string& log, bool tail_only,
                   unsigned int buffer_size) {
    read_file_string(path.c_str(), log, tail_only ? buffer_size : 0, tail_only);
    if (tail_only && static_cast<long long>(log.size()) >= static_cast<long long>(buffer_size) - 115) {
        size_t eol = log.find('\n');
        if (eol != std::string::npos) log.erase(0, eol + 1);
    }
}

// Refreshes the copy in the slot directory from the live log, then reads the copy.
void read_copied_log(const std::string& source, const std::string& copy, std::string& log,
                     bool tail_only, unsigned int buffer_size) {
    if (file_exists(source.c_str())) copy_file(source.c_str(), copy.c_str());
    if (file_exists(copy.c_str())) read_log_copy(copy, log, tail_only, buffer_size);
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (text.find(n) != std::string::npos) return true;
    }
    return false;
}

bool later_than(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

}  // namespace

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    read_copied_log(virtualbox_home_directory + "/VBoxSVC.log", slot + "/VBoxSVC.log", log,
                    tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    read_copied_log(slot + "/" + vm_master_name + "/Logs/VBox.log", slot + "/VBox.log", log,
                    tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/vbox_trace.txt";
    if (!file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log_copy(path, log, tail_only, buffer_size);
    return 0;
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_log_text, trace_log;
    int32_t exit_code = 0;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_log_text, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_vm_exit_code(exit_code);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace Log:\n\n%s",
                system_log.c_str(), vm_log_text.c_str(), trace_log.c_str());
    }
    if (exit_code) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", exit_code,
                static_cast<unsigned int>(exit_code));
    }
    fflush(stderr);
}

void VBOX_BASE::dump_guest_log_entries() {
    std::string log;
    get_vm_log(log, true, 16384);

    size_t start = 0;
    size_t eol;
    while ((eol = log.find('\n', start)) != std::string::npos) {
        std::string line = log.substr(start, eol - start);
        start = eol + 1;

        size_t pos = line.find("Guest Log:");
        if (pos == std::string::npos) continue;
        VBOX_TIMESTAMP ts;
        // A line without a readable stamp cannot be ordered; it is skipped.
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &ts.hours, &ts.minutes, &ts.seconds,
                   &ts.fraction) != 4) {
            continue;
        }
        if (!later_than(ts, vm_log_timestamp)) continue;
        vm_log_timestamp = ts;
        log_msg("%s", line.c_str() + pos);
    }
}

bool VBOX_BASE::log_shows_vm_extensions_disabled() {
    return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool VBOX_BASE::log_shows_vm_extensions_in_use() {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_vm_extensions_unsupported() {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_power_up_failure() {
    return contains_any(vm_log, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    data = floppy->receive();
    return 0;
}

int VBOX_BASE::write_floppy(const std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    floppy->send(data);
    return 0;
}
