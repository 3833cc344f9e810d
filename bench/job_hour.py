#!/usr/bin/env python3
"""What one hour of a running job costs, and how soon kelvane notices what happens to its VM.

Runs kelvane as the client simulator's job on the VirtualBox simulator (bench/README.md):

  cost:     an idle and a busy guest (guest log lines and CPU all the time), with the job's
            state_query_interval absent and at 10: tool runs per job-hour by command, kelvane's
            own CPU per job-hour, and the host CPU per job-hour that the real tool would cost
            (--showvminfo-ms per state query, --other-ms per other run).
  reaction: a pause, a savestate and a power-off from outside, and a killed VM process, with the
            option absent and at 10: job seconds from the outside act to kelvane's answer (its
            resume, its temporary exit, the pass that sees the VM off), in passes of one second.

  bench/job_hour.py [--build build] [--scale 60] [--hours 1] [--only cost|reaction]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

JOB = ("<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
       "<enable_shared_directory/>\n<completion_trigger_file>job_done</completion_trigger_file>\n"
       "{extra}</vbox_job>\n")
GUESTS = {
    "idle": "log up\nidle\n",
    # A line in the VM log every second and the CPU busy half the time.
    "busy": "label top\nlog working\ncpu 0.5\nsleep 0.5\ngoto top\n",
}


class Job:
    def __init__(self, args, guest, interval):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="kelvane-hour-")
        self.slot = os.path.join(self.root, "slot")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.slot)
        os.makedirs(self.home)
        extra = f"<state_query_interval>{interval}</state_query_interval>\n" if interval else ""
        with open(os.path.join(self.slot, "vbox_job.xml"), "w") as f:
            f.write(JOB.format(extra=extra))
        with open(os.path.join(self.slot, "vm_image.vdi"), "w") as f:
            f.write("#kelvane-guest-script\n" + GUESTS[guest])
        self.env = dict(os.environ)
        self.env.update({
            "PATH": os.path.join(args.build, "sim/vboxmanage/bin") + ":" + os.environ["PATH"],
            "VBOX_USER_HOME": self.home, "HOME": self.root,
            "KELVANE_TIME_SCALE": str(args.scale)})
        self.env.pop("KELVANE_TIME_ORIGIN", None)
        client = os.path.join(args.build, "sim/client/velor-client-sim")
        kelvane = os.path.join(args.build, "driver/program/kelvane")
        self.client = subprocess.Popen(
            [client, "--slot", self.slot, "--result-name", "hour_" + guest,
             "--checkpoint-period", "600", "--format", "text", "--output",
             os.path.join(self.root, "summary.txt"), "--timeout", "1000000", "--", kelvane],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.kelvane = 0

    def log(self):
        try:
            with open(os.path.join(self.slot, "stderr.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def calls(self):
        try:
            with open(os.path.join(self.home, "sim-calls.log")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except (OSError, ValueError):
            return []

    def wait_log(self, text, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.log():
                return True
            time.sleep(0.002)
        return False

    def started(self):
        if not self.wait_log("Successfully started VM"):
            return False
        with open(f"/proc/{self.client.pid}/task/{self.client.pid}/children") as f:
            kids = f.read().split()
        self.kelvane = int(kids[0]) if kids else 0
        # The loop's first passes settle the start; the window begins a few passes on.
        time.sleep(5 / self.args.scale)
        return self.kelvane > 0

    def cpu_seconds(self):
        total = 0
        try:
            for t in os.listdir(f"/proc/{self.kelvane}/task"):
                with open(f"/proc/{self.kelvane}/task/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
        return total / 1e9

    def vm(self):
        return "velor_" + __import__("hashlib").md5(
            open(os.path.join(self.slot, "init_data.xml")).read().split(
                "<result_name>")[1].split("<")[0].encode()).hexdigest()[:16]

    def tool(self, *a):
        return subprocess.run(["VBoxManage", "-q", *a], env=self.env, capture_output=True,
                              text=True).stdout

    def end(self):
        if self.client.poll() is None:
            self.client.send_signal(signal.SIGTERM)
            try:
                self.client.wait(10)
            except subprocess.TimeoutExpired:
                self.client.kill()
                self.client.wait()
        for line in self.tool("list", "runningvms").splitlines():
            if '"' in line:
                self.tool("controlvm", line.split('"')[1], "poweroff")
        shutil.rmtree(self.root, ignore_errors=True)


def kind(call):
    words = [w for w in call if not w.startswith("-")]
    if not words:
        return "other"
    if words[0] in ("controlvm", "snapshot") and len(words) > 2:
        return words[0] + " " + words[2]
    return words[0]


def cost(args):
    rows = []
    for guest in ("idle", "busy"):
        for interval in (0, 10):
            job = Job(args, guest, interval)
            try:
                if not job.started():
                    print(f"{guest}/{interval}: the job did not start", file=sys.stderr)
                    return None
                before = len(job.calls())
                cpu0 = job.cpu_seconds()
                t0 = time.monotonic()
                time.sleep(args.hours * 3600 / args.scale)
                cpu1 = job.cpu_seconds()
                real = time.monotonic() - t0
                calls = job.calls()[before:]
                ok = job.client.poll() is None
            finally:
                job.end()
            if not ok:
                print(f"{guest}/{interval}: the job ended early", file=sys.stderr)
                return None
            hours = real * args.scale / 3600
            kinds = {}
            for c in calls:
                kinds[kind(c)] = kinds.get(kind(c), 0) + 1
            queries = kinds.get("showvminfo", 0)
            host = (queries * args.showvminfo_ms + (len(calls) - queries) * args.other_ms) / 1000
            rows.append((guest, "absent" if not interval else str(interval), len(calls) / hours,
                         queries / hours, (cpu1 - cpu0) / hours, host / hours, kinds))
    print("| guest | state_query_interval | tool runs / h | state queries / h | "
          "kelvane CPU s / h | real tool's host CPU s / h |")
    print("|---|---|---|---|---|---|")
    for g, i, runs, q, cpu, host, _ in rows:
        print(f"| {g} | {i} | {runs:.0f} | {q:.0f} | {cpu:.2f} | {host:.0f} |")
    print()
    for g, i, _, _, _, _, kinds in rows:
        print(f"{g}, {i}: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
    return rows


# Outside acts and what kelvane's answer to each looks like (n: calls, at: log size at the act).
ACTS = [
    ("pause", lambda j: j.tool("controlvm", j.vm(), "pause"),
     lambda j, n, at: any(kind(c) == "controlvm resume" for c in j.calls()[n:])),
    ("savestate", lambda j: j.tool("controlvm", j.vm(), "savestate"),
     lambda j, n, at: "VM was stopped outside of this job" in j.log()[at:]),
    # The pass that sees the VM off goes on to end the job.
    ("poweroff", lambda j: j.tool("controlvm", j.vm(), "poweroff"),
     lambda j, n, at: "VM state change detected." in j.log()[at:]),
    ("VM killed", lambda j: os.kill(vm_pid(j), signal.SIGKILL),
     lambda j, n, at: "VM state change detected." in j.log()[at:]),
]


def vm_pid(job):
    log = job.log()
    at = log.rfind("Successfully started VM. (PID = '")
    return int(log[at + 33:].split("'")[0])


def reaction(args):
    rows = []
    for name, act, answered in ACTS:
        row = [name]
        for interval in (0, 10):
            worst = 0
            for trial in range(args.trials):
                job = Job(args, "idle", interval)
                try:
                    if not job.started():
                        print(f"{name}/{interval}: the job did not start", file=sys.stderr)
                        return None
                    # Land the act at another point of the interval in each trial.
                    time.sleep((trial * 3.3 % 10) / args.scale)
                    n = len(job.calls())
                    at = len(job.log())
                    t0 = time.monotonic()
                    act(job)
                    end = t0 + 60
                    while time.monotonic() < end and not answered(job, n, at):
                        time.sleep(0.001)
                    took = (time.monotonic() - t0) * args.scale
                    if time.monotonic() >= end:
                        took = float("inf")
                finally:
                    job.end()
                worst = max(worst, took)
            row.append(worst)
        rows.append(row)
    print("| outside act | answered within, option absent (job s) | at 10 (job s) |")
    print("|---|---|---|")
    for name, off, on in rows:
        print(f"| {name} | {off:.1f} | {on:.1f} |")
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--scale", type=float, default=60)
    p.add_argument("--hours", type=float, default=1)
    p.add_argument("--trials", type=int, default=3, help="reaction trials per act and setting")
    p.add_argument("--showvminfo-ms", type=float, default=68.6,
                   help="host CPU of one showvminfo of the real tool (tool and service)")
    p.add_argument("--other-ms", type=float, default=33,
                   help="host CPU of one other run of the real tool")
    p.add_argument("--only", choices=("cost", "reaction"))
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    ok = True
    if args.only != "reaction":
        ok = cost(args) is not None and ok
    if args.only != "cost":
        print()
        ok = reaction(args) is not None and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
