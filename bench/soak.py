#!/usr/bin/env python3
"""Kill soak and fault soak of kelvane on the simulators.

kill:  kelvane is SIGKILLed at the N-th tool run, file open, write, sync or
       rename of its first run (bench/kill_shim.c, preloaded), then started
       again in the same slot as the client starts it, until the job ends.
fault: the VirtualBox simulator's fault rules fail or stall random tool calls;
       a temporary exit is restarted the same way.
points: chosen failures that pass by themselves: a tool killed at the snapshot
       restore or at the start after a checkpoint, a VM process killed with a
       checkpoint on record, kelvane killed in the clean-up of a finished job
       and restarted on a broken VirtualBox, kelvane's process group killed
       during a wedged tool run, and a quit during a wedged tool run.

Each prints a table: trials, finished right, never finished, wrong status,
torn files, time backwards, leftovers (VM processes, registrations, media) and
the work lost per restart; the points soak one row per point: jobs failed or
deleted by the passing failure, tools left running after a run, and the job
seconds from a quit to the exit. It reports; only --mode ci fails, and only on
torn files, time going backwards, tools left running or a quit that waited for a
tool's time limit (QUIT_CI_LIMIT).

    bench/soak.py --build build [--mode ci|long] [--seed N] [--jobs J]
                  [--kind kill|fault|points|both|all]      (both: kill and fault)
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

KINDS = ["spawn", "open", "write", "sync", "rename"]
SCALE = 100
DURATION = 900          # job seconds
MAX_RUNS = 4            # first run and restarts
RUN_TIMEOUT = 180       # real seconds per run before the soak gives up on it
QUIT_SCALE = 20         # clock scale of a run that measures a quit (15 job s = 0.75 real s)
QUIT_LIMIT = 15         # job seconds a quit may take during a wedged tool run
# CI fails only on a quit that waited for a tool's time limit (180 s at least): at scale 20 a
# loaded machine may stretch 15 job seconds, and CI must not fail on a slow machine.
QUIT_CI_LIMIT = 120
WEDGE = "hang=100000"   # a tool run that never ends by itself

# Two kinds of job: one that ends when its duration is reached, one whose guest
# writes the completion file after about the same running time.
JOB = """<vbox_job>
<os_name>Linux26</os_name>
<memory_size_mb>64</memory_size_mb>
<enable_shared_directory/>
<enable_floppyio/>
<enable_network/>
<pf_guest_port>80</pf_guest_port>
%s
<minimum_checkpoint_interval>20</minimum_checkpoint_interval>
<trickle_trigger_file>progress</trickle_trigger_file>
</vbox_job>
"""
DURATION_JOB = JOB % ("<job_duration>%d</job_duration>" % DURATION)
COMPLETION_JOB = JOB % "<completion_trigger_file>job_done</completion_trigger_file>"

GUEST = """#kelvane-guest-script
floppy-read
label again
sleep 60
write progress tick\\n
goto again
"""

# No floppy-read here: a restart that finds the VM registered hands no init data
# to the guest, and a guest waiting for it would wait for ever.
COMPLETION_GUEST = """#kelvane-guest-script
""" + "sleep 60\nwrite progress tick\\n\n" * (DURATION // 60) + """write job_done 0\\n0\\n
idle
"""

FAULT_COMMANDS = ["showvminfo", "createvm", "modifyvm", "storagectl", "storageattach",
                  "sharedfolder", "bandwidthctl", "startvm", "controlvm", "snapshot",
                  "unregistervm", "closemedium", "list", "debugvm", "showhdinfo"]
FAULT_ACTIONS = ["fail=lock", "fail=noservice", "fail=rpc", "fail=0x80004005", "silent", "hang=20"]


# Failures that pass by themselves, each tried where it costs the most: what the
# job must do is finish right, lose nothing and leave no tool behind.
BROKEN = "command * fail=svcdown\n"
POINTS = [
    ("restore killed", False, [{"watch": ("checkpoint", "kill-job")},
                               {"faults": "command snapshot match=restorecurrent times=1 signal=9\n"}]),
    ("start killed after checkpoint", False, [{"watch": ("checkpoint", "kill-job")},
                                              {"faults": "command startvm times=1 signal=9\n"}]),
    ("first start killed", False, [{"faults": "command startvm times=1 signal=9\n"}]),
    ("VM killed with checkpoint", False, [{"watch": ("checkpoint", "kill-vm")}]),
    ("killed in final clean-up, VirtualBox broken", True,
     [{"faults": "command unregistervm times=1 kill-caller\n"},
      {"faults": BROKEN}, {"faults": BROKEN}, {"faults": BROKEN}]),
    ("group killed in wedged start", False,
     [{"faults": "command startvm times=1 %s\n" % WEDGE, "watch": ("call:startvm", "kill-job")}]),
    ("group killed in wedged snapshot", False,
     [{"faults": "command snapshot match=take times=1 %s\n" % WEDGE,
       "watch": ("call:take", "kill-job")}]),
    ("quit in wedged start", False,
     [{"faults": "command startvm times=1 %s\n" % WEDGE, "timeline": "300:quit",
       "scale": QUIT_SCALE}]),
    ("quit in wedged snapshot", False,
     [{"faults": "command snapshot match=take times=1 %s\n" % WEDGE, "timeline": "700:quit",
       "scale": QUIT_SCALE}]),
    ("quit in wedged query", False,
     [{"faults": "command showvminfo times=1 %s\n" % WEDGE, "timeline": "60:quit",
       "scale": QUIT_SCALE}]),
]


class Paths:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.kelvane = os.path.join(self.build, "driver/program/kelvane")
        self.client = os.path.join(self.build, "sim/client/velor-client-sim")
        self.sim_bin = os.path.join(self.build, "sim/vboxmanage/bin")
        self.shim = os.path.join(self.build, "bench/libkelvane_kill_shim.so")
        for p in (self.kelvane, self.client, self.sim_bin + "/VBoxManage", self.shim):
            if not os.path.exists(p):
                sys.exit("soak: %s is not built" % p)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


class Trial:
    """One job in its own slot and VirtualBox home, run until it ends."""

    def __init__(self, paths, name, kill_at=None, faults="", completion=False, plan=None,
                 point=None):
        self.p = paths
        self.completion = completion
        self.name = name
        self.kill_at = kill_at
        self.faults = faults
        # Per run: {"faults": rules, "timeline": steps, "scale": clock scale,
        # "watch": (condition, action)}; runs past the list get none of them.
        self.plan = plan or [{"faults": faults}]
        self.point = point
        self.tools_left = set()  # tool runs still alive after their kelvane ended
        self.quit_latency = []  # job seconds from each quit to the exit
        self.image_lost = False
        self.root = tempfile.mkdtemp(prefix="kelvane-soak-")
        self.slot = os.path.join(self.root, "slot")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.slot)
        os.makedirs(self.home)
        with open(os.path.join(self.slot, "vbox_job.xml"), "w") as f:
            f.write(COMPLETION_JOB if completion else DURATION_JOB)
        with open(os.path.join(self.slot, "vm_image.vdi"), "w") as f:
            f.write(COMPLETION_GUEST if completion else GUEST)
        self.outcome = "never finished"
        self.status = None
        self.torn = []
        self.backwards = False
        self.leftovers = []
        self.lost = []          # job seconds lost at each restart
        self.runs = 0
        self.killed = False     # the first run ended at its kill point

    def env(self, kill_at, scale=SCALE):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("KELVANE_") and k not in ("VBOX_USER_HOME", "LD_PRELOAD")}
        env["PATH"] = self.p.sim_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        env["VBOX_USER_HOME"] = self.home
        env["HOME"] = self.root
        env["KELVANE_TIME_SCALE"] = str(scale)
        env["LD_PRELOAD"] = self.p.shim
        env["KELVANE_KILL_TARGET"] = "kelvane"
        if kill_at:
            env["KELVANE_KILL_AT"] = kill_at
        return env

    def vbm(self, *args):
        env = self.env(None)
        del env["LD_PRELOAD"]
        r = subprocess.run([self.p.sim_bin + "/VBoxManage", "-q"] + list(args), env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return r.stdout.decode("utf-8", "replace")

    def run_once(self, kill_at, counts_file=None):
        record = os.path.join(self.root, "record%d" % self.runs)
        step = self.plan[self.runs] if self.runs < len(self.plan) else {}
        with open(os.path.join(self.home, "sim-faults.conf"), "w") as f:
            f.write(step.get("faults", ""))
        scale = step.get("scale", SCALE)
        env = self.env(kill_at, scale)
        if counts_file:
            env["KELVANE_KILL_COUNTS"] = counts_file
        args = [self.p.client, "--slot", self.slot, "--format", "record", "--output", record,
                "--timeout", str(DURATION * 3), "--result-name", "soak_" + self.name,
                "--no-host-info", "--checkpoint-period", "5"]
        if step.get("timeline"):
            args += ["--timeline", step["timeline"]]
        args += ["--", self.p.kelvane]
        stop = threading.Event()
        watcher = None
        if step.get("watch"):
            watcher = threading.Thread(target=self.watch, args=(step["watch"], stop))
            watcher.start()
        try:
            subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        stop.set()
        if watcher:
            watcher.join()
        self.runs += 1
        # What a restart would meet: tool runs of this kelvane still under way.
        time.sleep(0.5)
        self.tools_left.update(self.tool_pids())
        return read(record) or ""

    def procs(self):
        """(pid, argv, cwd) of this user's processes whose environment names our home."""
        mark = ("VBOX_USER_HOME=" + self.home).encode()
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")]
                cwd = os.readlink("/proc/%s/cwd" % d)
            except OSError:
                continue
            yield int(d), argv, cwd

    def tool_pids(self):
        return [pid for pid, argv, _ in self.procs()
                if argv and os.path.basename(argv[0]) == "VBoxManage"]

    def watch(self, what, stop):
        """Waits for a condition of the running job, then does one thing to it."""
        condition, action = what
        while not stop.is_set():
            if condition == "checkpoint" and self.checkpoint_elapsed() > 0:
                break
            if condition.startswith("call:"):
                calls = read(os.path.join(self.home, "sim-calls.log")) or ""
                if any('"%s"' % condition[5:] in l for l in calls.splitlines()):
                    break
            time.sleep(0.05)
        if stop.is_set():
            return
        time.sleep(0.3)
        for pid, argv, cwd in list(self.procs()):
            try:
                if action == "kill-vm" and len(argv) > 1 and argv[1] == "--sim-vm-process":
                    os.kill(pid, 9)
                elif action == "kill-job" and os.path.basename(argv[0]) == "kelvane" and \
                        cwd == self.slot:
                    # As a client does: the job's whole process group.
                    os.killpg(os.getpgid(pid), 9)
            except OSError:
                pass

    @staticmethod
    def parse_record(text):
        exit_kind, exit_value, markers, fractions = None, None, {}, []
        for line in text.splitlines():
            f = line.split("\t")
            if f[0] == "exit" and len(f) >= 3:
                # exit TIME status N | signal N | timeout | ...
                exit_kind = f[2]
                exit_value = int(f[3]) if len(f) > 3 and f[3].lstrip("-").isdigit() else None
            elif f[0] == "marker" and len(f) >= 2:
                markers[f[1]] = f[2].replace("\\n", "\n") if len(f) > 2 else ""
            elif f[0] == "recv" and len(f) >= 4 and f[2] == "app_status":
                m = re.search(r"<fraction_done>([-0-9.e]+)<", f[3])
                if m:
                    fractions.append(float(m.group(1)))
        return exit_kind, exit_value, markers, fractions

    @staticmethod
    def event_time(text, what):
        """Client time of the timeline step what, or of the exit ("exit")."""
        for line in text.splitlines():
            f = line.split("\t")
            if len(f) >= 3 and ((what == "exit" and f[0] == "exit") or
                                (f[0] == "event" and f[2].split(":", 1)[-1] == what)):
                try:
                    return float(f[1])
                except ValueError:
                    return None
        return None

    def check_files(self):
        checks = {
            "vbox_checkpoint.xml": lambda t: "</vbox_checkpoint>" in t,
            "vbox_webapi.xml": lambda t: t.strip().endswith(">"),
            "vbox_remote_desktop.xml": lambda t: t.strip().endswith(">"),
            "velor_finish_called": lambda t: re.match(r"^-?\d+\n", t) is not None,
            "velor_temporary_exit": lambda t: re.match(r"^-?\d+\n", t) is not None,
        }
        for name, ok in checks.items():
            t = read(os.path.join(self.slot, name))
            if t is not None and not ok(t):
                self.torn.append(name)

    def checkpoint_elapsed(self):
        t = read(os.path.join(self.slot, "vbox_checkpoint.xml")) or ""
        m = re.search(r"<elapsed_time>([-0-9.e]+)<", t)
        return float(m.group(1)) if m else 0.0

    def run(self, counts_file=None):
        last_elapsed = 0.0
        last_fraction = None
        kill_at = self.kill_at
        for _ in range(MAX_RUNS):
            text = self.run_once(kill_at, counts_file)
            kill_at = None
            exit_kind, exit_value, markers, fractions = self.parse_record(text)
            if self.runs == 1 and self.kill_at and exit_kind == "signal" and exit_value == 9:
                self.killed = True
            quit_at = self.event_time(text, "quit")
            exit_at = self.event_time(text, "exit")
            if quit_at is not None and exit_at is not None:
                self.quit_latency.append(exit_at - quit_at)
            self.check_files()
            elapsed = self.checkpoint_elapsed()
            if elapsed + 1e-6 < last_elapsed:
                self.backwards = True
            if fractions:
                if last_fraction is not None:
                    # Work done before the cut that the restart did again.
                    self.lost.append(max(0.0, last_fraction - fractions[0]) * DURATION)
                if any(b + 1e-9 < a for a, b in zip(fractions, fractions[1:])):
                    self.backwards = True
                if fractions[0] + 0.002 < last_elapsed / DURATION:
                    self.backwards = True
                last_fraction = fractions[-1]
            last_elapsed = max(last_elapsed, elapsed)
            if "velor_finish_called" in markers:
                first = markers["velor_finish_called"].split("\n")[0]
                self.status = int(first) if first.lstrip("-").isdigit() else exit_value
                self.outcome = "finished right" if self.status == 0 else "wrong status"
                break
            if not os.path.exists(os.path.join(self.slot, "vm_image.vdi")):
                self.image_lost = True
            # Killed, exited temporarily or gone without a word: the client starts it again.
            for m in ("velor_temporary_exit", "velor_finish_called"):
                try:
                    os.unlink(os.path.join(self.slot, m))
                except OSError:
                    pass
        self.find_leftovers()

    def find_leftovers(self):
        with open(os.path.join(self.home, "sim-faults.conf"), "w") as f:
            f.write("")
        running = [l for l in self.vbm("list", "runningvms").splitlines() if l.strip()]
        vms = [l for l in self.vbm("list", "vms").splitlines() if l.strip()]
        if running:
            self.leftovers.append("%d running" % len(running))
        if vms:
            self.leftovers.append("%d registered" % len(vms))
        for kind in ("hdds", "dvds", "floppies"):
            media = [l for l in self.vbm("list", kind).splitlines() if l.startswith("Location:")]
            if media:
                self.leftovers.append("%d %s" % (len(media), kind))

    def clean(self):
        for pid in self.tool_pids():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        for line in self.vbm("list", "runningvms").splitlines():
            m = re.match(r'"(.*)"', line)
            if m:
                self.vbm("controlvm", m.group(1), "poweroff")
        if not os.environ.get("KELVANE_KEEP_SOAK"):
            shutil.rmtree(self.root, ignore_errors=True)


def calibrate(paths, completion):
    """Calls of each kind in one clean run, so kill points cover the whole job."""
    t = Trial(paths, "calibrate", completion=completion)
    counts_file = os.path.join(t.root, "counts")
    t.run(counts_file)
    counts = {k: 0 for k in KINDS}
    for line in (read(counts_file) or "").splitlines():
        k, n = line.split()
        counts[k] = max(counts[k], int(n))
    outcome = t.outcome
    t.clean()
    return counts, outcome


def table(title, trials, seconds):
    n = len(trials)
    def count(pred):
        return sum(1 for t in trials if pred(t))
    restarts = [x for t in trials for x in t.lost]
    rows = [
        ("trials", n),
        ("kill point reached", count(lambda t: t.killed) if any(t.kill_at for t in trials) else "-"),
        ("finished right", count(lambda t: t.outcome == "finished right")),
        ("never finished", count(lambda t: t.outcome == "never finished")),
        ("wrong status", count(lambda t: t.outcome == "wrong status")),
        ("torn files", count(lambda t: t.torn)),
        ("time backwards", count(lambda t: t.backwards)),
        ("leftovers", count(lambda t: t.leftovers)),
        ("restarts", sum(t.runs - 1 for t in trials)),
        ("work lost per restart (job s, mean)",
         "%.1f" % (sum(restarts) / len(restarts)) if restarts else "-"),
        ("work lost per restart (job s, max)", "%.1f" % max(restarts) if restarts else "-"),
        ("real seconds", "%.0f" % seconds),
    ]
    print("\n%s" % title)
    print("| %-36s | %8s |" % ("", "count"))
    print("|%s|%s|" % ("-" * 38, "-" * 10))
    for k, v in rows:
        print("| %-36s | %8s |" % (k, v))
    bad = [t for t in trials if t.outcome != "finished right" or t.torn or t.backwards or t.leftovers]
    if bad:
        print("\ntrials that did not end right:")
        for t in bad:
            what = (t.kill_at or t.faults.strip().replace("\n", "; ")) + \
                (" (completion job)" if t.completion else "")
            print("  %-10s %-40s %s%s%s%s" % (
                t.name, what[:40], t.outcome if t.status is None else "%s (%d)" % (t.outcome, t.status),
                ", torn " + ",".join(t.torn) if t.torn else "",
                ", time backwards" if t.backwards else "",
                ", leftovers " + ",".join(t.leftovers) if t.leftovers else ""))
    sys.stdout.flush()


def points_table(title, trials, seconds):
    """One row per point: what the passing failure cost."""
    cols = ["trials", "finished right", "failed or deleted", "never finished", "tools left",
            "quit latency max (job s)"]
    print("\n%s" % title)
    print("| %-44s | %s |" % ("point", " | ".join(cols)))
    print("|%s|%s|" % ("-" * 46, "|".join("-" * (len(c) + 2) for c in cols)))
    for name, _, _ in POINTS:
        ts = [t for t in trials if t.point == name]
        if not ts:
            continue
        lat = [x for t in ts for x in t.quit_latency]
        vals = [len(ts),
                sum(1 for t in ts if t.outcome == "finished right"),
                sum(1 for t in ts if t.outcome == "wrong status" or
                    (t.outcome != "finished right" and t.image_lost)),
                sum(1 for t in ts if t.outcome == "never finished"),
                sum(len(t.tools_left) for t in ts),
                "%.0f" % max(lat) if lat else "-"]
        print("| %-44s | %s |" % (name, " | ".join("%*s" % (len(c), v) for c, v in zip(cols, vals))))
    lat = [x for t in trials for x in t.quit_latency]
    if lat:
        print("quits within %d job seconds: %d of %d" %
              (QUIT_LIMIT, sum(1 for x in lat if x <= QUIT_LIMIT), len(lat)))
    print("(%.0f real seconds)" % seconds)
    bad = [t for t in trials if t.outcome != "finished right"]
    for t in bad:
        print("  %-10s %-44s %s%s" % (t.name, t.point, t.outcome if t.status is None else
                                      "%s (%d)" % (t.outcome, t.status),
                                      ", image deleted" if t.image_lost else ""))
    sys.stdout.flush()


def run_trials(trials, jobs):
    lock = threading.Lock()
    done = [0]

    def one(t):
        try:
            t.run()
        finally:
            t.clean()
            with lock:
                done[0] += 1
                sys.stderr.write("\rsoak: %d/%d trials" % (done[0], len(trials)))
                sys.stderr.flush()
    start = time.time()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(one, trials))
    sys.stderr.write("\n")
    return time.time() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--mode", choices=["ci", "long"], default="ci")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=0)
    ap.add_argument("--kind", choices=["kill", "fault", "points", "both", "all"], default="all")
    ap.add_argument("--point-trials", type=int, default=0, help="trials of each point")
    ap.add_argument("--kill-trials", type=int, default=0)
    ap.add_argument("--fault-trials", type=int, default=0)
    a = ap.parse_args()
    paths = Paths(a.build)
    rng = random.Random(a.seed)
    ci = a.mode == "ci"
    jobs = a.jobs or (2 if ci else max(2, (os.cpu_count() or 2) // 2))
    n_kill = a.kill_trials or (12 if ci else 90)
    n_fault = a.fault_trials or (6 if ci else 40)
    failed = False

    if a.kind in ("points", "all"):
        per = a.point_trials or (1 if ci else 4)
        trials = [Trial(paths, "point%d" % (i * len(POINTS) + j), completion=completion,
                        plan=plan, point=name)
                  for i in range(per) for j, (name, completion, plan) in enumerate(POINTS)]
        secs = run_trials(trials, jobs)
        points_table("points soak (%s mode)" % a.mode, trials, secs)
        failed = failed or any(t.tools_left or t.torn or t.backwards or
                               any(x > QUIT_CI_LIMIT for x in t.quit_latency) for t in trials)

    if a.kind in ("kill", "both", "all"):
        counts = {}
        for completion in (False, True):
            counts[completion], outcome = calibrate(paths, completion)
            print("calibration run (%s job): %s; calls per kind: %s" %
                  ("completion" if completion else "duration", outcome,
                   ", ".join("%s %d" % (k, counts[completion][k]) for k in KINDS)))
        trials = []
        for i in range(n_kill):
            kind = KINDS[i % len(KINDS)]
            completion = (i // len(KINDS)) % 2 == 1
            total = counts[completion][kind]
            if total == 0:
                continue
            # Start-up and the end of a job hold most of what a kill can break:
            # a third of the points fall in the first and a third in the last 5%.
            edge = max(1, total // 20)
            region = (i // (2 * len(KINDS))) % 3
            if region == 0:
                n = rng.randint(1, edge)
            elif region == 1:
                n = rng.randint(max(1, total - edge), total)
            else:
                n = rng.randint(1, total)
            trials.append(Trial(paths, "kill%d" % i, kill_at="%s:%d" % (kind, n),
                                completion=completion))
        secs = run_trials(trials, jobs)
        table("kill soak (%s mode, seed %d)" % (a.mode, a.seed), trials, secs)
        failed = failed or any(t.torn or t.backwards for t in trials)

    if a.kind in ("fault", "both", "all"):
        trials = []
        for i in range(n_fault):
            rules = []
            for _ in range(rng.randint(1, 3)):
                rules.append("command %s times=%d %s" % (rng.choice(FAULT_COMMANDS),
                                                         rng.randint(1, 3), rng.choice(FAULT_ACTIONS)))
            trials.append(Trial(paths, "fault%d" % i, faults="\n".join(rules) + "\n",
                                completion=i % 2 == 1))
        secs = run_trials(trials, jobs)
        table("fault soak (%s mode, seed %d)" % (a.mode, a.seed), trials, secs)
        failed = failed or any(t.torn or t.backwards for t in trials)

    if ci and failed:
        print("\nsoak: torn files, time going backwards, tools left running or a slow quit")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
