// Fault rules: read from VBOX_USER_HOME/sim-faults.conf and from KELVANE_VBOXSIM_FAULTS.
// Counted rules in the file are consumed under the home lock, so overlapping runs never fire one
// rule more often than declared.
#include <cstdlib>

#include "sim.h"

namespace vsim {

namespace {

// Turns rule lines into the faults that a simulated call or machine has to show. words_of cuts a
// line into words, parse_rules makes a Rule of them, and command_matches or vm_matches decides
// whether it fits. Rules from the variable are looked at before those from the file. Rule::line
// ties a counted rule to its line of text: consume lowers the number there and the caller writes
// the whole text back. take_command_fault stops at the first match, while take_vm_faults merges
// what the matching rules ask for.
struct Rule {
    std::vector<std::string> words;  // unquoted words
    size_t line = 0;                 // line index in the file
    bool from_file = false;
    long long times = -1;  // -1: always
    // The first word with this key wins. A missing key and an empty value both give "", so has()
    // is needed to tell them apart.
    std::string value(const std::string& key) const {
        for (const std::string& w : words)
            if (starts_with(w, key + "=")) return w.substr(key.size() + 1);
        return "";
    }
    bool has(const std::string& key) const {
        for (const std::string& w : words)
            if (w == key || starts_with(w, key + "=")) return true;
        return false;
    }
};

// Splits a rule line into words; double quotes group blanks, backslash escapes '"' and '\'.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    // in_word is kept apart from cur so that a quoted empty string still counts as a word. Quotes
    // may open inside a word: match="a b" gives the single word match=a b.
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) {
                char n = text[++i];
                cur += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) out.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else {
            // Outside quotes a backslash is an ordinary character, and so is a # that does not
            // begin a word.
            cur += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(cur);
    return out;
}

std::vector<Rule> parse_rules(const std::string& text, bool from_file, char extra_sep) {
    std::vector<Rule> rules;
    std::vector<std::string> lines;
    if (extra_sep) {
        // Split the variable on newlines and on separators outside quotes.
        std::string cur;
        bool q = false;
        for (size_t i = 0; i < text.size(); i++) {
            char c = text[i];
            // An escaped pair is copied untouched, so \" does not switch q; words_of decodes it
            // later.
            if (c == '\\' && i + 1 < text.size()) {
                cur += c;
                cur += text[++i];
                continue;
            }
            if (c == '"') q = !q;
            if (c == '\n' || (!q && c == extra_sep)) {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        lines.push_back(cur);
    } else {
        // take_command_fault and take_vm_faults split the text the same way, so index i finds the
        // same line there. Blank and comment lines keep their index although they yield no rule.
        lines = split(text, '\n');
    }
    for (size_t i = 0; i < lines.size(); i++) {
        Rule r;
        r.words = words_of(lines[i]);
        if (r.words.empty()) continue;
        r.line = i;
        r.from_file = from_file;
        std::string t = r.value("times");
        long long n;
        // times=3 gives 3, a negative number gives 0, which no longer matches, and "always" or an
        // unreadable number leaves -1.
        if (!t.empty() && t != "always" && parse_long(t, n)) r.times = n < 0 ? 0 : n;
        // Counts are kept only in the file; a rule given in the variable fires every time.
        if (!from_file) r.times = -1;
        rules.push_back(r);
    }
    return rules;
}

std::string fault_path(const std::string& home) {
    return home + "/sim-faults.conf";
}

std::vector<Rule> env_rules() {
    const char* v = getenv("KELVANE_VBOXSIM_FAULTS");
    if (!v || !*v) return {};
    return parse_rules(v, false, ';');
}

// Rewrites the "times=N" word of a consumed rule in place.
void consume(std::vector<std::string>& lines, const Rule& r) {
    // Uncounted rules are left alone. On a line with times=3 only the number changes, to times=2;
    // the text on both sides is kept.
    if (r.times < 0 || r.line >= lines.size()) return;
    std::string& l = lines[r.line];
    size_t p = l.find("times=");
    if (p == std::string::npos) return;
    size_t e = p + 6;
    while (e < l.size() && l[e] != ' ' && l[e] != '\t') e++;
    l = l.substr(0, p) + "times=" + std::to_string(r.times > 0 ? r.times - 1 : 0) + l.substr(e);
}

bool command_matches(const Rule& r, const std::vector<std::string>& args) {
    if (r.words.size() < 2 || r.words[0] != "command") return false;
    if (r.times == 0) return false;
    const std::string& cmd = r.words[1];
    std::string sub = args.empty() ? "" : args[0];
    if (cmd != "*" && cmd != sub) return false;
    std::string m = r.value("match");
    if (!m.empty()) {
        // The arguments are joined by single blanks, so match="web --type" fits the call startvm
        // web --type headless.
        std::string all;
        for (size_t i = 0; i < args.size(); i++) all += (i ? " " : "") + args[i];
        if (all.find(m) == std::string::npos) return false;
    }
    return true;
}

CommandFault to_fault(const Rule& r) {
    CommandFault f;
    f.hit = true;
    double h;
    if (parse_double(r.value("hang"), h)) f.hang = h;
    f.silent = r.has("silent");
    f.kill_caller = r.has("kill-caller");
    f.mark = r.value("mark");
    f.fail = r.value("fail");
    f.text = r.value("text");
    long long e;
    if (parse_long(r.value("signal"), e)) f.signal = static_cast<int>(e);
    if (parse_double(r.value("hang-after"), h)) f.hang_after = h;
    if (parse_long(r.value("signal-after"), e)) f.signal_after = static_cast<int>(e);
    // An explicit exit= wins; without one, a silent call ends with status 1.
    if (parse_long(r.value("exit"), e))
        f.exit_status = static_cast<int>(e);
    else if (f.silent)
        f.exit_status = 1;
    return f;
}

bool vm_matches(const Rule& r, const Machine& m) {
    if (r.words.size() < 3 || r.words[0] != "vm" || r.times == 0) return false;
    const std::string& who = r.words[1];
    return who == "*" || who == m.cfg.name || who == m.uuid;
}

}  // namespace

CommandFault take_command_fault(const std::string& home, const std::vector<std::string>& args) {
    for (const Rule& r : env_rules())
        if (command_matches(r, args)) return to_fault(r);
    std::string path = fault_path(home);
    if (!file_exists(path)) return CommandFault();
    // The lock is held from the read to the rewrite. Otherwise two runs could both read times=1
    // and both fire the rule.
    HomeLock lock(home);
    std::string text;
    if (!read_file(path, text)) return CommandFault();
    for (const Rule& r : parse_rules(text, true, 0)) {
        if (!command_matches(r, args)) continue;
        if (r.times > 0) {
            std::vector<std::string> lines = split(text, '\n');
            consume(lines, r);
            std::string out;
            for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
            write_file_atomic(path, out);
        }
        return to_fault(r);
    }
    return CommandFault();
}

// A setting is a rule whose first word is the key and whose second is the value, as in wrapper
// no-device. Reading it uses up no count, and times= has no effect here.
std::string fault_setting(const std::string& home, const std::string& key) {
    std::vector<Rule> rules = env_rules();
    std::string text;
    if (read_file(fault_path(home), text)) {
        std::vector<Rule> f = parse_rules(text, true, 0);
        rules.insert(rules.end(), f.begin(), f.end());
    }
    for (const Rule& r : rules)
        if (r.words.size() >= 2 && r.words[0] == key) return r.words[1];
    return "";
}

VmFault take_vm_faults(const std::string& home, const Machine& m, const std::string& event) {
    VmFault f;
    std::vector<Rule> rules = env_rules();
    std::string path = fault_path(home), text;
    bool have_file = read_file(path, text);
    if (have_file) {
        std::vector<Rule> fr = parse_rules(text, true, 0);
        rules.insert(rules.end(), fr.begin(), fr.end());
    }
    // One copy of the lines takes the changes of all rules consumed for this event and is written
    // once at the end.
    std::vector<std::string> lines = split(text, '\n');
    bool consumed = false;
    for (const Rule& r : rules) {
        if (!vm_matches(r, m)) continue;
        bool applies = false;
        std::string hold = r.value("hold");
        if (event == "savestate") {
            // The chained assignment sets the fault and also notes that this rule contributed,
            // which decides below whether its count drops.
            if (hold == "saving") applies = f.hold_saving = true;
        } else {
            // The first text wins. A later rule that offers nothing but another start-failure does
            // not apply and keeps its count.
            if (r.has("start-failure") && f.start_failure.empty()) {
                f.start_failure = r.value("start-failure");
                applies = true;
            }
            if (hold == "starting") applies = f.hold_starting = true;
            if (hold == "restoring" && event == "restore") applies = f.hold_restoring = true;
            if (r.has("no-pid-line")) applies = f.no_pid_line = true;
        }
        if (applies && r.from_file && r.times > 0) {
            consume(lines, r);
            consumed = true;
        }
    }
    if (consumed) {
        std::string out;
        for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
        write_file_atomic(path, out);
    }
    return f;
}

}  // namespace vsim
