// The simulated service's persistent state: the registry in the per-user home (machines and media)
// and each machine's settings file NAME.vbox, both as tab-separated lines with escaped fields.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim.h"

namespace vsim {

namespace {

// Turns machines, snapshots and media into keyed text lines and back, and holds the lookups and
// state changes that work on the loaded copy. Saving runs from save_registry through write_machine
// and write_config to line; loading runs from load_registry or parse_settings through read_lines,
// which hands config lines to read_config. Keys and field positions must therefore agree on both
// sides. Lookups return pointers into the registry's vectors, so adding or erasing an element can
// invalidate them. Image files are created and unlinked at once, but other changes stay in memory
// until save_registry runs, and the caller holds the home lock throughout.
const char* const kRegistryHeader = "kelvane-vbox-sim-state 1";
// parse_settings refuses text that does not begin with this, so changing it makes existing
// settings files unreadable.
const char* const kSettingsHeader = "kelvane-vbox-sim-settings 1";

// Fixed six decimals keep microseconds and give the same text for the same value, which
// save_registry relies on when it compares files: 2.5 becomes "2.500000".
std::string num(double d) {
    char b[64];
    snprintf(b, sizeof b, "%.6f", d);
    return b;
}

// Joins the escaped fields with tabs, so {"net", "5", "7"} gives net, tab, 5, tab, 7, newline. An
// empty field still gets its tab, which keeps the later fields at their positions.
std::string line(std::initializer_list<std::string> fields) {
    std::string r;
    bool first = true;
    for (const std::string& f : fields) {
        if (!first) r += '\t';
        r += escape_field(f);
        first = false;
    }
    return r + "\n";
}

std::string b01(bool b) {
    return b ? "1" : "0";
}

// Text without a leading number, including the empty string of a missing field, gives 0 instead of
// an error, so a short line never stops loading.
long long to_ll(const std::string& s) {
    return strtoll(s.c_str(), nullptr, 10);
}
double to_d(const std::string& s) {
    return strtod(s.c_str(), nullptr);
}

// Writes the settings of a machine or of a snapshot; both use the same keys. A new field needs a
// line here and a branch in read_config, and is best added at the end of an existing line so that
// older files still parse by position.
void write_config(std::string& o, const Config& c) {
    o += line({"name", c.name});
    o += line({"description", c.description});
    o += line({"ostype", c.ostype});
    o += line({"memory", std::to_string(c.memory)});
    o += line({"cpus", std::to_string(c.cpus)});
    o += line({"cpucap", std::to_string(c.cpucap)});
    o += line({"chipset", c.chipset});
    o += line({"acpi", b01(c.acpi)});
    o += line({"ioapic", b01(c.ioapic)});
    o += line({"hwvirtex", b01(c.hwvirtex)});
    o += line({"boot", c.boot[0], c.boot[1], c.boot[2], c.boot[3]});
    o += line({"nic1", c.nic1});
    o += line({"cable1", b01(c.cable1)});
    o += line({"natdnsproxy1", b01(c.natdnsproxy1)});
    o += line({"bridge1", c.bridge1});
    o += line({"nicspeed1", std::to_string(c.nicspeed1)});
    o += line({"usb", b01(c.usb)});
    o += line({"ports", c.uart1, c.uart2, c.lpt1, c.lpt2});
    o += line({"audio", c.audio});
    o += line({"clipboard", c.clipboard});
    o += line({"draganddrop", c.draganddrop});
    o += line({"vrde", b01(c.vrde), c.vrdeport, c.vrdeextpack, c.vrdeauthlibrary, c.vrdeauthtype,
               c.vrdeaddress});
    // List entries take one line each under a repeated key, and read_config appends them in file
    // order, so the order of the vectors survives a save and load.
    for (const Controller& x : c.controllers)
        o += line({"controller", x.name, x.bus, x.type, std::to_string(x.portcount),
                   b01(x.hostiocache), b01(x.bootable)});
    for (const Attachment& a : c.attachments)
        o += line({"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
                   a.medium});
    for (const NatRule& r : c.natrules)
        o += line({"natpf", r.name, r.proto, r.host_ip, std::to_string(r.host_port), r.guest_ip,
                   std::to_string(r.guest_port)});
    for (const BandwidthGroup& g : c.bwgroups)
        o += line({"bwgroup", g.name, g.type, std::to_string(g.limit)});
    for (const SharedFolder& s : c.sharedfolders)
        o += line({"sharedfolder", s.name, s.host_path, b01(s.writable), b01(s.automount)});
}

// Applies one config line; false when the key is not a config key.
bool read_config(Config& c, const std::vector<std::string>& f) {
    // A field beyond the end of the line reads as empty, which then becomes 0, false or an empty
    // string. A key that is absent altogether leaves the default from Config in place.
    auto at = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
    const std::string& k = f[0];
    if (k == "name")
        c.name = at(1);
    else if (k == "description")
        c.description = at(1);
    else if (k == "ostype")
        c.ostype = at(1);
    else if (k == "memory")
        c.memory = to_ll(at(1));
    else if (k == "cpus")
        c.cpus = static_cast<int>(to_ll(at(1)));
    else if (k == "cpucap")
        c.cpucap = static_cast<int>(to_ll(at(1)));
    else if (k == "chipset")
        c.chipset = at(1);
    else if (k == "acpi")
        c.acpi = at(1) == "1";
    else if (k == "ioapic")
        c.ioapic = at(1) == "1";
    else if (k == "hwvirtex")
        c.hwvirtex = at(1) == "1";
    else if (k == "boot")
        for (int i = 0; i < 4; i++) c.boot[i] = at(1 + i);
    else if (k == "nic1")
        c.nic1 = at(1);
    else if (k == "cable1")
        c.cable1 = at(1) == "1";
    else if (k == "natdnsproxy1")
        c.natdnsproxy1 = at(1) == "1";
    else if (k == "bridge1")
        c.bridge1 = at(1);
    else if (k == "nicspeed1")
        c.nicspeed1 = to_ll(at(1));
    else if (k == "usb")
        c.usb = at(1) == "1";
    else if (k == "ports") {
        c.uart1 = at(1);
        c.uart2 = at(2);
        c.lpt1 = at(3);
        c.lpt2 = at(4);
    } else if (k == "audio")
        c.audio = at(1);
    else if (k == "clipboard")
        c.clipboard = at(1);
    else if (k == "draganddrop")
        c.draganddrop = at(1);
    else if (k == "vrde") {
        c.vrde = at(1) == "1";
        c.vrdeport = at(2);
        c.vrdeextpack = at(3);
        c.vrdeauthlibrary = at(4);
        c.vrdeauthtype = at(5);
        c.vrdeaddress = at(6);
    } else if (k == "controller") {
        // List keys append and never replace, so c must start out with empty lists or entries
        // would double.
        Controller x;
        x.name = at(1);
        x.bus = at(2);
        x.type = at(3);
        x.portcount = static_cast<int>(to_ll(at(4)));
        x.hostiocache = at(5) == "1";
        x.bootable = at(6) == "1";
        c.controllers.push_back(x);
    } else if (k == "attach") {
        Attachment a;
        a.controller = at(1);
        a.port = static_cast<int>(to_ll(at(2)));
        a.device = static_cast<int>(to_ll(at(3)));
        a.type = at(4);
        a.medium = at(5);
        c.attachments.push_back(a);
    } else if (k == "natpf") {
        NatRule r;
        r.name = at(1);
        r.proto = at(2);
        r.host_ip = at(3);
        r.host_port = static_cast<int>(to_ll(at(4)));
        r.guest_ip = at(5);
        r.guest_port = static_cast<int>(to_ll(at(6)));
        c.natrules.push_back(r);
    } else if (k == "bwgroup") {
        BandwidthGroup g;
        g.name = at(1);
        g.type = at(2);
        g.limit = to_ll(at(3));
        c.bwgroups.push_back(g);
    } else if (k == "sharedfolder") {
        SharedFolder s;
        s.name = at(1);
        s.host_path = at(2);
        s.writable = at(3) == "1";
        s.automount = at(4) == "1";
        c.sharedfolders.push_back(s);
    } else {
        return false;
    }
    return true;
}

void write_machine(std::string& o, const Machine& m) {
    o += line({"machine", m.uuid});
    o += line({"settings", m.settings_file});
    o += line({"state", m.state, num(m.state_time)});
    o += line({"statefile", m.state_file});
    o += line({"savedpos", std::to_string(m.saved_pos.pc), num(m.saved_pos.done)});
    o += line({"current", m.current_snapshot});
    o += line({"session", m.token, std::to_string(m.pid), std::to_string(m.pid_start),
               num(m.launch_time)});
    o += line({"pos", std::to_string(m.pos.pc), num(m.pos.done), num(m.step_t0)});
    o += line({"net", std::to_string(m.tx), std::to_string(m.rx)});
    o += line({"flags", b01(m.restoring_from_saved), b01(m.hold_starting), b01(m.hold_restoring),
               b01(m.hold_saving), b01(m.no_pid_line)});
    o += line({"startfailure", m.start_failure});
    o += line({"starterror", m.start_error});
    if (!m.save_error.empty()) o += line({"saveerror", m.save_error});
    o += line({"poweredon", m.powered_on});
    write_config(o, m.cfg);
    for (const Snapshot& s : m.snapshots) {
        o += line({"snapshot", s.uuid, s.name, s.description, s.parent, num(s.time), b01(s.online),
                   std::to_string(s.pos.pc), num(s.pos.done)});
        write_config(o, s.cfg);
        o += line({"endsnapshot"});
    }
    o += line({"endmachine"});
}

// Reads lines into machines and media; stops at nothing, ignores unknown keys.
void read_lines(const std::string& text, std::vector<Machine>& machines,
                std::vector<Medium>& media) {
    Machine* m = nullptr;
    Snapshot* snap = nullptr;
    for (const std::string& raw : split(text, '\n')) {
        if (raw.empty()) continue;
        std::vector<std::string> f = split(raw, '\t');
        for (std::string& x : f) x = unescape_field(x);
        auto at = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
        const std::string& k = f[0];
        if (k == "medium") {
            Medium md;
            md.uuid = at(1);
            md.path = at(2);
            md.type = at(3);
            md.parent = at(4);
            media.push_back(md);
        } else if (k == "machine") {
            machines.emplace_back();
            m = &machines.back();
            m->uuid = at(1);
            snap = nullptr;
        } else if (!m) {
            continue;
        } else if (k == "endmachine") {
            m = nullptr;
            snap = nullptr;
        } else if (k == "snapshot") {
            m->snapshots.emplace_back();
            snap = &m->snapshots.back();
            snap->uuid = at(1);
            snap->name = at(2);
            snap->description = at(3);
            snap->parent = at(4);
            snap->time = to_d(at(5));
            snap->online = at(6) == "1";
            snap->pos.pc = to_ll(at(7));
            snap->pos.done = to_d(at(8));
        } else if (k == "endsnapshot") {
            snap = nullptr;
        } else if (snap) {
            read_config(snap->cfg, f);
        } else if (k == "settings")
            m->settings_file = at(1);
        else if (k == "state") {
            m->state = at(1);
            m->state_time = to_d(at(2));
        } else if (k == "statefile")
            m->state_file = at(1);
        else if (k == "savedpos") {
            m->saved_pos.pc = to_ll(at(1));
            m->saved_pos.done = to_d(at(2));
        } else if (k == "current")
            m->current_snapshot = at(1);
        else if (k == "session") {
            m->token = at(1);
            m->pid = static_cast<long>(to_ll(at(2)));
            m->pid_start = strtoull(at(3).c_str(), nullptr, 10);
            m->launch_time = to_d(at(4));
        } else if (k == "pos") {
            m->pos.pc = to_ll(at(1));
            m->pos.done = to_d(at(2));
            m->step_t0 = to_d(at(3));
        } else if (k == "net") {
            m->tx = to_ll(at(1));
            m->rx = to_ll(at(2));
        } else if (k == "flags") {
            m->restoring_from_saved = at(1) == "1";
            m->hold_starting = at(2) == "1";
            m->hold_restoring = at(3) == "1";
            m->hold_saving = at(4) == "1";
            m->no_pid_line = at(5) == "1";
        } else if (k == "startfailure")
            m->start_failure = at(1);
        else if (k == "starterror")
            m->start_error = at(1);
        else if (k == "saveerror")
            m->save_error = at(1);
        else if (k == "poweredon")
            m->powered_on = at(1);
        else
            read_config(m->cfg, f);
    }
}

// Wall-clock seconds with microseconds, independent of the simulator's time scale.
double real_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

}  // namespace

// Logs and differencing images are placed below this folder, so they follow the settings file's
// path.
std::string Machine::folder() const {
    return dir_name(settings_file);
}

bool Machine::accessible() const {
    return online() || file_exists(settings_file);
}

bool inaccessible_by_name = false;

// The token decides, not the state text: a machine just launched counts as online before its
// process has reported a pid.
bool Machine::online() const {
    return !token.empty();
}

// Tries every UUID before any name, so a snapshot named like another's UUID cannot hide it. Braces
// are stripped for the UUID only; a name must match the key as given. With duplicate names the
// first in the list wins.
Snapshot* Machine::find_snapshot(const std::string& key) {
    std::string k = key;
    if (k.size() > 2 && k.front() == '{' && k.back() == '}') k = k.substr(1, k.size() - 2);
    for (Snapshot& s : snapshots)
        if (s.uuid == k) return &s;
    for (Snapshot& s : snapshots)
        if (s.name == key) return &s;
    return nullptr;
}

Machine* Registry::find_machine(const std::string& key) {
    std::string k = key;
    if (k.size() > 2 && k.front() == '{' && k.back() == '}') k = k.substr(1, k.size() - 2);
    for (Machine& m : machines)
        if (m.uuid == k) return &m;
    for (Machine& m : machines)
        if (m.cfg.name == key && (inaccessible_by_name || m.accessible())) return &m;
    return nullptr;
}

// A key that is no known UUID is taken as a path and made absolute, because the comparison is with
// the stored path text.
Medium* Registry::find_medium(const std::string& key) {
    if (Medium* m = find_medium_uuid(key)) return m;
    std::string p = absolute_path(key);
    for (Medium& m : media)
        if (m.path == p) return &m;
    return nullptr;
}

Medium* Registry::find_medium_uuid(const std::string& key) {
    std::string k = key;
    if (k.size() > 2 && k.front() == '{' && k.back() == '}') k = k.substr(1, k.size() - 2);
    for (Medium& m : media)
        if (m.uuid == k) return &m;
    return nullptr;
}

// Climbs the parent links: with D2 on D1 on B, the UUID of D2 gives B. The result is null only
// when the starting UUID is unknown; if a parent is not registered, the last image found is
// returned.
Medium* Registry::base_of(const std::string& uuid) {
    Medium* m = find_medium_uuid(uuid);
    // The depth limit ends the walk if the parent links ever form a loop.
    for (int depth = 0; m && !m->parent.empty() && depth < 1000; depth++) {
        Medium* p = find_medium_uuid(m->parent);
        if (!p) break;
        m = p;
    }
    return m;
}

std::vector<std::string> Registry::media_of(const Machine& m) {
    std::vector<std::string> used;
    // Adds a medium and then its ancestors. Meeting one already listed ends the walk, as its
    // ancestors were added with it: after D2, D1, B, a snapshot using D1 adds nothing. Empty
    // drives have no UUID and are skipped.
    auto add = [&](std::string u) {
        for (int depth = 0; !u.empty() && depth < 1000; depth++) {
            bool seen = false;
            for (const std::string& x : used) seen = seen || x == u;
            if (seen) return;
            used.push_back(u);
            Medium* md = find_medium_uuid(u);
            u = md ? md->parent : "";
        }
    };
    for (const Attachment& a : m.cfg.attachments) add(a.medium);
    for (const Snapshot& s : m.snapshots)
        for (const Attachment& a : s.cfg.attachments) add(a.medium);
    return used;
}

// Only creates and registers the image; attaching the returned UUID to the machine is left to the
// caller. The push_back can invalidate Medium pointers obtained earlier.
std::string new_diff_image(Registry& reg, const Machine& m, const std::string& parent) {
    Medium d;
    d.uuid = new_uuid();
    d.path = m.folder() + "/Snapshots/{" + d.uuid + "}.vdi";
    d.type = "hdd";
    d.parent = parent;
    make_dirs(dir_name(d.path));
    // The guest's script stays on the base image; the differencing image only marks its place.
    write_file_atomic(d.path, "kelvane-vbox-sim differencing image\n");
    reg.media.push_back(d);
    return d.uuid;
}

// With D2 on D1 on B, merging D1 into B leaves D2 on B. Only the attachments of m are changed, but
// parent links are changed across the registry. Don't pass a reference to an attachment's own
// medium string as from, since it is rewritten while still being compared.
void merge_image(Registry& reg, Machine& m, const std::string& from, const std::string& to) {
    auto fix = [&](Config& c) {
        for (Attachment& a : c.attachments)
            if (a.medium == from) a.medium = to;
    };
    fix(m.cfg);
    for (Snapshot& s : m.snapshots) fix(s.cfg);
    for (Medium& md : reg.media)
        if (md.parent == from) md.parent = to;
    // Dropped last, once nothing refers to it. The file is unlinked before the erase because its
    // path lives in the entry.
    for (size_t i = 0; i < reg.media.size(); i++)
        if (reg.media[i].uuid == from) {
            unlink(reg.media[i].path.c_str());
            reg.media.erase(reg.media.begin() + static_cast<long>(i));
            break;
        }
}

Registry load_registry(const std::string& home) {
    Registry reg;
    std::string text;
    if (read_file(home + "/sim-state.txt", text)) read_lines(text, reg.machines, reg.media);
    return reg;
}

// Lists only the media this machine uses, parents included, so the file describes its disks
// without the registry.
std::string machine_settings_text(const Machine& m, const Registry& reg) {
    std::string o = std::string(kSettingsHeader) + "\n";
    // media_of is not const because the lookups return mutable pointers, but it changes nothing,
    // so the cast leaves reg as it was.
    std::vector<std::string> used = const_cast<Registry&>(reg).media_of(m);
    for (const Medium& md : reg.media) {
        bool u = false;
        for (const std::string& x : used) u = u || x == md.uuid;
        if (u) o += line({"medium", md.uuid, md.path, md.type, md.parent});
    }
    write_machine(o, m);
    return o;
}

bool parse_settings(const std::string& text, Machine& m, std::vector<Medium>& media) {
    if (!starts_with(text, kSettingsHeader)) return false;
    std::vector<Machine> ms;
    read_lines(text, ms, media);
    // Exactly one machine with a UUID is required. On failure m is untouched, but media may
    // already have gained entries.
    if (ms.size() != 1 || ms[0].uuid.empty()) return false;
    m = ms[0];
    return true;
}

bool save_registry(const std::string& home, const Registry& reg) {
    std::string o = std::string(kRegistryHeader) + "\n";
    for (const Medium& md : reg.media) o += line({"medium", md.uuid, md.path, md.type, md.parent});
    for (const Machine& m : reg.machines) write_machine(o, m);
    // The result covers this file alone; settings files that cannot be written do not change it.
    bool ok = write_file_atomic(home + "/sim-state.txt", o);
    for (const Machine& m : reg.machines) {
        // A machine folder removed behind our back is not brought back.
        if (m.settings_file.empty() || !is_dir(m.folder())) continue;
        std::string text = machine_settings_text(m, reg), old;
        // An unchanged settings file is not rewritten, so its modification time moves only when
        // its content does.
        if (read_file(m.settings_file, old) && old == text) continue;
        write_file_atomic(m.settings_file, text);
    }
    return ok;
}

void set_state(Machine& m, const std::string& state) {
    // Setting the same state again keeps the time at which it was first entered.
    if (m.state != state) m.state_time = now();
    m.state = state;
}

// Leaves state, pos, start_error and powered_on alone, so startvm can still read the outcome.
// Clearing step_t0 discards time not yet added to pos; a caller that wants to keep it stores
// live_pos first.
void end_session(Machine& m) {
    m.token.clear();
    m.pid = 0;
    m.pid_start = 0;
    m.launch_time = 0;
    m.step_t0 = 0;
    m.hold_starting = m.hold_restoring = m.hold_saving = m.no_pid_line = false;
    m.restoring_from_saved = false;
    m.start_failure.clear();
}

// Returns the position without changing m: with done 12.5, step_t0 1000 and now 1003 the result
// has done 15.5. The step index is not advanced, even when done runs past the step's length.
GuestPos live_pos(const Machine& m) {
    GuestPos p = m.pos;
    if (m.step_t0 > 0) {
        double d = now() - m.step_t0;
        // A clock that went backwards must not take away progress already made.
        if (d > 0) p.done += d;
    }
    return p;
}

// Changes only the registry in memory, so the caller has to save it when this returns true.
bool reap_dead_sessions(Registry& reg) {
    bool changed = false;
    double rnow = real_seconds();
    for (Machine& m : reg.machines) {
        if (m.token.empty()) continue;
        bool dead;
        if (m.pid == 0) {
            // Launched but the VM process never checked in.
            dead = rnow - m.launch_time > 60;
        } else {
            // The start time goes with the pid because the system may give a dead process's number
            // to a new one.
            dead = !process_alive(m.pid, m.pid_start);
        }
        if (!dead) continue;
        end_session(m);
        set_state(m, "aborted");
        changed = true;
    }
    return changed;
}

double launch_clock() {
    return real_seconds();
}

}  // namespace vsim
