// The real WebKitGTK window during large batches: 20,000 and 40,000 small files with the Dashboard and
// with the Downloads screen shown, against the same batch through `ferryline --listen` with no page.
// Each round is a process of its own on a fresh home (the window rounds run this program again with
// --window, the application and its window inside it). Reported as min / median over the rounds:
//   - the batch's time (StartBatchDownload until its final state) and its ratio to the headless run;
//   - the CPU time and peak resident memory of the program and of its web process (WebKitWebProcess),
//     and the web process's CPU in the 3 s after the batch;
//   - the time from a pointer click (xdotool) on "Logs" during the batch to that screen's heading;
//   - the time from the batch's end until the screen and the status bar show its final figures;
//   - the longest time between two frames the page drew during the batch.
// And the window idle: the Downloads screen over 100,000 items (a quarter completed, the rest waiting,
// nothing running) against the floor, a bare WebKitGTK window on a static page, each measured over
// FERRY_BENCH_IDLE_S (30) seconds after FERRY_BENCH_IDLE_SETTLE_S (10) of quiet: the CPU of the window's
// processes (this program and every process below it, the web view's own among them) as a share of one
// core, and their wake-ups a second (the voluntary context switches of all their threads, those that
// start and end within the span included: each is a sleep that a wake-up ends), with the threads that
// wake most.
// And the window over a long history against the same page in headless Chromium over `ferryline --listen`
// (bench/page/chromium_peer.mjs): the Downloads screen opened 5 times over 100,000 items ("open"); a batch
// of 20,000 files running for 60 s with that screen open over them ("run"); "Resume all" of those items
// running for 60 s ("resume"): the RssAnon and CPU of the program and of the page's process, and the whole
// lists the page asked for.
// Needs xdotool and a display; without DISPLAY it runs itself under xvfb-run. FERRY_BENCH_ROUNDS
// (default 3), FERRY_BENCH_FILES (default "20000,40000") pick the rounds and batch sizes,
// FERRY_BENCH_ONLY=batch|idle|open|run|resume one case. Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/settings.h"
#include "core/registry.h"
#include "platform/dispatcher.h"
#include "platform/shell.h"
#include "bench/bench_util.h"
#include "bench/must.h"

using namespace ferry;
using bench::freePort;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
extern char** environ;

namespace {

constexpr int64_t kChat = 1700000101;
const char* kToken = "bench-window-token-0123456789abcdef0123";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double epochMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Figure {
  std::vector<double> v;
  void add(double x) {
    if (x >= 0) v.push_back(x);
  }
  void put(double x) { v.push_back(x); }  // a figure that may be below 0 (a change)
  double min() const { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
  double median() const {
    if (v.empty()) return -1;
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  std::string text(const char* unit, int digits = 0) const {
    if (v.empty()) return "n/a";
    char buf[96];
    std::snprintf(buf, sizeof buf, "min %.*f / median %.*f %s", digits, min(), digits, median(), unit);
    return buf;
  }
};

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

pid_t spawnWith(const std::vector<std::string>& args, const std::string& outPath) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int runAndWait(const std::vector<std::string>& args) {
  pid_t pid = spawnWith(args, "/dev/null");
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

bool working(const std::string& s) {
  return s == "downloading" || s == "checking_comments" || s == "pending" || s == "preparing" || s == "waiting";
}

// ---- one process's figures from /proc ----

double cpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double statusMB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return 0;
}

pid_t parentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// This process and every process below it.
std::vector<pid_t> processTree() {
  std::vector<pid_t> out{getpid()};
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t pid = std::atoi(name.c_str());
    for (pid_t p = parentOf(pid); p > 1; p = parentOf(p))
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// The web process of this program (a descendant named WebKitWebProcess).
pid_t webProcess() {
  for (pid_t pid : processTree()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(comm, c);
    if (pid != getpid() && c.rfind("WebKitWebProces", 0) == 0) return pid;
  }
  return 0;
}

// ---- the world: a fresh home with the engine's session of namespace "bench" and its account ----

struct Home {
  std::string path;
  int64_t account = 0;
};

// The temporary folder the process started with (each round points TMPDIR into its own home,
// which the next round removes).
const std::string& baseTmp() {
  static const std::string dir = fs::temp_directory_path().string();
  return dir;
}

Home seed(const std::string& engine, int files, const std::string& tag, int size = 256,
          const std::string& speed = "unlimited") {
  Home h;
  h.path = baseTmp() + "/ferry-bench-window-" + tag + "-" + std::to_string(getpid());
  fs::remove_all(h.path);
  fs::create_directories(h.path);
  setenv("HOME", h.path.c_str(), 1);
  setenv("TMPDIR", h.path.c_str(), 1);
  for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) unsetenv(v);
  json world = {
      {"speed", speed},
      {"accounts", {{{"key", "alice"}, {"phone", "+1 555 0100"}, {"code", "12345"}, {"user_id", 7012345601}}}},
      {"chats",
       {{{"id", kChat},
         {"title", "Bench"},
         {"type", "group"},
         {"generate",
          {{"count", files}, {"first_id", 1}, {"size", size}, {"name", "f_{id}.bin"}, {"text", "m {id}"}}}}}}};
  std::string worldPath = h.path + "/world.json";
  std::ofstream(worldPath) << world.dump();
  setenv("FERRY_SIM_WORLD", worldPath.c_str(), 1);
  runAndWait({engine, "login", "-n", "bench", "-T", "code", "--phone", "+1 555 0100"});
  runAndWait({engine, "login", "-n", "bench", "-T", "code", "--code", "12345"});
  database::setHandle(nullptr);
  if (Err e = database::InitDB()) std::fprintf(stderr, "InitDB: %s\n", errText(e).c_str());
  must(database::SaveConfig("downloadPath", h.path + "/dl"), "SaveConfig");
  must(database::handle()->insert(
           "INSERT INTO accounts (namespace, name, status, is_current) VALUES ('bench', 'b', 'active', 1)", {},
           &h.account),
       "insert");
  database::setHandle(nullptr);
  return h;
}

std::string dbPathOf(const Home& h) { return h.path + "/.ferry/ferry.db"; }

// Waits until the batch task is final; `progress` gets the downloaded files as they grow.
std::string waitFinal(const std::string& dbPath, const std::string& taskId, std::atomic<int64_t>* progress = nullptr) {
  Err err;
  auto db = database::Db::openReader(dbPath, &err);
  for (;;) {
    std::vector<database::Row> rows;
    if (db)
      must(db->query("SELECT status, downloaded_files FROM download_tasks WHERE task_id = ?", {taskId}, rows), "query");
    if (!rows.empty()) {
      if (progress) progress->store(rows[0].integer("downloaded_files"));
      if (!working(rows[0].text("status"))) return rows[0].text("status");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- headless: `ferryline --listen` and nothing reading its page ----

std::string post(int port, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Ferry-Token: " + kToken +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  size_t at = out.find("\r\n\r\n");
  return at == std::string::npos ? "" : out.substr(at + 4);
}

struct RunFigures {
  double batchMs = -1, appCpuS = -1, appPeakMB = -1, webCpuS = -1, webPeakMB = -1, webAfterCpuPct = -1, clickMs = -1,
         figuresMs = -1, frameGapMs = -1;
  std::string status;
};

RunFigures headlessRun(const std::string& app, const std::string& engine, int files) {
  RunFigures f;
  Home h = seed(engine, files, "headless");
  int port = freePort();
  setenv("FERRYLINE_TOKEN", kToken, 1);
  pid_t pid = spawnWith({app, "--listen", "127.0.0.1:" + std::to_string(port)}, h.path + "/app.log");
  for (int i = 0; i < 3000 && post(port, "/call/HasActiveDownloads", "[]").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double cpu0 = cpuSecondsOf(pid);
  auto t0 = Clock::now();
  json r = json::parse(post(port, "/call/StartBatchDownload",
                            json::array({{{"accountId", h.account}, {"chatId", std::to_string(kChat)}}}).dump()),
                       nullptr, false);
  std::string taskId = r.is_object() && r.contains("result") ? r["result"].value("taskId", "") : "";
  f.status = taskId.empty() ? "not started" : waitFinal(dbPathOf(h), taskId);
  f.batchMs = ms(Clock::now() - t0);
  f.appCpuS = cpuSecondsOf(pid) - cpu0;
  f.appPeakMB = statusMB(pid, "VmHWM:");
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  fs::remove_all(h.path);
  return f;
}

// ---- the window round (this program again, with --window) ----

struct WindowRound {
  int files = 0;
  std::string screen;  // "dashboard" or "downloads"
  std::string dbPath;
  int64_t account = 0;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  std::atomic<bool> started{false};
  RunFigures f;
} g;

// Runs a page function on the main thread and waits for its result as text (from another thread).
std::string evalPage(const std::string& body) {
  struct Call {
    std::string body, result;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
  } call;
  call.body = body;
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        webkit_web_view_call_async_javascript_function(
            g.view, c->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              auto* c = static_cast<Call*>(data);
              GError* err = nullptr;
              JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
              std::string text;
              if (v) {
                char* s = jsc_value_to_string(v);
                text = s ? s : "";
                g_free(s);
                g_object_unref(v);
              }
              if (err) g_error_free(err);
              std::lock_guard lock(c->m);
              c->result = text;
              c->done = true;
              c->cv.notify_all();
            },
            c);
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.m);
  call.cv.wait(lock, [&] { return call.done; });
  return call.result;
}

// Polls a page expression until it is true; the time it took in ms, or -1 after `limitMs`.
double waitPage(const std::string& condition, double limitMs) {
  auto t0 = Clock::now();
  while (ms(Clock::now() - t0) < limitMs) {
    if (evalPage("return Boolean(" + condition + ");") == "true") return ms(Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The screen point at the centre of the element of `selector`.
bool screenPoint(const std::string& selector, int* x, int* y) {
  std::string rect =
      evalPage("const r = document.querySelector('" + selector +
               "')?.getBoundingClientRect(); return r ? JSON.stringify([r.x + r.width / 2, r.y + r.height / 2]) : '';");
  json p = json::parse(rect, nullptr, false);
  if (!p.is_array() || p.size() != 2) return false;
  int ox = 0, oy = 0;
  std::atomic<bool> got{false};
  struct Origin {
    int* x;
    int* y;
    std::atomic<bool>* got;
  } o{&ox, &oy, &got};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* o = static_cast<Origin*>(data);
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g.view)), o->x, o->y);
        o->got->store(true);
        return G_SOURCE_REMOVE;
      },
      &o);
  while (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *x = ox + int(p[0].get<double>());
  *y = oy + int(p[1].get<double>());
  return true;
}

void clickScreen(int x, int y) {
  runAndWait({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

std::string figuresRight() {
  std::string q = "((s) => document.querySelector(s)?.textContent?.trim())";
  std::string statusBar = q + "('[data-testid=\"status-active\"] span:last-child') === '0'";
  if (g.screen == "dashboard")
    return statusBar + " && " + q + "('[data-testid=\"stat-active_tasks\"]') === '0' && " + q +
           "('[data-testid=\"stat-today_downloads\"]') === '" + std::to_string(g.files) + "'";
  return statusBar + " && ((" + q + "('[data-testid=\"downloads-stats\"]') || '').match(/\\d+/g) || [])[0] === '0'";
}

void windowRound() {
  // The page ready, the screen shown.
  waitPage("typeof window.__ferryDeliver === 'function' && document.querySelector('[data-nav=\"logs\"]')", 60000);
  std::string nav = g.screen == "dashboard" ? "dashboard" : "download_list";
  int navX = 0, navY = 0, logsX = 0, logsY = 0;
  screenPoint("[data-nav=\"" + nav + "\"]", &navX, &navY);
  screenPoint("[data-nav=\"logs\"]", &logsX, &logsY);
  clickScreen(navX, navY);
  waitPage("document.querySelector('[data-screen=\"" + g.screen + "\"] h1')", 30000);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  pid_t web = webProcess();
  rusage u0{};
  getrusage(RUSAGE_SELF, &u0);
  double web0 = web ? cpuSecondsOf(web) : 0;
  // The longest time between two frames the page draws while the batch runs.
  evalPage(
      "window.__benchGap = 0; window.__benchGapOn = true; let last = performance.now();"
      "const tick = (t) => { window.__benchGap = Math.max(window.__benchGap, t - last); last = t;"
      "if (window.__benchGapOn) requestAnimationFrame(tick); }; requestAnimationFrame(tick); return 1;");
  std::atomic<int64_t> progress{0};
  std::atomic<bool> finished{false};
  std::string status;
  Clock::time_point tEnd;
  auto t0 = Clock::now();
  std::thread batch([&] {
    json r = (*findOperation("StartBatchDownload"))(
        json::array({{{"accountId", g.account}, {"chatId", std::to_string(kChat)}}}));
    std::string taskId = r.value("taskId", "");
    status = taskId.empty() ? "not started" : waitFinal(g.dbPath, taskId, &progress);
    tEnd = Clock::now();
    finished = true;
  });
  // A click on "Logs" once a quarter of the files are in, then back to the screen.
  while (!finished && progress < g.files / 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!finished) {
    evalPage(
        "window.__benchHeading = 0; const seen = () => document.querySelector('[data-screen=\"logs\"] h1');"
        "const o = new MutationObserver(() => { if (seen()) { window.__benchHeading = performance.timeOrigin + "
        "performance.now(); o.disconnect(); } }); o.observe(document.body, {childList: true, subtree: true}); return "
        "1;");
    double clicked = epochMs();
    clickScreen(logsX, logsY);
    if (waitPage("window.__benchHeading > 0", 60000) >= 0)
      g.f.clickMs = std::atof(evalPage("return String(window.__benchHeading);").c_str()) - clicked;
    clickScreen(navX, navY);
  }
  batch.join();
  g.f.frameGapMs = std::atof(evalPage("window.__benchGapOn = false; return String(window.__benchGap);").c_str());
  rusage u1{};
  getrusage(RUSAGE_SELF, &u1);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  g.f.status = status;
  g.f.batchMs = ms(tEnd - t0);
  g.f.appCpuS = sec(u1.ru_utime) + sec(u1.ru_stime) - sec(u0.ru_utime) - sec(u0.ru_stime);
  double web1 = web ? cpuSecondsOf(web) : 0;
  g.f.webCpuS = web ? web1 - web0 : -1;
  double sinceEnd = ms(Clock::now() - tEnd);
  double shown = waitPage(figuresRight(), 30000);
  g.f.figuresMs = shown < 0 ? -1 : sinceEnd + shown;
  // The web process's work right after the batch.
  double webA = web ? cpuSecondsOf(web) : 0;
  auto tA = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (web) g.f.webAfterCpuPct = 100.0 * (cpuSecondsOf(web) - webA) / (ms(Clock::now() - tA) / 1000.0);
  g.f.appPeakMB = statusMB(getpid(), "VmHWM:");
  g.f.webPeakMB = web ? statusMB(web, "VmHWM:") : -1;
}

// The idle round (below): the screen idle, measured, its figures written; ends the process.
void idleRound();
// A history case's window round (below): the case run, its figures written; ends the process.
void historyRound();

// The window's page calls by name, as the dispatcher resolves them.
std::mutex pageCallsMutex;
std::map<std::string, int> pageCalls;
void countPageCall(const std::string& name) {
  std::lock_guard lock(pageCallsMutex);
  pageCalls[name]++;
}

int windowMain(int files, const std::string& screen, int64_t account, const std::string& dbPath) {
  g.files = files;
  g.screen = screen;
  g.account = account;
  g.dbPath = dbPath;
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  platform::DesktopOptions options;
  options.dispatcher = std::make_shared<platform::Dispatcher>([](const std::string& n) {
    countPageCall(n);
    return findOperation(n);
  });
  options.onStartup = [](std::shared_ptr<platform::Shell> shell) {
    app().OnStartup(shell);
    g.started = true;
  };
  options.onPageLoaded = [](void* view, void* window) {
    g.view = static_cast<WebKitWebView*>(view);
    g.window = GTK_WIDGET(window);
    static bool first = true;
    if (!first) return;
    first = false;
    std::thread([] {
      while (!g.started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (g.screen == "idle") idleRound();
      if (g.screen == "open" || g.screen == "run" || g.screen == "resume") historyRound();
      windowRound();
      const RunFigures& f = g.f;
      json out = {{"batchMs", f.batchMs}, {"appCpuS", f.appCpuS},     {"appPeakMB", f.appPeakMB},
                  {"webCpuS", f.webCpuS}, {"webPeakMB", f.webPeakMB}, {"webAfterCpuPct", f.webAfterCpuPct},
                  {"clickMs", f.clickMs}, {"figuresMs", f.figuresMs}, {"frameGapMs", f.frameGapMs},
                  {"status", f.status}};
      std::fprintf(stderr, "RESULT %s\n", out.dump().c_str());
      std::fflush(nullptr);
      _exit(0);
    }).detach();
  };
  std::string err = platform::runDesktopShell(options);
  std::fprintf(stderr, "window: %s\n", err.c_str());
  return 1;
}

// Runs this program again with `args` (its output into the home of `h`) and answers the object its
// RESULT line gives (empty when none); `status` gets its wait status.
json roundResult(const std::vector<std::string>& args, const Home& h, int* status) {
  std::string resultPath = h.path + "/result.txt";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (h.path + "/app.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, resultPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  *status = 0;
  if (pid > 0) waitpid(pid, status, 0);
  json out = json::object();
  std::ifstream in(resultPath);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    json j = json::parse(line.substr(7), nullptr, false);
    if (j.is_object()) out = j;
  }
  return out;
}

RunFigures windowRun(const std::string& self, const std::string& engine, int files, const std::string& screen) {
  RunFigures f;
  Home h = seed(engine, files, screen);
  int st = 0;
  json j =
      roundResult({self, "--window", std::to_string(files), screen, std::to_string(h.account), dbPathOf(h)}, h, &st);
  if (!j.empty()) {
    f.batchMs = j["batchMs"], f.appCpuS = j["appCpuS"], f.appPeakMB = j["appPeakMB"], f.webCpuS = j["webCpuS"];
    f.webPeakMB = j["webPeakMB"], f.webAfterCpuPct = j["webAfterCpuPct"], f.clickMs = j["clickMs"];
    f.figuresMs = j["figuresMs"], f.frameGapMs = j["frameGapMs"], f.status = j["status"];
  }
  if (f.status.empty()) f.status = "no result (exit " + std::to_string(WEXITSTATUS(st)) + ")";
  fs::remove_all(h.path);
  return f;
}

// ---- idle: the window over a large list with nothing running, against a bare WebKitGTK window ----

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The items of the idle case (FERRY_BENCH_IDLE_ITEMS, 100,000).
int idleItems() { return envInt("FERRY_BENCH_IDLE_ITEMS", 100000); }

std::string firstLine(const fs::path& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// This process's own figures come from getrusage (ended threads included, in microseconds); those of
// the processes below it from their threads (schedstat in nanoseconds: a clock tick is too coarse).
struct TreeSample {
  double selfCpuS = 0;
  long selfSleeps = 0;
  std::map<std::string, double> cpuS;  // "process/thread name #tid" -> run time
  std::map<std::string, long> sleeps;  // the same -> voluntary context switches
  Clock::time_point at;
};

// The run time (s) and voluntary switches of one thread, from its /proc/<pid>/task/<tid> folder.
std::pair<double, long> threadFigures(const fs::path& task) {
  double cpu = std::atof(firstLine(task / "schedstat").c_str()) / 1e9;
  std::ifstream st(task / "status");
  long n = -1;
  for (std::string line; std::getline(st, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::atol(line.c_str() + 24);
  return {cpu, n};
}

TreeSample sampleTree() {
  TreeSample s;
  s.at = Clock::now();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  s.selfCpuS = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  s.selfSleeps = u.ru_nvcsw;
  for (pid_t pid : processTree()) {
    fs::path base = "/proc/" + std::to_string(pid);
    std::string proc = (pid == getpid() ? "program:" : "") + firstLine(base / "comm");
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(base / "task", ec)) {
      std::string key = proc + "/" + firstLine(t.path() / "comm") + " #" + t.path().filename().string();
      auto [cpu, n] = threadFigures(t.path());
      s.cpuS[key] = cpu;
      if (n >= 0) s.sleeps[key] = n;
    }
  }
  return s;
}

// The tree's CPU (% of one core) and wake-ups a second over `seconds`, and its busiest threads.
// Threads of the processes below this one that start and end within the span (a collector's helpers,
// a pool's workers) are followed by a look every 100 ms: each counts up to its last look (the run time
// and switches of its last 100 ms may be missed). The looking thread's own cost is left out.
json measureIdle(int seconds) {
  const fs::path self = "/proc/thread-self";
  auto [ownCpu0, ownSleeps0] = threadFigures(self);
  TreeSample a = sampleTree();
  std::map<std::string, double> lastCpu = a.cpuS;
  std::map<std::string, long> lastSleeps = a.sleeps;
  const auto until = a.at + std::chrono::seconds(seconds);
  TreeSample b;
  for (;;) {
    auto next = std::min(Clock::now() + std::chrono::milliseconds(100), until);
    std::this_thread::sleep_until(next);
    b = sampleTree();
    for (const auto& [k, t] : b.cpuS) lastCpu[k] = t;
    for (const auto& [k, n] : b.sleeps) lastSleeps[k] = n;
    if (next >= until) break;
  }
  auto [ownCpu1, ownSleeps1] = threadFigures(self);
  double span = std::chrono::duration<double>(b.at - a.at).count();
  double cpu = b.selfCpuS - a.selfCpuS - (ownCpu1 - ownCpu0);
  long wakes = b.selfSleeps - a.selfSleeps - (ownSleeps1 - ownSleeps0);
  std::map<std::string, long> byThread;  // the tid left out: threads of one name together
  const std::string ownTid = " #" + std::to_string(gettid());
  for (const auto& [k, n] : lastSleeps) {
    if (k.size() > ownTid.size() && k.compare(k.size() - ownTid.size(), ownTid.size(), ownTid) == 0) continue;
    auto was = a.sleeps.find(k);
    long d = n - (was == a.sleeps.end() ? 0 : was->second);
    bool own = k.rfind("program:", 0) == 0;
    if (!own) wakes += d;
    byThread[own ? k.substr(8, k.rfind(" #") - 8) : k.substr(0, k.rfind(" #"))] += d;
  }
  for (const auto& [k, t] : lastCpu) {
    auto was = a.cpuS.find(k);
    if (k.rfind("program:", 0) != 0) cpu += t - (was == a.cpuS.end() ? 0 : was->second);
  }
  std::vector<std::pair<long, std::string>> top;
  for (const auto& [k, n] : byThread)
    if (n > 0) top.push_back({n, k});
  std::sort(top.rbegin(), top.rend());
  std::string busiest;
  for (size_t i = 0; i < top.size() && i < 6; i++) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%s %.2f/s", i ? ", " : "", top[i].second.c_str(), double(top[i].first) / span);
    busiest += buf;
  }
  return {{"cpuPct", 100.0 * cpu / span}, {"wakesPerS", double(wakes) / span}, {"busiest", busiest}};
}

// A page expression: the Downloads screen counts `total` items and shows a row.
std::string downloadsShown(int total) {
  return "((document.querySelector('[data-testid=\"downloads-stats\"]')?.textContent || '')"
         ".replace(/[,\\s]/g, '').match(/(\\d+)total/) || [])[1] === '" +
         std::to_string(total) + "' && document.querySelector('tr[data-item-id]')";
}

void idleRound() {
  int settle = envInt("FERRY_BENCH_IDLE_SETTLE_S", 10);
  int span = envInt("FERRY_BENCH_IDLE_S", 30);
  waitPage("typeof window.__ferryDeliver === 'function' && document.querySelector('[data-nav=\"download_list\"]')",
           60000);
  evalPage("document.querySelector('[data-nav=\"download_list\"]').click(); return 1;");
  double shown = waitPage(downloadsShown(idleItems()), 120000);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  json out = measureIdle(span);
  out["shownMs"] = shown;
  std::fprintf(stderr, "RESULT %s\n", out.dump().c_str());
  std::fflush(nullptr);
  _exit(0);
}

// The floor: a window of the program's size with a bare web view on a static page.
int bareMain() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 640);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::thread([] {
                       std::this_thread::sleep_for(std::chrono::seconds(envInt("FERRY_BENCH_IDLE_SETTLE_S", 10)));
                       json out = measureIdle(envInt("FERRY_BENCH_IDLE_S", 30));
                       std::fprintf(stderr, "RESULT %s\n", out.dump().c_str());
                       std::fflush(nullptr);
                       _exit(0);
                     }).detach();
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><h1>Downloads</h1><p>A static page.</p></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

// `count` items of one batch task in the database of `h` (a quarter completed, 20 downloading, the
// rest waiting): the start-up that follows marks the downloading ones paused, as after any stop.
void seedItems(const Home& h, int count, int64_t chatId = kChat) {
  database::setHandle(nullptr);
  if (Err e = database::InitDB()) std::fprintf(stderr, "InitDB: %s\n", errText(e).c_str());
  int done = count / 4;
  std::string n = std::to_string(count), d = std::to_string(done), chat = std::to_string(chatId),
              acc = std::to_string(h.account), now = "strftime('%Y-%m-%d %H:%M:%f000+00:00', 'now')";
  must(database::handle()->execScript(
           "BEGIN;"
           "INSERT INTO download_tasks (task_id, account_id, type, source, status, progress, total_files, "
           "downloaded_files, download_path, skip_same, file_types, created_at, started_at) VALUES ('bench-idle', " +
           acc + ", 'batch', 'Bench', 'downloading', 25, " + n + ", " + d + ", '" + h.path + "/dl', 0, '', " + now +
           ", " + now +
           ");"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           n +
           ") INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, expected_name, "
           "ext, size, text, progress, status, saved_path, url, created_at, completed_at) SELECT 'bench-idle', '', " +
           acc + ", " + chat + ", i, '" + chat +
           "_' || i || '_photo_' || i || '.jpg', 'jpg', 4096 + i * 7, "
           "'message ' || i, CASE WHEN i <= " +
           d + " THEN 100 WHEN i > " + std::to_string(count - 20) + " THEN 40 ELSE 0 END, CASE WHEN i <= " + d +
           " THEN 'completed' WHEN i > " + std::to_string(count - 20) +
           " THEN 'downloading' ELSE 'waiting' END, CASE WHEN i <= " + d + " THEN '" + h.path +
           "/dl/f' || i ELSE '' END, "
           "'https://t.me/c/" +
           chat + "/' || i, " + now + ", CASE WHEN i <= " + d + " THEN " + now +
           " END FROM n;"
           "COMMIT;"),
       "seed items");
  database::setHandle(nullptr);
}

// One idle round in a process of its own: the bare window (`bare`) or the program's over the items.
json idleRun(const std::string& self, const std::string& engine, bool bare) {
  Home h = seed(engine, 1, bare ? "idle-bare" : "idle");
  if (!bare) seedItems(h, idleItems());
  int st = 0;
  json out = bare ? roundResult({self, "--idle-bare"}, h, &st) : roundResult({self, "--idle", dbPathOf(h)}, h, &st);
  fs::remove_all(h.path);
  return out;
}

void idleCase(const std::string& self, const std::string& engine, int rounds) {
  Figure bareCpu, bareWakes, cpu, wakes, cpuRatio, wakesRatio, shown;
  std::string bareBusiest, busiest;
  for (int r = 0; r < rounds; r++) {
    json b = idleRun(self, engine, true);
    json a = idleRun(self, engine, false);
    bareCpu.add(b.value("cpuPct", -1.0)), bareWakes.add(b.value("wakesPerS", -1.0));
    cpu.add(a.value("cpuPct", -1.0)), wakes.add(a.value("wakesPerS", -1.0)), shown.add(a.value("shownMs", -1.0));
    if (b.value("cpuPct", 0.0) > 0) cpuRatio.add(a.value("cpuPct", -1.0) / b.value("cpuPct", 1.0));
    if (b.value("wakesPerS", 0.0) > 0) wakesRatio.add(a.value("wakesPerS", -1.0) / b.value("wakesPerS", 1.0));
    bareBusiest += "\n    round " + std::to_string(r + 1) + ": " + b.value("busiest", std::string("n/a"));
    busiest += "\n    round " + std::to_string(r + 1) + ": " + a.value("busiest", std::string("n/a"));
  }
  std::printf("window idle, %d s after %d s of quiet:\n", envInt("FERRY_BENCH_IDLE_S", 30),
              envInt("FERRY_BENCH_IDLE_SETTLE_S", 10));
  std::printf("  bare WebKitGTK window on a static page: CPU %s of a core, %s\n", bareCpu.text("%", 2).c_str(),
              bareWakes.text("wake-ups/s", 1).c_str());
  std::printf(
      "  the Downloads screen over %d items (shown after %s): CPU %s of a core (%s the bare), %s (%s the "
      "bare; goal <= 2x)\n",
      idleItems(), shown.text("ms").c_str(), cpu.text("%", 2).c_str(), cpuRatio.text("x", 2).c_str(),
      wakes.text("wake-ups/s", 1).c_str(), wakesRatio.text("x", 2).c_str());
  std::printf("  threads that woke most, bare:%s\n  threads that woke most, the program's window:%s\n",
              bareBusiest.c_str(), busiest.c_str());
  std::fflush(stdout);
}

// ---- history: the window against the same page in Chromium over --listen ----
// Two cases over a history of FERRY_BENCH_HISTORY (100,000) items:
//   open  the Downloads screen opened 5 times from the Dashboard;
//   run   a batch of 20,000 files running for FERRY_BENCH_RUN_S (60) seconds with the Downloads screen open.
// Both measure the program's process (RssAnon and CPU) and the page's (the window's web process;
// Chromium's renderers), and count the page's calls by name.

int historyItems() { return envInt("FERRY_BENCH_HISTORY", 100000); }
constexpr int kRunFiles = 20000;
constexpr int64_t kHistoryChat = kChat + 1;

// The page and the program as a case drives them.
struct Side {
  virtual ~Side() = default;
  // The Downloads screen opened from the Dashboard until it shows `total` items: ms, -1 when not.
  virtual double showDownloads(int total) = 0;
  virtual json call(const std::string& name, const json& args) = 0;
  virtual json calls() = 0;  // the page's calls so far, by name
  virtual pid_t program() = 0;
  virtual std::vector<pid_t> page() = 0;
};

double cpuOf(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += cpuSecondsOf(p);
  return s;
}
double anonOf(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += statusMB(p, "RssAnon:");
  return s;
}
int callsOf(const json& calls, const std::string& name) { return calls.is_object() ? calls.value(name, 0) : 0; }

struct WindowSide : Side {
  double showDownloads(int total) override {
    evalPage("document.querySelector('[data-nav=\"dashboard\"]').click(); return 1;");
    waitPage("document.querySelector('[data-screen=\"dashboard\"] h1')", 60000);
    evalPage("document.querySelector('[data-nav=\"download_list\"]').click(); return 1;");
    return waitPage(downloadsShown(total), 120000);
  }
  json call(const std::string& name, const json& args) override { return (*findOperation(name))(args); }
  json calls() override {
    std::lock_guard lock(pageCallsMutex);
    return json(pageCalls);
  }
  pid_t program() override { return getpid(); }
  std::vector<pid_t> page() override {
    pid_t w = webProcess();
    return w ? std::vector<pid_t>{w} : std::vector<pid_t>{};
  }
};

std::string cmdlineOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// `ferryline --listen` and bench/page/chromium_peer.mjs showing its page.
struct ChromiumSide : Side {
  pid_t app = -1, node = -1;
  int port = 0, toNode = -1;
  FILE* fromNode = nullptr;

  std::string start(const std::string& appPath, const Home& h) {
    port = freePort();
    setenv("FERRYLINE_TOKEN", kToken, 1);
    app = spawnWith({appPath, "--listen", "127.0.0.1:" + std::to_string(port)}, h.path + "/app.log");
    for (int i = 0; i < 3000 && post(port, "/call/HasActiveDownloads", "[]").empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::string script = std::string(FERRY_SOURCE_DIR) + "/bench/page/chromium_peer.mjs";
    const char* argv[] = {"node", script.c_str(), nullptr};
    if (posix_spawnp(&node, "node", &fa, nullptr, const_cast<char**>(argv), environ) != 0) node = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]), close(out[1]);
    toNode = in[1];
    fromNode = fdopen(out[0], "r");
    if (node < 0) return "node did not start";
    std::string r = ask("open http://127.0.0.1:" + std::to_string(port) + "/#token=" + kToken);
    return r.rfind("ok", 0) == 0 ? "" : r;
  }
  std::string ask(const std::string& line) {
    std::string l = line + "\n";
    if (write(toNode, l.data(), l.size()) != ssize_t(l.size())) return "error write";
    std::string a;
    for (int c; (c = fgetc(fromNode)) != EOF && c != '\n';) a.push_back(char(c));
    return a;
  }
  double showDownloads(int total) override {
    std::string a = ask("downloads " + std::to_string(total));
    return a.rfind("ok ", 0) == 0 ? std::atof(a.c_str() + 3) : -1;
  }
  json call(const std::string& name, const json& args) override {
    json r = json::parse(post(port, "/call/" + name, args.dump()), nullptr, false);
    return r.is_object() && r.contains("result") ? r["result"] : json();
  }
  json calls() override {
    std::string a = ask("calls");
    return a.rfind("ok ", 0) == 0 ? json::parse(a.substr(3), nullptr, false) : json();
  }
  pid_t program() override { return app; }
  std::vector<pid_t> page() override {
    std::vector<pid_t> out;
    for (pid_t pid : processTree()) {
      bool below = false;
      for (pid_t p = parentOf(pid); p > 1 && !below; p = parentOf(p)) below = p == node;
      if (below && cmdlineOf(pid).find("--type=renderer") != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  ~ChromiumSide() override {
    if (node > 0) {
      ask("quit");
      close(toNode);
      int st = 0;
      waitpid(node, &st, 0);
    }
    if (fromNode) fclose(fromNode);
    if (app > 0) {
      kill(app, SIGTERM);
      int st = 0;
      waitpid(app, &st, 0);
    }
  }
};

// The Downloads screen opened 5 times: each opening's time and the memory after it.
json openCase(Side& s) {
  json shown = json::array(), programMB = json::array(), pageMB = json::array();
  double cpuP = cpuSecondsOf(s.program()), cpuW = cpuOf(s.page());
  for (int i = 0; i < 5; i++) {
    shown.push_back(s.showDownloads(historyItems()));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the answer handed over, its text given back
    programMB.push_back(statusMB(s.program(), "RssAnon:"));
    pageMB.push_back(anonOf(s.page()));
  }
  return {{"shownMs", shown},
          {"programMB", programMB},
          {"pageMB", pageMB},
          {"programCpuS", cpuSecondsOf(s.program()) - cpuP},
          {"pageCpuS", cpuOf(s.page()) - cpuW},
          {"lists", callsOf(s.calls(), "GetDownloadItems")}};
}

// A batch running with the Downloads screen open: the memory and the work over FERRY_BENCH_RUN_S.
// With `resume` the history's open items are resumed ("Resume all") instead of a new batch.
json runCase(Side& s, int64_t account, const std::string& dbPath, bool resume = false) {
  double shown = s.showDownloads(historyItems());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Err err;
  auto db = database::Db::openReader(dbPath, &err);
  auto downloaded = [&] {
    std::vector<database::Row> rows;
    if (db) ignoreErr(db->query("SELECT SUM(downloaded_files) AS n FROM download_tasks", {}, rows), "bench");
    return rows.empty() ? int64_t(0) : rows[0].integer("n");
  };
  int64_t before = downloaded();
  json r =
      resume ? s.call("ResumeAllDownloads", json::array())
             : s.call("StartBatchDownload", json::array({{{"accountId", account}, {"chatId", std::to_string(kChat)}}}));
  if (!r.is_object() || !r.value("success", false)) return {{"error", "not started: " + r.dump()}};
  for (int i = 0; i < 6000 && downloaded() < before + 10; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json calls0 = s.calls();
  int64_t files0 = downloaded();
  double anon0 = statusMB(s.program(), "RssAnon:"), peak = anon0, page0 = anonOf(s.page());
  double cpuP = cpuSecondsOf(s.program()), cpuW = cpuOf(s.page());
  for (int i = 0; i < envInt("FERRY_BENCH_RUN_S", 60); i++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, statusMB(s.program(), "RssAnon:"));
  }
  json calls1 = s.calls();
  return {{"shownMs", shown},
          {"programStartMB", anon0},
          {"programGrowthMB", statusMB(s.program(), "RssAnon:") - anon0},
          {"programPeakGrowthMB", peak - anon0},
          {"pageGrowthMB", anonOf(s.page()) - page0},
          {"programCpuS", cpuSecondsOf(s.program()) - cpuP},
          {"pageCpuS", cpuOf(s.page()) - cpuW},
          {"files", downloaded() - files0},
          {"lists", callsOf(calls1, "GetDownloadItems") - callsOf(calls0, "GetDownloadItems")},
          {"progress", callsOf(calls1, "GetDownloadItemsProgress") - callsOf(calls0, "GetDownloadItemsProgress")}};
}

void historyRound() {
  waitPage("typeof window.__ferryDeliver === 'function' && document.querySelector('[data-nav=\"download_list\"]')",
           60000);
  WindowSide side;
  json out = g.screen == "open" ? openCase(side) : runCase(side, g.account, g.dbPath, g.screen == "resume");
  std::fprintf(stderr, "RESULT %s\n", out.dump().c_str());
  std::fflush(nullptr);
  _exit(0);
}

// One round of a history case in the window (a process of its own) or in Chromium.
json historyRun(const std::string& self, const std::string& app, const std::string& engine, const std::string& which,
                bool chromium) {
  bool run = which == "run", resume = which == "resume";
  // The batch's files take about a second each (the engine reports their progress, rows show
  // "downloading"); the resume's are small, so their events come fast.
  Home h = seed(engine,
                run      ? kRunFiles
                : resume ? historyItems()
                         : 1,
                "history-" + which, run ? 512 * 1024 : 4096,
                run      ? "2MB/s"
                : resume ? "1MB/s"
                         : "unlimited");
  seedItems(h, historyItems(), resume ? kChat : kHistoryChat);
  json out;
  if (!chromium) {
    int st = 0;
    out = roundResult({self, "--history", which, std::to_string(h.account), dbPathOf(h)}, h, &st);
  } else {
    ChromiumSide side;
    std::string why = side.start(app, h);
    if (!why.empty())
      out = {{"error", why}};
    else
      out = which == "open" ? openCase(side) : runCase(side, h.account, dbPathOf(h), resume);
  }
  fs::remove_all(h.path);
  return out;
}

void printOpen(const char* label, const std::vector<json>& rs) {
  Figure first, fifth, growth, pageGrowth, cpuP, cpuW, lists, shown;
  for (const json& r : rs) {
    if (!r.contains("programMB") || r["programMB"].size() < 5) continue;
    first.add(r["programMB"][0]), fifth.add(r["programMB"][4]);
    growth.put(r["programMB"][4].get<double>() - r["programMB"][0].get<double>());
    pageGrowth.put(r["pageMB"][4].get<double>() - r["pageMB"][0].get<double>());
    cpuP.add(r["programCpuS"]), cpuW.add(r["pageCpuS"]), lists.add(r["lists"]), shown.add(r["shownMs"][4]);
  }
  std::printf(
      "  %s: program RssAnon after the 1st opening %s, after the 5th %s: %s more (goal <= 60 MB); page's "
      "process %s more; CPU program %s, page %s; whole lists asked %s; 5th opening shown in %s\n",
      label, first.text("MB").c_str(), fifth.text("MB").c_str(), growth.text("MB").c_str(),
      pageGrowth.text("MB").c_str(), cpuP.text("s", 1).c_str(), cpuW.text("s", 1).c_str(), lists.text("").c_str(),
      shown.text("ms").c_str());
}

void printRun(const char* label, const std::vector<json>& rs, Figure* pageCpu) {
  Figure growth, peak, pageGrowth, cpuP, cpuW, files, lists, progress;
  std::string errors;
  for (const json& r : rs) {
    if (r.contains("error")) errors += " " + r["error"].get<std::string>();
    if (!r.contains("programGrowthMB")) continue;
    growth.put(r["programGrowthMB"]), peak.put(r["programPeakGrowthMB"]), pageGrowth.put(r["pageGrowthMB"]);
    cpuP.add(r["programCpuS"]), cpuW.add(r["pageCpuS"]), files.add(r["files"]), lists.add(r["lists"]);
    progress.add(r["progress"]);
    pageCpu->add(r["pageCpuS"]);
  }
  std::printf(
      "  %s: program RssAnon %s more at the end, %s at its peak (goal <= 150 MB); page's process %s more; "
      "CPU program %s, page %s; files %s; whole lists asked %s, progress asks %s%s\n",
      label, growth.text("MB").c_str(), peak.text("MB").c_str(), pageGrowth.text("MB").c_str(),
      cpuP.text("s", 1).c_str(), cpuW.text("s", 1).c_str(), files.text("").c_str(), lists.text("").c_str(),
      progress.text("").c_str(), errors.empty() ? "" : (";" + errors).c_str());
}

void historyCase(const std::string& self, const std::string& app, const std::string& engine, const std::string& which,
                 int rounds) {
  std::vector<json> window, chromium;
  for (int r = 0; r < rounds; r++) {
    window.push_back(historyRun(self, app, engine, which, false));
    chromium.push_back(historyRun(self, app, engine, which, true));
  }
  if (which == "open") {
    std::printf("the Downloads screen opened 5 times over %d items:\n", historyItems());
    printOpen("window", window);
    printOpen("Chromium over --listen", chromium);
  } else {
    if (which == "run")
      std::printf("a batch of %d files running for %d s, the Downloads screen open over %d items:\n", kRunFiles,
                  envInt("FERRY_BENCH_RUN_S", 60), historyItems());
    else
      std::printf("\"Resume all\" of those %d items running for %d s, the Downloads screen open over them:\n",
                  historyItems(), envInt("FERRY_BENCH_RUN_S", 60));
    Figure w, c;
    printRun("window", window, &w);
    printRun("Chromium over --listen", chromium, &c);
    if (c.median() > 0)
      std::printf("  the window's web process against Chromium's renderer: min %.2f / median %.2f x (goal <= 1.5x)\n",
                  w.min() / c.median(), w.median() / c.median());
  }
  std::fflush(stdout);
}

std::vector<int> batchSizes() {
  std::vector<int> out;
  std::string spec = std::getenv("FERRY_BENCH_FILES") ? std::getenv("FERRY_BENCH_FILES") : "20000,40000";
  std::stringstream ss(spec);
  for (std::string part; std::getline(ss, part, ',');)
    if (int n = std::atoi(part.c_str()); n > 0) out.push_back(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  database::configureSqliteAtStart();
  std::string self = fs::canonical("/proc/self/exe").string();
  if (argc >= 6 && std::string(argv[1]) == "--window")
    return windowMain(std::atoi(argv[2]), argv[3], std::atoll(argv[4]), argv[5]);
  if (argc >= 2 && std::string(argv[1]) == "--idle-bare") return bareMain();
  if (argc >= 3 && std::string(argv[1]) == "--idle") return windowMain(0, "idle", 0, argv[2]);
  if (argc >= 5 && std::string(argv[1]) == "--history") return windowMain(0, argv[2], std::atoll(argv[3]), argv[4]);

  std::string engine = std::getenv("FERRY_BENCH_ENGINE") ? std::getenv("FERRY_BENCH_ENGINE") : FERRY_ENGINE_PATH;
  std::string app = std::getenv("FERRY_BENCH_APP") ? std::getenv("FERRY_BENCH_APP") : FERRY_APP_PATH;
  if (engine.empty() || !fs::exists(engine) || app.empty() || !fs::exists(app)) {
    std::printf("bench_window: no engine or no ferryline executable (FERRY_BENCH_ENGINE, FERRY_BENCH_APP)\n");
    return 0;
  }
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    if (std::getenv("FERRY_BENCH_UNDER_XVFB")) {
      std::printf("bench_window: skipped (no display)\n");
      return 0;
    }
    setenv("FERRY_BENCH_UNDER_XVFB", "1", 1);
    std::fflush(nullptr);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", self.c_str(), nullptr);
    std::printf("bench_window: skipped (no display and no xvfb-run)\n");
    return 0;
  }
  // Asked once a display is there: xdotool cannot start without one.
  if (runAndWait({"xdotool", "version"}) != 0) {
    std::printf("bench_window: skipped (needs xdotool: make setup)\n");
    return 0;
  }
  int rounds = std::getenv("FERRY_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("FERRY_BENCH_ROUNDS"))) : 3;
  std::printf("load average before: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);
  std::string only = std::getenv("FERRY_BENCH_ONLY") ? std::getenv("FERRY_BENCH_ONLY") : "";
  bool batchCases = only.empty() || only == "batch";
  for (int files : batchCases ? batchSizes() : std::vector<int>{}) {
    Figure headless;
    for (int r = 0; r < rounds; r++) headless.add(headlessRun(app, engine, files).batchMs);
    std::printf("batch of %d files, headless (ferryline --listen, no page): %s\n", files, headless.text("ms").c_str());
    for (const char* screen : {"dashboard", "downloads"}) {
      Figure batch, ratio, appCpu, appPeak, webCpu, webPeak, webAfter, click, figures, gap;
      std::string statuses;
      for (int r = 0; r < rounds; r++) {
        RunFigures f = windowRun(self, engine, files, screen);
        batch.add(f.batchMs), appCpu.add(f.appCpuS), appPeak.add(f.appPeakMB), webCpu.add(f.webCpuS);
        webPeak.add(f.webPeakMB), webAfter.add(f.webAfterCpuPct), click.add(f.clickMs), figures.add(f.figuresMs);
        gap.add(f.frameGapMs);
        if (f.batchMs >= 0 && headless.median() > 0) ratio.add(f.batchMs / headless.median());
        statuses += (statuses.empty() ? "" : ",") + f.status;
      }
      std::printf("batch of %d files, window with the %s shown (%s):\n", files, screen, statuses.c_str());
      std::printf("  batch %s; against headless %s (goal <= 1.10x)\n", batch.text("ms").c_str(),
                  ratio.text("x", 2).c_str());
      std::printf("  program: CPU %s, peak resident %s\n", appCpu.text("s", 1).c_str(), appPeak.text("MB").c_str());
      std::printf("  web process: CPU %s, peak resident %s (goal <= 600 MB), CPU in the 3 s after %s\n",
                  webCpu.text("s", 1).c_str(), webPeak.text("MB").c_str(), webAfter.text("%").c_str());
      std::printf("  click on Logs during the batch to its heading: %s (goal <= 300 ms)\n", click.text("ms").c_str());
      std::printf("  longest time between two frames during the batch: %s\n", gap.text("ms").c_str());
      std::printf("  final figures shown after the batch's end: %s (goal <= 1000 ms; n/a: not within 30 s)\n",
                  figures.text("ms").c_str());
      std::fflush(stdout);
    }
  }
  if (only.empty() || only == "idle") idleCase(self, engine, rounds);
  for (const char* which : {"open", "run", "resume"})
    if (only.empty() || only == which) historyCase(self, app, engine, which, rounds);
  std::printf("load average after: %s\n", loadAverage().c_str());
  return 0;
}
