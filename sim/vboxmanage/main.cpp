// Entry point of the VirtualBox simulator: the VBoxManage command line, or (started by startvm)
// the VM process of one machine.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd.h"

namespace vsim {

// syntax_error cuts this at the first 'r' to print the bare version, so the revision must stay
// attached in this form.
const char* const kVersion = "7.1.4r165100";
const char* const kGuestScriptMarker = "#kelvane-guest-script";

namespace {

// Turns the rule's fail= word into the matching error text on standard error and returns the exit
// status. Words with a fixed layout are tested first; whatever is left is taken as a result code.
int fail_as(const CommandFault& f, const Args& args) {
    std::string code = f.fail;
    // The first operand is quoted as the machine name, and is empty when the command has none.
    std::string target = args.size() > 1 ? args[1] : "";
    if (code == "lock") {
        return api_error(
            f.text.empty()
                ? "The machine '" + target + "' is already locked for a session (or being unlocked)"
                : f.text,
            kInvalidObjState, "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)",
            652, "VBoxManageMisc.cpp");
    }
    if (code == "noservice") {
        error_lines(
            "Failed to create the VirtualBox object!\n"
            "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info "
            "not available)\n"
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        return 1;
    }
    // A Linux host's service: not reachable at all, or gone during the call (stopped or killed).
    if (code == "svcdown") {
        error_lines(
            "Failed to create the VirtualBox object!\n"
            "Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error (extended info not "
            "available)\n"
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        return 1;
    }
    if (code == "svcstopped" || code == "svckilled") {
        error_lines(code == "svcstopped" ? "Code NS_ERROR_CALL_FAILED (0x800706BE) - Call to "
                                           "remote object failed (extended info not available)"
                                         : "Code NS_ERROR_ABORT (0x80004004) - Operation aborted "
                                           "(extended info not available)");
        error_lines(
            "Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())\" at line 3248 "
            "of file "
            "VBoxManageInfo.cpp");
        return 1;
    }
    if (code == "rpc") {
        error_lines(f.text.empty() ? "The RPC server is unavailable (RPC_S_SERVER_UNAVAILABLE)"
                                   : f.text);
        return 1;
    }
    long long v = 0;
    // A code that does not parse as it stands is tried again with "0x" in front. A word that fails
    // both ways becomes 0x80004005, the general failure.
    if (!parse_long(code, v)) {
        if (!parse_long("0x" + code, v)) v = 0x80004005LL;
    }
    char hex[16];
    // The mask keeps the low 32 bits, so -1 prints as 0xffffffff. Ten characters and the
    // terminator fit the buffer.
    snprintf(hex, sizeof hex, "0x%08llx", v & 0xffffffffLL);
    error_lines((f.text.empty() ? std::string("Simulated failure") : f.text) + "\nDetails: code " +
                (v == 0x80004005LL ? "NS_ERROR_FAILURE" : "VBOX_E_SIMULATED") + " (" + hex +
                "), component SimulatorWrap, interface ISimulator, callee nsISupports");
    return 1;
}

// Returns 0 when the process is gone or its stat line cannot be read; kill_caller relies on that
// to do nothing.
long parent_of(long pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The command name stands in parentheses and may itself contain blanks or ')', so the last ')'
    // is the one that closes it.
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    // For "812 (sh) S 640", p is 7 and p + 4 is 11, where 640 begins; atol stops at the blank
    // behind it.
    return atol(stat.c_str() + p + 4);  // ") S PPID"
}

}  // namespace

// Set by a kill-caller rule: main kills the caller once the command's output is out.
bool kill_caller_after = false;
// Set by hang-after= and signal-after=: what main does once the command has run.
double hang_after = 0;
int signal_after = 0;

// The program that ran us: our parent, or the parent of the shell it ran us through.
void kill_caller() {
    long caller = getppid();
    std::string comm;
    read_file("/proc/" + std::to_string(caller) + "/comm", comm);
    // The kernel ends comm with a newline, which would defeat the comparisons below.
    comm = trim(comm);
    if (comm == "sh" || comm == "dash" || comm == "bash") {
        long shell = caller;
        // Looked up before the shell is killed, while its /proc entry still names its parent.
        caller = parent_of(shell);
        kill(static_cast<pid_t>(shell), SIGKILL);
    }
    // Process 1 is init, and kill() with 0 would signal our own process group, so both are left
    // out.
    if (caller > 1) kill(static_cast<pid_t>(caller), SIGKILL);
}

// A mark= rule: one line with the call's arguments, appended to a file in the home as the call
// begins, so a test can wait for the call instead of guessing when it comes.
void mark_call(const std::string& home, const std::string& name, const Args& args) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return;
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    if (FILE* f = fopen((home + "/" + name).c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

// The start-up script a distribution installs in front of the tool checks for
// the kernel driver's device first and, without it, warns on standard output
// before every command.
static void wrapper_warning(const std::string& home) {
    if (fault_setting(home, "wrapper") != "no-device") return;
    struct utsname u;
    uname(&u);
    // "uname -r | cut -d- -f3"
    std::string field, release = u.release;
    size_t a = release.find('-');
    size_t b = a == std::string::npos ? a : release.find('-', a + 1);
    // For "6.1.0-18-amd64", a is 5 and b is 8, and the field is "amd64": with no third dash the
    // length is huge and substr takes the rest. A release with fewer than two dashes leaves the
    // field empty.
    if (b != std::string::npos) field = release.substr(b + 1, release.find('-', b + 1) - b - 1);
    printf(
        "WARNING: The character device /dev/vboxdrv does not exist.\n"
        "\t Please install the virtualbox-dkms package and the appropriate\n"
        "\t headers, most likely linux-headers-%s.\n"
        "\n"
        "\t You will not be able to start VMs until this problem is fixed.\n",
        field.c_str());
    // Written out now so that it appears before a simulated hang and before anything on standard
    // error.
    fflush(stdout);
}

int run_command(const std::string& home, Args args) {
    wrapper_warning(home);
    inaccessible_by_name = fault_setting(home, "inaccessible") == "by-name";
    // Global options come before the command.
    size_t i = 0;
    while (i < args.size()) {
        const std::string& g = args[i];
        if (g == "-q" || g == "--nologo" || g == "-nologo" || g == "-d" ||
            g == "--detailed-progress") {
            i++;
            continue;
        }
        break;
    }
    args.erase(args.begin(), args.begin() + static_cast<long>(i));
    CommandFault f = take_command_fault(home, args);
    kill_caller_after = f.hit && f.kill_caller;
    if (f.hit) {
        hang_after = f.hang_after;
        signal_after = f.signal_after;
    }
    if (f.hit) {
        if (!f.mark.empty()) mark_call(home, f.mark, args);
        if (f.hang > 0) sleep_for(f.hang);
        if (f.signal > 0) {
            if (!f.text.empty()) error_lines(f.text);
            fflush(stdout);
            fflush(stderr);
            signal(f.signal, SIG_DFL);
            raise(f.signal);
            return 128 + f.signal;
        }
        if (f.silent) return f.exit_status;
        if (!f.fail.empty()) return fail_as(f, args);
    }
    if (args.empty()) {
        printf("Oracle VirtualBox Command Line Management Interface Version %s\n", kVersion);
        return 0;
    }
    const std::string cmd = args[0];
    Args rest(args.begin() + 1, args.end());
    if (cmd == "--version" || cmd == "-V" || cmd == "-v" || cmd == "-version")
        return cmd_version(home);
    if (cmd == "list") return cmd_list(home, rest);
    if (cmd == "showvminfo") return cmd_showvminfo(home, rest);
    if (cmd == "createvm") return cmd_createvm(home, rest);
    if (cmd == "modifyvm") return cmd_modifyvm(home, rest);
    if (cmd == "storagectl") return cmd_storagectl(home, rest);
    if (cmd == "storageattach") return cmd_storageattach(home, rest);
    if (cmd == "sharedfolder") return cmd_sharedfolder(home, rest);
    if (cmd == "bandwidthctl") return cmd_bandwidthctl(home, rest);
    if (cmd == "registervm") return cmd_registervm(home, rest);
    if (cmd == "unregistervm") return cmd_unregistervm(home, rest);
    if (cmd == "closemedium") return cmd_closemedium(home, rest);
    if (cmd == "showhdinfo" || cmd == "showmediuminfo") return cmd_showmediuminfo(home, rest);
    if (cmd == "startvm") return cmd_startvm(home, rest);
    if (cmd == "controlvm") return cmd_controlvm(home, rest);
    if (cmd == "snapshot") return cmd_snapshot(home, rest);
    if (cmd == "debugvm") return cmd_debugvm(home, rest);
    return syntax_error("Invalid command '" + cmd + "'",
                        "Oracle VirtualBox command-line interface:");
}

}  // namespace vsim

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--sim-vm-process") == 0)
        return vsim::vm_process_main(argv[2], argv[3], argv[4]);
    std::string home = vsim::user_home();
    if (home.empty() || !vsim::make_dirs(home)) {
        vsim::error_lines("Failed to initialize COM because the global settings directory '" +
                          home + "' is not accessible!");
        return 1;
    }
    vsim::Args args(argv + 1, argv + argc);
    vsim::log_call(home, args);
    int rc = vsim::run_command(home, args);
    fflush(stdout);
    fflush(stderr);
    if (vsim::kill_caller_after) vsim::kill_caller();
    // The command did its work; the call itself then hangs or dies, as a tool killed midway.
    if (vsim::hang_after > 0) vsim::sleep_for(vsim::hang_after);
    if (vsim::signal_after > 0) {
        signal(vsim::signal_after, SIG_DFL);
        raise(vsim::signal_after);
    }
    return rc;
}
