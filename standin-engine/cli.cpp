#include "cli.h"

#include <cstdlib>
#include <map>

#include "common.h"

namespace tdlsim {

namespace {

// When takesValue is false the flag is a boolean and consumes no following word.
struct FlagSpec {
  std::string name;
  bool takesValue;
};

using Table = std::map<std::string, FlagSpec>;  // spelling ("-c", "--chat") -> spec

// A spelling that is added again overwrites its earlier entry in t.
void add(Table& t, std::initializer_list<const char*> spellings, const char* name, bool value) {
  for (auto s : spellings) t[s] = FlagSpec{name, value};
}

// Built once, on first use, by the initialiser of a function-local static.
const Table& globalFlags() {
  static Table t = [] {
    Table t;
    add(t, {"-n", "--ns"}, "ns", true);
    add(t, {"--proxy"}, "proxy", true);
    add(t, {"--reconnect-timeout"}, "reconnect-timeout", true);
    add(t, {"--debug"}, "debug", false);
    return t;
  }();
  return t;
}

// Keys are the command as resolveCommand forms it: "chat" and the subcommand joined by one space.
// logout gets an empty table, so it is a valid command that takes no command flags. An unknown
// command yields nullptr.
const Table* commandFlags(const std::string& cmd) {
  static std::map<std::string, Table> tables = [] {
    std::map<std::string, Table> m;
    Table& d = m["download"];
    add(d, {"-u", "--url"}, "url", true);
    add(d, {"-f", "--file"}, "file", true);
    add(d, {"-c", "--chat"}, "chat", true);
    add(d, {"-m", "--msg"}, "msg", true);
    add(d, {"-d", "--dir"}, "dir", true);
    add(d, {"-i", "--include"}, "include", true);
    add(d, {"-e", "--exclude"}, "exclude", true);
    add(d, {"--pool"}, "pool", true);
    add(d, {"-l", "--limit"}, "limit", true);
    add(d, {"-t", "--threads"}, "threads", true);
    add(d, {"--skip-same"}, "skip-same", false);
    add(d, {"--takeout"}, "takeout", false);
    add(d, {"--continue"}, "continue", false);
    add(d, {"--reply"}, "reply", false);
    add(d, {"--reply-max"}, "reply-max", true);
    add(d, {"--reply-dir"}, "reply-dir", true);
    add(d, {"--log-format"}, "log-format", true);
    add(d, {"--progress-interval"}, "progress-interval", true);
    Table& e = m["chat export"];
    add(e, {"-c", "--chat"}, "chat", true);
    add(e, {"-o", "--output"}, "output", true);
    add(e, {"-T", "--type"}, "type", true);
    add(e, {"-i", "--input"}, "input", true);
    add(e, {"-f", "--filter"}, "filter", true);
    add(e, {"--topic"}, "topic", true);
    add(e, {"--reply"}, "reply", true);
    add(e, {"--all"}, "all", false);
    add(e, {"--with-content"}, "with-content", false);
    add(e, {"--raw"}, "raw", false);
    Table& l = m["chat ls"];
    add(l, {"-o", "--output"}, "output", true);
    Table& g = m["login"];
    add(g, {"-T", "--type"}, "type", true);
    add(g, {"--phone"}, "phone", true);
    add(g, {"--code"}, "code", true);
    add(g, {"--password"}, "password", true);
    add(g, {"--qr-output"}, "qr-output", true);
    add(g, {"-d", "--desktop"}, "desktop", true);
    add(g, {"-p", "--passcode"}, "passcode", true);
    add(g, {"--desktop-auto"}, "desktop-auto", false);
    m["logout"];
    return m;
  }();
  auto it = tables.find(cmd);
  return it == tables.end() ? nullptr : &it->second;
}

// Case-insensitive, so "True" and "T" pass while "yes" or "" throw. It is used only for a boolean
// written with '=', as in --raw=false.
std::string boolValue(const std::string& spelling, const std::string& v) {
  std::string l = lower(v);
  if (l == "true" || l == "1" || l == "t") return "true";
  if (l == "false" || l == "0" || l == "f") return "false";
  throw Failure("invalid argument \"" + v + "\" for \"" + spelling + "\" flag: parse error");
}

}  // namespace

bool Args::has(const std::string& name) const {
  for (auto& [k, v] : flags)
    if (k == name) return true;
  return false;
}

// The last occurrence wins because each match overwrites r, so "-c a -c b" gives "b"; def is
// returned only when the flag was never given.
std::string Args::get(const std::string& name, const std::string& def) const {
  std::string r = def;
  for (auto& [k, v] : flags)
    if (k == name) r = v;
  return r;
}

std::vector<std::string> Args::all(const std::string& name) const {
  std::vector<std::string> r;
  for (auto& [k, v] : flags)
    if (k == name) r.push_back(v);
  return r;
}

// A boolean flag always stores "true" or "false", so this compares the stored text with "true".
bool Args::flag(const std::string& name) const { return get(name, "false") == "true"; }

Args parseArgs(const std::vector<std::string>& argv) {
  Args a;
  std::vector<std::string> words;
  bool nsGiven = false, proxyGiven = false;
  std::vector<std::pair<std::string, std::string>> pendingCmdFlags;  // spelling, raw value (or null marker)
  // Command flags may precede the command words only when they are global; otherwise the
  // command must be known first.
  const Table* table = nullptr;
  // Runs after each command word. A single word resolves at once, except "chat", which waits for
  // its subcommand. An unknown name throws immediately, so a misspelled command fails before any
  // later flag is read.
  auto resolveCommand = [&]() {
    std::string cmd;
    if (words.empty()) return;
    if (words[0] == "chat") {
      if (words.size() < 2) return;
      cmd = "chat " + words[1];
    } else {
      cmd = words[0];
    }
    table = commandFlags(cmd);
    if (!table) {
      if (words[0] == "chat") throw Failure("unknown command \"" + words[1] + "\" for \"tdl chat\"");
      throw Failure("unknown command \"" + words[0] + "\" for \"tdl\"");
    }
    a.command = cmd;
  };

  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& w = argv[i];
    // A lone "-" is treated as a word, and "--" is skipped below; any other word starting with '-'
    // is a flag.
    if (w.size() > 1 && w[0] == '-' && w != "--") {
      std::string spelling = w, value;
      bool hasEq = false;
      // Splits at the first '=', so "--chat=a=b" gives spelling --chat and value "a=b".
      auto eq = w.find('=');
      if (eq != std::string::npos) {
        spelling = w.substr(0, eq);
        value = w.substr(eq + 1);
        hasEq = true;
      }
      const FlagSpec* spec = nullptr;
      bool global = false;
      // Global flags are looked up first, so no command table can shadow -n, --proxy,
      // --reconnect-timeout or --debug.
      if (auto it = globalFlags().find(spelling); it != globalFlags().end()) {
        spec = &it->second;
        global = true;
      } else if (table) {
        if (auto it2 = table->find(spelling); it2 != table->end()) spec = &it2->second;
      }
      if (!spec) throw Failure("unknown flag: " + spelling);
      if (spec->takesValue) {
        if (!hasEq) {
          if (i + 1 >= argv.size()) throw Failure("flag needs an argument: " + spelling);
          // The next word is taken verbatim even when it looks like a flag, so "-c -m" sets chat
          // to "-m".
          value = argv[++i];
        }
      } else {
        value = hasEq ? boolValue(spelling, value) : "true";
      }
      // Global values go into fixed fields, where the last occurrence wins. Command flags keep
      // their order and repeats, for all().
      if (global) {
        if (spec->name == "ns") {
          a.ns = value;
          nsGiven = true;
        } else if (spec->name == "proxy") {
          a.proxy = value;
          proxyGiven = true;
        } else if (spec->name == "reconnect-timeout") {
          a.reconnectTimeout = value;
        } else if (spec->name == "debug") {
          a.debug = value == "true";
        }
      } else {
        a.flags.emplace_back(spec->name, value);
      }
      continue;
    }
    if (w == "--") continue;
    // Words are collected only until a command resolves, and any later word is rejected.
    if (a.command.empty()) {
      words.push_back(w);
      resolveCommand();
      continue;
    }
    throw Failure("unexpected argument \"" + w + "\" for \"tdl " + a.command + "\"");
  }
  if (a.command.empty()) {
    if (!words.empty() && words[0] == "chat") throw Failure("missing subcommand for \"tdl chat\" (export, ls)");
    throw Failure("missing command (download, chat export, chat ls, login, logout)");
  }
  // An explicit -n "" keeps an empty namespace, while an empty TDL_NS falls back to "default".
  if (!nsGiven) {
    const char* env = getenv("TDL_NS");
    a.ns = (env && *env) ? env : "default";
  }
  // Like every global flag, the proxy may come from the environment; the flag wins.
  if (!proxyGiven) {
    const char* env = getenv("TDL_PROXY");
    if (env && *env) a.proxy = env;
  }
  // The timeout is validated only here, after all words are read, and is kept as text.
  if (!a.reconnectTimeout.empty() && !parseDurationMs(a.reconnectTimeout))
    throw Failure("invalid argument \"" + a.reconnectTimeout +
                  "\" for \"--reconnect-timeout\" flag: time: invalid duration");
  return a;
}

// Never throws: other flags and words are ignored, a trailing -n with no value is skipped, and the
// last occurrence wins. The following word is not checked, so "-n -c" gives "-c".
std::string namespaceOf(const std::vector<std::string>& argv) {
  std::string ns;
  bool given = false;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& w = argv[i];
    if ((w == "-n" || w == "--ns") && i + 1 < argv.size()) {
      ns = argv[++i];
      given = true;
    } else if (startsWith(w, "-n=") || startsWith(w, "--ns=")) {
      ns = w.substr(w.find('=') + 1);
      given = true;
    }
  }
  if (!given) {
    const char* env = getenv("TDL_NS");
    ns = (env && *env) ? env : "default";
  }
  return ns;
}

}  // namespace tdlsim
