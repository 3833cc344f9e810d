// CPU and network limits, network access and network byte counters.
#include <cstdlib>
#include <string>

#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"

namespace vboxmanage {

namespace {

// Sum of every counter value written as c="<number>" in a statistics dump.
double sum_counters(const std::string& output) {
    double total = 0;
    size_t pos = 0;
    while ((pos = output.find("c=\"", pos)) != std::string::npos) {
        pos += 3;
        size_t end = output.find('"', pos);
        std::string value =
            output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        total += atof(value.c_str());
    }
    return total;
}

// Sums the statistics counters matching pattern into bytes; on failure bytes
// is left as it was and the runner's result returned.
int read_counters(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
    std::string command =
        "debugvm " + quoted(vm.vm_name) + " statistics --pattern \"" + pattern + "\" ";
    std::string output;
    int retval = vm.vbm_popen(command, output, item, VBM_CONFIGURE);
    if (retval) return retval;
    bytes = sum_counters(output);
    return 0;
}

}  // namespace

int VBOX_VM::set_cpu_usage(int percentage) {
    log_msg("Setting CPU throttle for VM. (%d%%)", percentage);
    std::string command =
        "controlvm " + quoted(vm_name) + " cpuexecutioncap " + std::to_string(percentage) + " ";
    std::string output;
    return vbm_popen(command, output, "CPU throttle", VBM_CONFIGURE);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes == 0) {
        log_msg("Setting network throttle for VM. (1024GB)");
    } else {
        log_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    }

    std::string command;
    const char* item;
    if (!is_virtualbox_version_newer(4, 2, 0)) {
        command = "modifyvm " + quoted(vm_name) + " --nicspeed1 " + std::to_string(kilobytes) + " ";
        item = "network throttle";
    } else if (kilobytes) {
        command = "bandwidthctl " + quoted(vm_name) + " set " + quoted(vm_name + "_net") +
                  " --limit " + std::to_string(kilobytes) + "K ";
        item = "network throttle (set)";
    } else {
        command = "bandwidthctl " + quoted(vm_name) + " set " + quoted(vm_name + "_net") +
                  " --limit 1024G ";
        item = "network throttle (set default value)";
    }
    std::string output;
    return vbm_popen(command, output, item, VBM_CONFIGURE);
}

int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    log_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");

    // A running VM holds the session lock, so modifyvm would be refused; the
    // link state of a running VM is changed through its console instead.
    std::string command;
    if (online) {
        command = "controlvm " + quoted(vm_name) +
                  (enabled ? " setlinkstate1 on " : " setlinkstate1 off ");
    } else {
        command = "modifyvm " + quoted(vm_name) +
                  (enabled ? " --cableconnected1 on " : " --cableconnected1 off ");
    }
    std::string output;
    const char* item = enabled ? "enable network" : "disable network";
    return vbm_popen(command, output, item, VBM_CONFIGURE);
}

int VBOX_VM::get_vm_network_bytes_sent(double& sent) {
    return read_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", sent);
}

int VBOX_VM::get_vm_network_bytes_received(double& received) {
    return read_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", received);
}

}  // namespace vboxmanage
