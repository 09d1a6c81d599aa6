// The real WebKitGTK window with the real operations, under a display (scripts/test.sh starts Xvfb):
// the page loads from the embedded files, a call and an event travel through the script-message bridge,
// navigation away from the page is refused, and a screenshot is saved to tests/artifacts/window.png.
// Exit status 77 (skipped) without a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app.h"
#include "core/registry.h"
#include "platform/dispatcher.h"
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
void finish() {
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

// A call through the page's message handler, answered through window.__ferryDeliver.
const char* kGreetThroughBridge = R"JS(
  return new Promise((resolve) => {
    const id = 900001, prev = window.__ferryDeliver;
    window.__ferryDeliver = (m) => {
      const msg = JSON.parse(m);
      if (msg.id === id) { window.__ferryDeliver = prev; resolve(msg.result); } else if (prev) prev(m);
    };
    window.webkit.messageHandlers.ferry.postMessage(JSON.stringify({id, name: 'Greet', args: ['Ann']}));
  });)JS";

// A proxy saved from the page comes back as the event settings:proxy.
const char* kProxyEvent = R"JS(
  return new Promise((resolve) => {
    const prev = window.__ferryDeliver;
    window.__ferryDeliver = (m) => {
      const msg = JSON.parse(m);
      if (msg.event === 'settings:proxy') { window.__ferryDeliver = prev; resolve(JSON.stringify(msg.payload)); }
      else if (prev) prev(m);
    };
    window.webkit.messageHandlers.ferry.postMessage(
      JSON.stringify({id: 900002, name: 'SetConfig', args: [{key: 'proxy', value: 'socks5://127.0.0.1:1080'}]}));
  });)JS";

const char* kLeave = "location.href = 'https://example.org/'; return 1;";

void takeScreenshot() {
  g_step = "screenshot";
  webkit_web_view_get_snapshot(
      g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!surface) {
          fail(err ? err->message : "no snapshot");
          if (err) g_error_free(err);
          return finish();
        }
        fs::create_directories(FERRY_ARTIFACTS);
        std::string path = std::string(FERRY_ARTIFACTS) + "/window.png";
        if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) fail("cannot write " + path);
        int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
        if (w != 1024 || h != 640) fail("snapshot is " + std::to_string(w) + "x" + std::to_string(h));
        std::printf("screenshot: %s (%dx%d)\n", path.c_str(), w, h);
        cairo_surface_destroy(surface);
        finish();
      },
      nullptr);
}

void afterLeave(const std::string&, const std::string&) {
  g_timeout_add(
      500,
      [](gpointer) -> gboolean {
        std::string uri = webkit_web_view_get_uri(g_view);
        if (uri.rfind("ferry://app/", 0) != 0) fail("navigated away to " + uri);
        takeScreenshot();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void afterEvent(const std::string& payload, const std::string& error) {
  if (!error.empty()) fail(error);
  else if (payload != R"({"display":"socks5://127.0.0.1:1080","enabled":true,"success":true})") fail("event payload " + payload);
  g_step = "navigation away";
  runPage(kLeave, afterLeave);
}

void afterGreet(const std::string& greeting, const std::string& error) {
  if (!error.empty()) fail(error);
  else if (greeting != "Hello Ann, It's show time!") fail("greeting " + greeting);
  g_step = "event";
  runPage(kProxyEvent, afterEvent);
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
            runPage(kGreetThroughBridge, afterGreet);
          });
  return g_step == "loading the page" ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::printf("no display: skipped\n");
    return 77;
  }
  std::string t = (fs::temp_directory_path() / "ferry-window-XXXXXX").string();
  std::string home = mkdtemp(t.data());
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) unsetenv(v);
  // Software rendering: the test display has no GPU.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);

  platform::DesktopOptions options;
  options.dispatcher = std::make_shared<platform::Dispatcher>([](const std::string& n) { return findOperation(n); });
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
  fs::remove_all(home);
  std::fflush(nullptr);
  _exit(g_failures == 0 ? 0 : 1);
}
