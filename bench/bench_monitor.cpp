// The cost of a monitor check: 100 and 500 enabled rules, each over a chat of its own, checked by
// `ferryline --listen` with passes following each other (FERRY_MONITOR_INTERVAL=10ms). Measured over
// the second pass (every check finds nothing new; the first one learns the baselines): the program's
// own CPU per check (utime + stime of /proc/PID/stat) and its engines' (cutime + cstime: the children
// it reaped), beside the same engine command started bare by this benchmark, as many times before and
// after the program's pass (its rusage). The program's cost of a check is its own CPU plus what its engine took beyond
// the bare one, given as a multiple of the bare run. Each case runs with the program as it is and with about 600 MB
// more resident (libferry_bench_ballast.so preloaded), to show whether an engine start costs more in a larger
// program. FERRY_BENCH_ONLY=100|500|100-big|500-big picks one case; min and median of 3 rounds.
// Prints its figures, asserts nothing.
#include <sys/resource.h>
#include <sys/wait.h>

#include "bench/app_harness.h"
#include "core/db/models.h"
#include "tdl/saved_messages.h"

using namespace bench;

namespace {

constexpr int64_t kFirstChat = 1700001000;
constexpr int kMessages = 30;
constexpr int kBallastMB = 540;
FILE* gOut = stdout;
std::vector<std::string>* gHomes = nullptr;  // the session's

// The stand-in engine's world: one account, `chats` chats of kMessages small files each.
void writeChats(const std::string& home, int chats) {
  json list = json::array();
  for (int i = 0; i < chats; i++)
    list.push_back(
        {{"id", kFirstChat + i},
         {"title", "Chat " + std::to_string(i)},
         {"type", "group"},
         {"generate",
          {{"count", kMessages}, {"first_id", 1}, {"size", 64}, {"name", "f_{id}.bin"}, {"text", "m {id}"}}}});
  json w = {{"speed", "unlimited"},
            {"accounts", {{{"key", "alice"}, {"phone", "+1 555 0100"}, {"code", "12345"}, {"user_id", 7012345601}}}},
            {"chats", list}};
  std::string path = home + "/world.json";
  std::ofstream(path) << w.dump();
  setenv("FERRY_SIM_WORLD", path.c_str(), 1);
}

// Processor time in milliseconds: the process's own and that of the children it reaped.
struct Cpu {
  double self = 0, children = 0;
};
Cpu cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t close = s.rfind(')');
  Cpu c;
  if (close == std::string::npos) return c;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string x; in >> x;) fields.push_back(x);
  // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  if (fields.size() < 15) return c;
  double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
  c.self = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * tick;
  c.children = (std::atof(fields[13].c_str()) + std::atof(fields[14].c_str())) * tick;
  return c;
}

int64_t journalCount(ferry::database::Db& db, const std::string& key) {
  std::vector<ferry::database::Row> rows;
  must(db.query("SELECT COUNT(*) AS n FROM log_entries WHERE message LIKE ?", {"%\"key\":\"" + key + "\"%"}, rows),
       "count");
  return rows.empty() ? 0 : rows[0].integer("n");
}

// The engine command of the check of `chat`, as the program builds it.
ferry::tdl::EngineLaunch checkCommand(const std::string& ns, int64_t chat, const std::string& out) {
  std::vector<std::string> args = {"chat", "export", "-n", ns,   "-c",    ferry::tdl::PeerChatID(std::to_string(chat)),
                                   "-T",   "last",   "-i", "20", "--all", "--with-content",
                                   "-o",   out};
  return ferry::tdl::engineLaunch(ferry::tdl::applyDefaultGlobalFlags(args), ns);
}

// The commands started bare, one after the other: CPU (ms) per run.
double bareRuns(const std::string& engine, const std::vector<ferry::tdl::EngineLaunch>& launches) {
  double total = 0;
  for (const auto& launch : launches) {
    std::vector<std::string> argv = {engine};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : launch.env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) continue;
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    total += (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  return launches.empty() ? 0 : total / double(launches.size());
}

struct Round {
  double selfPerCheck = 0, enginePerCheck = 0, barePerRun = 0, passSeconds = 0, rssMB = 0;
  int64_t checks = 0;
  double overhead() const { return barePerRun > 0 ? (selfPerCheck + enginePerCheck - barePerRun) / barePerRun : 0; }
};

bool waitCount(ferry::database::Db& db, const std::string& key, int64_t n, std::chrono::minutes limit) {
  auto until = Clock::now() + limit;
  while (journalCount(db, key) < n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

Round measure(const Programs& p, int rules, int ballastMB) {
  Round r;
  std::string home = freshHome("monitor-cpu", gHomes);
  writeChats(home, rules);
  int64_t account = signIn(p.engine, "bench");
  auto db = ferry::database::handle();
  std::string now = ferry::database::dbTime(ferry::database::now());
  for (int i = 0; i < rules; i++) {
    int64_t id = 0;
    must(db->insert(
             "INSERT INTO monitor_configs (account_id, chat_id, chat_numeric_id, chat_name, chat_type, enabled, "
             "latest_message_id, status, created_at, updated_at) VALUES (?, ?, '', ?, 'group', 1, '', 'idle', ?, ?)",
             {account, std::to_string(kFirstChat + i), "Chat " + std::to_string(i), now, now}, &id),
         "insert rule");
  }
  // The check commands, built as the program builds them from the same settings.
  std::vector<ferry::tdl::EngineLaunch> bare;
  for (int i = 0; i < rules; i++) bare.push_back(checkCommand("bench", kFirstChat + i, home + "/bare.json"));
  r.barePerRun = bareRuns(p.engine, bare);
  std::string dbPath = db->path();
  db.reset();
  ferry::database::setHandle(nullptr);

  setenv("FERRY_MONITOR_INTERVAL", "10ms", 1);
  if (ballastMB > 0) {
    setenv("LD_PRELOAD", FERRY_BALLAST_PATH, 1);
    setenv("FERRY_BENCH_BALLAST_MB", std::to_string(ballastMB).c_str(), 1);
  }
  App app;
  bool started = app.start(p.app, home + "/app.log");
  for (const char* v : {"FERRY_MONITOR_INTERVAL", "LD_PRELOAD", "FERRY_BENCH_BALLAST_MB"}) unsetenv(v);
  if (!started) return r;
  ferry::Err err;
  auto reader = ferry::database::Db::openReader(dbPath, &err);
  must(err, "open reader");
  // The first pass learns every rule's baseline; the second one, measured, finds nothing new.
  if (!waitCount(*reader, "monitoring_init_latest_id", rules, std::chrono::minutes(20))) {
    std::fprintf(gOut, "  the first pass did not end\n");
    app.stop();
    return r;
  }
  int64_t c0 = journalCount(*reader, "monitoring_no_new_messages");
  Cpu cpu0 = cpuOf(app.pid);
  auto t0 = Clock::now();
  bool passed = waitCount(*reader, "monitoring_no_new_messages", c0 + rules, std::chrono::minutes(20));
  Cpu cpu1 = cpuOf(app.pid);
  double wall = ms(Clock::now() - t0);
  r.checks = journalCount(*reader, "monitoring_no_new_messages") - c0;
  r.rssMB = double(procValue(app.pid, "status", "VmRSS:")) / 1024.0;
  app.stop();
  // The bare runs before and after the program's pass, so that a change of the machine's load meanwhile
  // weighs on both sides alike.
  r.barePerRun = (r.barePerRun + bareRuns(p.engine, bare)) / 2;
  if (!passed || r.checks <= 0) {
    std::fprintf(gOut, "  the second pass did not end\n");
    return r;
  }
  r.selfPerCheck = (cpu1.self - cpu0.self) / double(r.checks);
  r.enginePerCheck = (cpu1.children - cpu0.children) / double(r.checks);
  r.passSeconds = wall / double(r.checks) * rules / 1000.0;
  fs::remove_all(home);
  return r;
}

void report(const std::string& name, int rules, int ballastMB, const std::vector<Round>& rounds) {
  Figure self, engine, bare, over, pass, rss;
  for (const auto& r : rounds) {
    self.add(r.selfPerCheck);
    engine.add(r.enginePerCheck);
    bare.add(r.barePerRun);
    over.add(r.overhead());
    pass.add(r.passSeconds);
    rss.add(r.rssMB);
  }
  std::fprintf(gOut, "%s: %d rules, program resident %.0f / %.0f MB%s\n", name.c_str(), rules, rss.min(), rss.median(),
               ballastMB ? " (with the ballast)" : "");
  std::fprintf(gOut,
               "  per check (min / median ms): program %.2f / %.2f, its engine %.2f / %.2f; bare engine %.2f / %.2f\n",
               self.min(), self.median(), engine.min(), engine.median(), bare.min(), bare.median());
  std::fprintf(gOut,
               "  the program's cost beyond the bare run: %.2f / %.2f x the bare run (goal <= 0.75); "
               "pass %.1f / %.1f s\n",
               over.min(), over.median(), pass.min(), pass.median());
}

}  // namespace

int main() {
  ferry::database::configureSqliteAtStart();
  Programs p;
  if (!findPrograms("bench_monitor", &p)) return 0;
  Session session("bench-monitor");
  gOut = session.out;
  gHomes = &session.homes;
  struct Case {
    std::string name;
    int rules, ballastMB;
  };
  std::vector<Case> cases = {
      {"100", 100, 0}, {"100-big", 100, kBallastMB}, {"500", 500, 0}, {"500-big", 500, kBallastMB}};
  for (const auto& c : cases) {
    if (!selected(c.name)) continue;
    std::vector<Round> rs;
    for (int i = 0; i < rounds(); i++) rs.push_back(measure(p, c.rules, c.ballastMB));
    report(c.name, c.rules, c.ballastMB, rs);
  }
  return 0;
}
