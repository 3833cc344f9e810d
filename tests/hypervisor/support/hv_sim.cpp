/*
 * Backs tests that run a VM object against a simulated VBoxManage and then ask which commands were
 * run. SimSlot's constructor prepares the slot, the init data, a disk image holding the guest
 * script and the VM's fields, and the tests then drive vm. Two records result: vbox_replay.txt in
 * the current directory, read by replay_lines() and replay_calls(), and the simulator's own call
 * log under vbox_home. in_order() compares either lines or parsed calls with an expected sequence.
 * The relative file names work because TempSlot makes the slot the current directory.
 */
#include "hypervisor/support/hv_sim.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "runtime/app_init_data.h"

namespace hvtest {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace

std::vector<std::string> replay_lines() {
    return lines_of(read_text("vbox_replay.txt"));
}

std::vector<Call> replay_calls() {
    std::vector<Call> calls;
    std::string text = read_text("vbox_replay.txt");
    Call call;
    std::string word;
    // in_word is kept apart from word so that a quoted empty argument ("") still counts as an
    // argument, while a run of spaces adds none.
    bool in_word = false, quoted = false;
    auto end_word = [&] {
        if (in_word) call.push_back(word);
        word.clear();
        in_word = false;
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\0' &&
                       strchr("\"\\$`", text[i + 1])) {
                // Taking text[++i] consumes the escaped character here, so an escaped quote does
                // not end the quoted part. The test for '\0' above is needed because strchr also
                // matches the terminator of its list.
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = in_word = true;
        } else if (c == ' ' || c == '\n') {
            end_word();
            if (c == '\n') {
                // begin() + 1 drops the program name, and the check for an empty call keeps that
                // valid on blank lines. A last line without a line feed is not stored.
                if (!call.empty()) calls.push_back(Call(call.begin() + 1, call.end()));
                call.clear();
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    return calls;
}

void add_sim_fault(const std::string& vbox_home, const std::string& rule) {
    std::string path = vbox_home + "/sim-faults.conf";
    write_text(path, read_text(path) + rule + "\n");
}

std::string sim(const std::string& args) {
    // The text passes through a shell, so the caller quotes names itself, as sim_state() does.
    std::string command = "VBoxManage -q " + args + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string sim_state(const std::string& vm) {
    std::string out = sim("showvminfo '" + vm + "' --machinereadable");
    size_t p = out.find("VMState=\"");
    if (p == std::string::npos) return "";
    // 9 is the length of VMState=" including the quote, so p lands on the first character of the
    // value.
    p += 9;
    return out.substr(p, out.find('"', p) - p);
}

int find_line(const std::vector<std::string>& lines, const std::string& line, size_t from) {
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
}

bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    size_t from = 0;
    for (const std::string& e : expected) {
        int at = find_line(lines, e, from);
        if (at < 0) return false;
        // Searching on from the next line makes repeats count: expected {a, a} matches {a, b, a}
        // at 0 and 2, but fails on {a, b}.
        from = static_cast<size_t>(at) + 1;
    }
    return true;
}

bool in_order(const std::vector<Call>& calls, const std::vector<Call>& expected) {
    size_t at = 0;
    for (const Call& e : expected) {
        while (at < calls.size() && calls[at] != e) at++;
        if (at == calls.size()) return false;
        at++;
    }
    return true;
}

void reset_init_data() {
    velor_aid.clear();
    velor_aid.slot = 3;
    velor_aid.major_version = 7;
    velor_aid.minor_version = 2;
    velor_aid.release = 17;
    strcpy(velor_aid.host_info.p_features, "fpu vmx sse2");
}

SimSlot::SimSlot(const std::string& guest_script) {
    slot.use_simulator();
    reset_init_data();
    write_image("vm_image.vdi",
                guest_script.empty() ? "#kelvane-guest-script\nidle\n" : guest_script);
    vm.vm_master_name = "velor_test";
    vm.vm_master_description = "result_0";
    vm.vm_name = vm.vm_master_name;
    vm.image_filename = "vm_image.vdi";
    vm.floppy_image_filename = "vm_floppy.img";
    vm.iso_image_filename = "vm_isocontext.iso";
    vm.cache_disk_filename = "vm_cache.vdi";
    vm.vm_cpu_count = "2";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 256;
}

void SimSlot::initialize() {
    vm.initialize();
}

void SimSlot::reset_records() {
    // A missing file only makes unlink fail, which is ignored, so this also works before the first
    // call.
    unlink((slot.vbox_home() + "/sim-calls.log").c_str());
    unlink("vbox_replay.txt");
    unlink("vbox_trace.txt");
}

void SimSlot::write_image(const std::string& name, const std::string& text) {
    write_text(slot.slot() + "/" + name, text);
}

}  // namespace hvtest
