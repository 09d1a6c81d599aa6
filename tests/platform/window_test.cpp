// The real WebKitGTK window with the real operations, under a display (scripts/test.sh starts Xvfb):
// the page loads from the embedded files, a call and an event travel through the script-message bridge
// (answers and events arrive in batches), calls that block hold no other call, navigation away from the
// page is refused, the zoom keys zoom the page as in a browser, only a link the user clicked goes to the
// system browser, large texts handed to the page leave the program's memory, and screenshots are saved
// to tests/artifacts/window.png and window-zoom200.png. Exit status 77 (skipped) without a display.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/registry.h"
#include "platform/dispatcher.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace fs = std::filesystem;
using namespace ferry;

namespace {

std::shared_ptr<platform::Shell> g_shell;
WebKitWebView* g_view = nullptr;
GtkWidget* g_window = nullptr;
bool g_started = false;
int g_failures = 0;
std::string g_step = "loading the page";

void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL (%s): %s\n", g_step.c_str(), what.c_str());
  ++g_failures;
}
void releaseBlocked();
void finish() {
  releaseBlocked();              // calls held by a failed step must not hold the close
  if (g_shell) g_shell->quit();  // the same close as the user's: before-close hook, then the shell returns
}

// Runs an async page function; `next` gets its result as text (or the error).
void runPage(const char* body, void (*next)(const std::string& result, const std::string& error)) {
  webkit_web_view_call_async_javascript_function(
      g_view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        std::string text, error;
        if (err) {
          error = err->message;
          g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        reinterpret_cast<void (*)(const std::string&, const std::string&)>(data)(text, error);
      },
      reinterpret_cast<gpointer>(next));
}

// Every page script below starts with this: a tap on window.__ferryDeliver that hands each message of a
// batch to whoever waits for it (the page's own bridge still gets every batch), and call(), which posts a
// call through the page's message handler and waits for its answer.
const std::string kPageTap = R"JS(
  if (!window.__testTap) {
    const bridge = window.__ferryDeliver, waiters = new Set();
    window.__testTap = waiters;
    window.__testBatches = [];
    window.__ferryDeliver = (m) => {
      bridge(m);
      const all = [].concat(typeof m === 'string' ? JSON.parse(m) : m);
      window.__testBatches.push(Array.isArray(typeof m === 'string' ? JSON.parse(m) : m));
      for (const x of all) for (const w of [...waiters]) if (w.pred(x)) { waiters.delete(w); w.resolve(x); }
    };
  }
  const waitFor = (pred) => new Promise((resolve) => window.__testTap.add({pred, resolve}));
  const call = (id, name, args) => {
    const answer = waitFor((x) => x.id === id);
    window.webkit.messageHandlers.ferry.postMessage(JSON.stringify({id, name, args}));
    return answer;
  };
)JS";

const std::string kGreetThroughBridge = kPageTap + R"JS(
  const answer = await call(900001, 'Greet', ['Ann']);
  return JSON.stringify({greeting: answer.result, arrays: window.__testBatches.every((b) => b)});)JS";

// Nine calls that block until released, then a tenth that must answer while they still block.
const std::string kBlockedCalls = kPageTap + R"JS(
  const blocked = [...Array(9).keys()].map((i) => call(910000 + i, 'TestBlock', []));
  const greet = await call(910100, 'Greet', ['Bo']);
  const released = await call(910101, 'TestRelease', []);
  const answers = await Promise.all(blocked);
  return JSON.stringify({greet: greet.result, blockedAtRelease: released.result, answers: answers.map((a) => a.result)});)JS";

// A proxy saved from the page comes back as the event settings:proxy.
const std::string kProxyEvent = kPageTap + R"JS(
  const event = waitFor((x) => x.event === 'settings:proxy');
  call(900002, 'SetConfig', [{key: 'proxy', value: 'socks5://127.0.0.1:1080'}]);
  return JSON.stringify((await event).payload);)JS";

// The page's own link operation: the answer is whether the browser was started.
const std::string kOpenLinks = kPageTap + R"JS(
  const ok = await call(900003, 'BrowserOpenURL', ['https://example.org/op?q=caf\u00e9']);
  const huge = await call(900004, 'BrowserOpenURL', ['https://example.org/' + 'a'.repeat(200000)]);
  return JSON.stringify([ok.result, huge.result]);)JS";

// A link the user clicks: the test puts it over the top-left corner and clicks it with the pointer.
const char* kPlaceLink = R"JS(
  const a = document.createElement('a');
  a.href = 'https://example.org/clicked';
  a.textContent = 'link';
  a.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:120px;z-index:2147483647;background:#fff';
  a.id = 'test-link';
  document.body.appendChild(a);
  return 1;)JS";

const char* kLeave = "location.href = 'https://example.org/'; return 1;";

// A frame is refused by the page's document policy (which says so with an event).
const char* kFrameRefused = R"JS(
  return await new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), {once: true});
    const frame = document.createElement('iframe');
    frame.src = 'ferry://app/';
    document.body.appendChild(frame);
    setTimeout(() => resolve('loaded'), 5000);
  });)JS";

std::string g_opened;  // the file the stand-in system browser writes each address it got into
std::mutex g_blockMutex;
std::condition_variable g_blockWake;
int g_blocked = 0;
bool g_released = false;

void releaseBlocked() {
  std::lock_guard lock(g_blockMutex);
  g_released = true;
  g_blockWake.notify_all();
}

// The call table of the window: the real operations and two that hold calls.
const platform::Handler* testOperation(const std::string& name) {
  static const platform::Handler block = [](const platform::json&) -> platform::json {
    std::unique_lock lock(g_blockMutex);
    ++g_blocked;
    g_blockWake.notify_all();
    g_blockWake.wait(lock, [] { return g_released; });
    return true;
  };
  // Releases the held calls once nine of them hold at the same time.
  static const platform::Handler release = [](const platform::json&) -> platform::json {
    std::unique_lock lock(g_blockMutex);
    g_blockWake.wait(lock, [] { return g_blocked >= 9 || g_released; });
    g_released = true;
    g_blockWake.notify_all();
    return g_blocked;
  };
  if (name == "TestBlock") return &block;
  if (name == "TestRelease") return &release;
  return findOperation(name);
}

std::string openedAddresses() {
  std::ifstream in(g_opened);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls next once the stand-in browser has recorded `expected` (the whole record), or fails after a while.
void whenOpened(std::string expected, void (*next)()) {
  struct Wait {
    std::string expected;
    void (*next)();
    int left = 200;
  };
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (openedAddresses() == w->expected || --w->left == 0) {
          if (openedAddresses() != w->expected) fail("the system browser got \"" + openedAddresses() + "\"");
          w->next();
          delete w;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      new Wait{std::move(expected), next});
}

const char* kOpenedByOperation = "https://example.org/op?q=caf%C3%A9\n";

// Hands an event of `device` (one of the display's seat) over to GTK as if it came from the display.
void dispatch(GdkEvent* e, GdkWindow* win, GdkDevice* device) {
  e->any.window = GDK_WINDOW(g_object_ref(win));
  gdk_event_set_device(e, device);
  gtk_main_do_event(e);
  gdk_event_free(e);
}

GdkSeat* seatOf(GdkWindow* win) { return gdk_display_get_default_seat(gdk_window_get_display(win)); }

// A press and release of the first button at (x, y) of the view, as the pointer gives them.
void clickAt(double x, double y) {
  GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(g_view));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    if (type == GDK_BUTTON_RELEASE) e->button.state = GDK_BUTTON1_MASK;
    dispatch(e, win, gdk_seat_get_pointer(seatOf(win)));
  }
}

void afterClick() { finish(); }

void clickLink() {
  g_step = "a link the user clicks";
  runPage(kPlaceLink, [](const std::string&, const std::string& error) {
    if (!error.empty()) fail(error);
    g_timeout_add(
        300,
        [](gpointer) -> gboolean {
          clickAt(60, 60);
          whenOpened(std::string(kOpenedByOperation) + "https://example.org/clicked\n", afterClick);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
}

// Saves what the view shows as tests/artifacts/<name>.png, checks its size and goes on to `next`.
void saveSnapshot(const char* name, void (*next)()) {
  webkit_web_view_get_snapshot(
      g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* shot = static_cast<std::pair<std::string, void (*)()>*>(data);
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!surface) {
          fail(err ? err->message : "no snapshot");
          if (err) g_error_free(err);
          delete shot;
          return finish();
        }
        fs::create_directories(FERRY_ARTIFACTS);
        std::string path = std::string(FERRY_ARTIFACTS) + "/" + shot->first + ".png";
        if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) fail("cannot write " + path);
        int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
        if (w != 1024 || h != 640) fail("snapshot is " + std::to_string(w) + "x" + std::to_string(h));
        std::printf("screenshot: %s (%dx%d)\n", path.c_str(), w, h);
        cairo_surface_destroy(surface);
        auto next = shot->second;
        delete shot;
        next();
      },
      new std::pair<std::string, void (*)()>(name, next));
}

// A key press (and its release) as the keyboard gives it to the window, with the modifiers `state`.
void pressKey(guint keyval, guint state) {
  GdkWindow* win = gtk_widget_get_window(g_window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(win)), keyval, &keys,
                                        &count) &&
      count > 0)
    code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = keyval;
    e->key.hardware_keycode = code;
    dispatch(e, win, gdk_seat_get_keyboard(seatOf(win)));
  }
}

// The page's size in CSS pixels: the window's 1024 x 640 divided by the zoom.
const char* kPageSize = "return JSON.stringify([innerWidth, innerHeight]);";

// Checks the view's zoom level and the page size it gives (within a pixel), then goes on to `next`.
void expectZoom(double level, void (*next)()) {
  double now = webkit_web_view_get_zoom_level(g_view);
  if (now < level - 0.001 || now > level + 0.001) fail("zoom level " + std::to_string(now));
  static double expected = 1;
  static void (*then)() = nullptr;
  expected = level;
  then = next;
  runPage(kPageSize, [](const std::string& got, const std::string& error) {
    int w = 0, h = 0;
    if (!error.empty())
      fail(error);
    else if (std::sscanf(got.c_str(), "[%d,%d]", &w, &h) != 2 || std::abs(w - 1024 / expected) > 1 ||
             std::abs(h - 640 / expected) > 1)
      fail("the page is " + got + " at zoom " + std::to_string(expected));
    then();
  });
}

// Calls next once the page has loaded again (the old one marked itself) and rendered, or fails after
// a while.
void whenPageReady(void (*next)()) {
  static void (*then)() = nullptr;
  static int left = 0;
  then = next;
  left = 100;
  g_timeout_add(
      100,
      [](gpointer) -> gboolean {
        runPage(
            "return !window.__testOld && typeof window.__ferryDeliver === 'function' && "
            "document.body.innerText.trim().length > 0;",
            [](const std::string& ready, const std::string&) {
              if (!then) return;
              if (ready == "true" || --left == 0) {
                if (ready != "true") fail("the page did not load again");
                auto next = then;
                then = nullptr;
                next();
              }
            });
        return then ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      nullptr);
}

// Ctrl+minus steps back one level; a plus without Ctrl is the page's; Ctrl+0 is 100 % again.
void zoomOutAndBack() {
  g_step = "Ctrl+minus and Ctrl+0";
  pressKey(GDK_KEY_minus, GDK_CONTROL_MASK);
  pressKey(GDK_KEY_plus, 0);
  expectZoom(1.75, [] {
    pressKey(GDK_KEY_0, GDK_CONTROL_MASK);
    expectZoom(1.0, clickLink);
  });
}

// Ctrl+plus five times (as Ctrl+=, Ctrl+Shift+plus and the keypad's plus give it) is 200 %: the
// page lays out in half the width and height, and keeps that zoom when it loads again.
void zoomKeys() {
  g_step = "zoom keys";
  pressKey(GDK_KEY_equal, GDK_CONTROL_MASK);
  pressKey(GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  pressKey(GDK_KEY_KP_Add, GDK_CONTROL_MASK);
  pressKey(GDK_KEY_plus, GDK_CONTROL_MASK);
  pressKey(GDK_KEY_plus, GDK_CONTROL_MASK);
  expectZoom(2.0, [] {
    saveSnapshot("window-zoom200", [] {
      g_step = "zoom kept when the page loads again";
      runPage("window.__testOld = true; location.reload(); return 1;",
              [](const std::string&, const std::string&) { whenPageReady([] { expectZoom(2.0, zoomOutAndBack); }); });
    });
  });
}

void takeScreenshot() {
  g_step = "screenshot";
  saveSnapshot("window", zoomKeys);
}

void afterFrame(const std::string& directive, const std::string& error) {
  if (!error.empty())
    fail(error);
  else if (directive != "frame-src")
    fail("a frame in the page: " + directive);
  takeScreenshot();
}

void afterLeave(const std::string&, const std::string&) {
  g_timeout_add(
      500,
      [](gpointer) -> gboolean {
        std::string uri = webkit_web_view_get_uri(g_view);
        if (uri.rfind("ferry://app/", 0) != 0) fail("navigated away to " + uri);
        // The scripted navigation did not reach the system browser.
        if (openedAddresses() != kOpenedByOperation) fail("the system browser got \"" + openedAddresses() + "\"");
        g_step = "a frame";
        runPage(kFrameRefused, afterFrame);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void leave() {
  g_step = "navigation away";
  runPage(kLeave, afterLeave);
}

void afterOpenLinks(const std::string& results, const std::string& error) {
  if (!error.empty())
    fail(error);
  else if (results != "[true,false]")
    fail("BrowserOpenURL answered " + results);
  whenOpened(kOpenedByOperation, leave);
}

void linkOperation() {
  g_step = "link operation";
  runPage(kOpenLinks.c_str(), afterOpenLinks);
}

// Large texts handed to the page are the page's once it has them: the program keeps none of them.
constexpr int kLargeTexts = 20;
constexpr size_t kLargeTextBytes = 16u << 20;
// Far above what the texts in flight and the web view's own buffers hold (about 48 MB here), far below
// what all of them would (about 400 MB).
constexpr double kLargeTextsKeptLimitMB = 160;
const std::string kLargeTextsSeen = kPageTap + R"JS(
  let seen = 0;
  while (seen < )JS" + std::to_string(kLargeTexts) +
                                    R"JS() {
    const x = await waitFor((m) => m.event === 'test:large');
    if (x.payload.length === )JS" + std::to_string(kLargeTextBytes) +
                                    R"JS() seen++;
  }
  return seen;)JS";

double residentAnonMB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) / 1024.0;
  return -1;
}

double g_anonBefore = 0;

void largeTexts() {
  g_step = "large texts handed over";
  g_anonBefore = residentAnonMB();
  runPage(kLargeTextsSeen.c_str(), [](const std::string& seen, const std::string& error) {
    if (!error.empty()) fail(error);
    if (seen != std::to_string(kLargeTexts)) fail("the page saw " + seen + " of the large texts");
    double kept = residentAnonMB() - g_anonBefore;
    std::printf("large texts: %d x %zu MiB handed over, %.1f MB kept\n", kLargeTexts, kLargeTextBytes >> 20, kept);
    if (kept > kLargeTextsKeptLimitMB) fail("the program kept " + std::to_string(kept) + " MB of the texts");
    linkOperation();
  });
  // The page waits for them from now on: the texts follow the script that waits.
  g_idle_add(
      [](gpointer) -> gboolean {
        const platform::json text = std::string(kLargeTextBytes, 'x');
        for (int i = 0; i < kLargeTexts; i++) g_shell->emit("test:large", text);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void afterEvent(const std::string& payload, const std::string& error) {
  if (!error.empty())
    fail(error);
  else if (payload != R"({"display":"socks5://127.0.0.1:1080","enabled":true,"success":true})")
    fail("event payload " + payload);
  largeTexts();
}

void afterBlockedCalls(const std::string& results, const std::string& error) {
  if (!error.empty())
    fail(error);
  else if (
      results !=
      R"({"greet":"Hello Bo, It's show time!","blockedAtRelease":9,"answers":[true,true,true,true,true,true,true,true,true]})")
    fail("calls beside blocked ones: " + results);
  g_step = "event";
  runPage(kProxyEvent.c_str(), afterEvent);
}

void afterGreet(const std::string& result, const std::string& error) {
  if (!error.empty())
    fail(error);
  else if (result != R"({"greeting":"Hello Ann, It's show time!","arrays":true})")
    fail("greeting " + result);
  g_step = "calls beside blocked ones";
  runPage(kBlockedCalls.c_str(), afterBlockedCalls);
}

// Waits until start-up has shown the window and the page has rendered.
gboolean poll(gpointer) {
  if (!g_started || !g_view || !gtk_widget_get_visible(g_window)) return G_SOURCE_CONTINUE;
  runPage("return typeof window.__ferryDeliver === 'function' && document.body.innerText.trim().length > 0;",
          [](const std::string& ready, const std::string&) {
            static bool going = false;
            if (ready != "true" || going) return;
            going = true;
            g_step = "call";
            runPage(kGreetThroughBridge.c_str(), afterGreet);
          });
  return g_step == "loading the page" ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::printf("no display: skipped\n");
    return 77;
  }
  platform::configureMemory();  // the program's own allocator set-up
  std::string t = (fs::temp_directory_path() / "ferry-window-XXXXXX").string();
  std::string home = mkdtemp(t.data());
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) unsetenv(v);
  // The session's services this test wakes (the accessibility registry, dconf) get its HOME, not the
  // caller's.
  Err spawnErr;
  if (auto c = platform::Child::spawn(
          {"/usr/bin/dbus-update-activation-environment", {"HOME"}, platform::childEnvironment()}, &spawnErr))
    ignoreErr(c->wait(), "without a session bus there is nothing to tell");
  // Software rendering: the test display has no GPU.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);

  platform::DesktopOptions options;
  // The system browser is a stand-in that records each address it is given.
  fs::create_directories(home + "/bin");
  g_opened = home + "/opened";
  std::ofstream(home + "/bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n";
  fs::permissions(home + "/bin/xdg-open", fs::perms::owner_all);
  std::ofstream(g_opened).flush();
  setenv("PATH", (home + "/bin:" + std::getenv("PATH")).c_str(), 1);

  options.dispatcher = std::make_shared<platform::Dispatcher>(testOperation);
  options.onStartup = [](std::shared_ptr<platform::Shell> shell) {
    app().OnStartup(shell);
    g_idle_add(
        [](gpointer) -> gboolean {
          g_started = true;
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };
  options.onBeforeClose = [](std::shared_ptr<platform::Shell> shell) { return app().OnBeforeClose(shell); };
  options.onPageLoaded = [](void* view, void* window) {
    static bool first = true;
    g_view = static_cast<WebKitWebView*>(view);
    g_window = GTK_WIDGET(window);
    if (first) g_timeout_add(100, poll, nullptr);
    first = false;
  };
  // The shell object arrives through the start-up hook; keep it for the final close.
  auto startup = options.onStartup;
  options.onStartup = [startup](std::shared_ptr<platform::Shell> shell) {
    g_shell = shell;
    startup(shell);
  };
  g_timeout_add_seconds(
      90,
      [](gpointer) -> gboolean {
        fail("timed out");
        finish();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  std::string err = platform::runDesktopShell(options);
  if (!err.empty()) fail(err);
  // The program's database watch still runs and would put a deleted database back (the folders
  // with it): the folder goes once this process image and its threads have (exec ends them all).
  std::fflush(nullptr);
  execl("/bin/sh", "sh", "-c", "rm -rf -- \"$1\"; exit \"$2\"", "sh", home.c_str(), g_failures == 0 ? "0" : "1",
        static_cast<char*>(nullptr));
  _exit(g_failures == 0 ? 0 : 1);
}
