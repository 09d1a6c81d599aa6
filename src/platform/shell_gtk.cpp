// The desktop window: GTK 3 with a WebKitGTK 4.1 web view that shows the embedded page under the
// custom scheme ferry://app/. The GTK main thread owns the window and the view and does nothing else:
// the page's calls run on threads of their own; answers and events from any thread are gathered in one
// batch, which the main loop hands to the page function window.__ferryDeliver as one JSON array, at
// most one hand-over in flight and one per kBatchInterval while messages stream.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/shell.h"
#include "platform/webfiles.h"

namespace ferry::platform {
namespace {

constexpr const char* kScheme = "ferry";
constexpr const char* kOrigin = "ferry://app/";
// While messages stream, the page gets at most one batch in this time.
constexpr gint64 kBatchIntervalUs = 16000;
// Only the embedded page's own documents are ever shown: no frame inside it can load anything.
constexpr const char* kDocumentPolicy = "frame-src 'none'; child-src 'none'; object-src 'none'";

// Runs `fn` on the GTK main thread (at once when already there).
void onMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

// Zoom, as in a browser: Ctrl+plus and Ctrl+minus step the whole page (text and layout, so the
// page reflows at the size it then has) through these levels, Ctrl+0 goes back to 100 %. The
// level is the view's own, kept across the page's loads for as long as the window is open.
constexpr double kZoomLevels[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The level after `current` one step in `direction` (+1 or -1), kept within the range.
double nextZoomLevel(double current, int direction) {
  constexpr double kSame = 0.005;  // levels closer than this are one level
  if (direction > 0) {
    for (double level : kZoomLevels)
      if (level > current + kSame) return level;
    return kZoomLevels[std::size(kZoomLevels) - 1];
  }
  for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it)
    if (*it < current - kSame) return *it;
  return kZoomLevels[0];
}

// The window's key presses before the page gets them: the zoom keys (with Ctrl, Shift allowed for
// the layouts that need it for plus) change the view's zoom; every other key goes on to the page.
gboolean zoomKey(GtkWidget*, GdkEventKey* event, gpointer view) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
  auto* web = WEBKIT_WEB_VIEW(view);
  const double current = webkit_web_view_get_zoom_level(web);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: webkit_web_view_set_zoom_level(web, nextZoomLevel(current, +1)); return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract: webkit_web_view_set_zoom_level(web, nextZoomLevel(current, -1)); return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(web, 1.0); return TRUE;
    default: return FALSE;
  }
}

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(const DesktopOptions& options) : options_(options) {}

  std::string build();

  void setTitle(const std::string& title) override {
    onMain([self = shared_from_this(), title] { gtk_window_set_title(self->window_, title.c_str()); });
  }
  void show() override {
    onMain([self = shared_from_this()] {
      gtk_widget_show_all(GTK_WIDGET(self->window_));
      gtk_window_present(self->window_);
    });
  }
  void minimise() override {
    onMain([self = shared_from_this()] { gtk_window_iconify(self->window_); });
  }
  void toggleMaximise() override {
    onMain([self = shared_from_this()] {
      if (gtk_window_is_maximized(self->window_))
        gtk_window_unmaximize(self->window_);
      else
        gtk_window_maximize(self->window_);
    });
  }
  void quit() override {
    onMain([self = shared_from_this()] { self->beginClose(); });
  }
  void startDrag() override {
    onMain([self = shared_from_this()] { self->dragFromLastPress(); });
  }
  void openURL(const std::string& url) override { openExternalLink(url); }
  bool openExternalLink(const std::string& url) override {
    std::optional<std::string> target = externalLinkTarget(url);
    return target && openWithSystem(*target);
  }
  FolderChoice pickFolder(const std::string& title, const std::string& defaultDirectory) override;
  void emit(const std::string& name, const nlohmann::json& payload) override { deliver(eventMessage(name, payload)); }

  // Hands one message text to the page (from any thread).
  void deliver(std::string text) {
    if (batch_.add(std::move(text))) scheduleHandOver();
  }

 private:
  static void serveScheme(WebKitURISchemeRequest* request, gpointer);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self);
  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean buttonEvent(GtkWidget*, GdkEventButton* event, gpointer self);
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void beginClose();
  void dragFromLastPress();
  void submit(std::string message);
  // Adds the one main-loop source that hands the batch over (any thread).
  void scheduleHandOver();
  // Main thread only.
  void handOver();
  static void handedOver(GObject* view, GAsyncResult* result, gpointer self);

 public:
  // Calls that the page makes while the start-up hook still runs wait for it (main thread only).
  void startupFinished();

 private:
  bool ready_ = false;
  std::vector<std::string> held_;

  MessageBatch batch_;
  std::atomic<gint64> lastHandOverUs_{0};  // when the last batch went to the page (monotonic)
  // Main thread only: a batch is with the page; the next one waits for it.
  bool inFlight_ = false;
  bool waiting_ = false;

  DesktopOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closing_ = false;
  // The press that a drag region starts a move from (main thread only).
  bool pressed_ = false;
  guint pressButton_ = 0;
  double pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
};

void GtkShell::serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const WebFile* file = findWebFile(path ? path : "/");
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  std::string mime(file->mimeType);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kDocumentPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only the embedded origin is ever shown. A link elsewhere that the user clicked goes to the system
// browser; the page's documents allow no frames, so every navigation asked here is the main frame's.
gboolean GtkShell::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.rfind(kOrigin, 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool clickedByUser = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);
  if (clickedByUser) static_cast<GtkShell*>(data)->openExternalLink(target);
  return TRUE;
}

void GtkShell::scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // Calls are accepted only from the embedded page.
  const char* current = webkit_web_view_get_uri(shell->view_);
  if (!current || std::strncmp(current, kOrigin, std::strlen(kOrigin)) != 0) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (!shell->ready_) {
    shell->held_.push_back(std::move(message));
    return;
  }
  shell->submit(std::move(message));
}

void GtkShell::submit(std::string message) {
  if (!options_.dispatcher) return;
  auto self = shared_from_this();
  options_.dispatcher->submitMessage(std::move(message),
                                     [self](std::string reply) { self->deliver(std::move(reply)); });
}

void GtkShell::scheduleHandOver() {
  auto run = [](gpointer data) -> gboolean {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->inFlight_)
      shell->waiting_ = true;  // handedOver schedules it again
    else
      shell->handOver();
    return G_SOURCE_REMOVE;
  };
  // After a quiet time the batch goes at once; while messages stream, one batch per interval.
  gint64 since = g_get_monotonic_time() - lastHandOverUs_.load();
  if (since >= kBatchIntervalUs)
    g_idle_add_full(G_PRIORITY_DEFAULT, run, this, nullptr);
  else
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((kBatchIntervalUs - since + 999) / 1000), run, this,
                       nullptr);
}

void GtkShell::handOver() {
  std::string text = batch_.take();
  if (text.empty()) return;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  // The batch's text becomes the argument without a copy.
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GVariant* arg = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "m", arg);
  // The arguments are ours: the web view takes what it needs of them during the call and never sinks
  // a floating reference, so a floating one would keep every batch's text for good.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  inFlight_ = true;
  lastHandOverUs_.store(g_get_monotonic_time());
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__ferryDeliver === 'function') window.__ferryDeliver(m);", -1, args, nullptr, nullptr,
      nullptr, &GtkShell::handedOver, this);
  g_variant_unref(args);
}

void GtkShell::handedOver(GObject* view, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value) g_object_unref(value);
  if (err)
    g_error_free(err);  // a page that is not ready (or is loading again) drops the batch, as it would one message
  shell->inFlight_ = false;
  // A message that went alone may have left others waiting behind it.
  if (shell->waiting_ || !shell->batch_.empty()) {
    shell->waiting_ = false;
    shell->scheduleHandOver();
  }
}

void GtkShell::startupFinished() {
  ready_ = true;
  std::vector<std::string> held;
  held.swap(held_);
  for (auto& m : held) submit(std::move(m));
}

gboolean GtkShell::deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->beginClose();
  return TRUE;  // the window goes once the before-close hook has run
}

gboolean GtkShell::buttonEvent(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    shell->pressed_ = true;
    shell->pressButton_ = event->button;
    shell->pressX_ = event->x_root;
    shell->pressY_ = event->y_root;
    shell->pressTime_ = event->time;
  } else if (event->type == GDK_BUTTON_RELEASE && event->button == 1) {
    shell->pressed_ = false;
  }
  return FALSE;  // the page sees every press
}

void GtkShell::loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  if (event == WEBKIT_LOAD_FINISHED && shell->options_.onPageLoaded) shell->options_.onPageLoaded(view, shell->window_);
}

void GtkShell::dragFromLastPress() {
  if (!pressed_) return;  // the button is up again: no move
  pressed_ = false;
  gtk_window_begin_move_drag(window_, static_cast<gint>(pressButton_), static_cast<gint>(pressX_),
                             static_cast<gint>(pressY_), pressTime_);
}

void GtkShell::beginClose() {
  if (closing_) return;
  closing_ = true;
  gtk_widget_hide(GTK_WIDGET(window_));
  std::thread([self = shared_from_this()] {
    bool keepOpen = self->options_.onBeforeClose && self->options_.onBeforeClose(self);
    onMain([self, keepOpen] {
      if (keepOpen) {
        self->closing_ = false;
        gtk_widget_show_all(GTK_WIDGET(self->window_));
        return;
      }
      gtk_main_quit();
    });
  }).detach();
}

FolderChoice GtkShell::pickFolder(const std::string& title, const std::string& defaultDirectory) {
  if (onMainThread()) return {"", "the folder picker cannot run on the window's thread"};
  auto result = std::make_shared<std::promise<FolderChoice>>();
  auto future = result->get_future();
  onMain([self = shared_from_this(), title, defaultDirectory, result] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), self->window_,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    gtk_file_chooser_set_show_hidden(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, defaultDirectory.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* holder = new std::shared_ptr<std::promise<FolderChoice>>(result);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& promise = *static_cast<std::shared_ptr<std::promise<FolderChoice>>*>(data);
          FolderChoice choice;
          if (response == GTK_RESPONSE_ACCEPT) {
            char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            choice.path = path ? path : "";
            g_free(path);
          }
          promise->set_value(choice);
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<FolderChoice>>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

std::string GtkShell::build() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_decorated(window_, FALSE);
  // Transparent background where the screen can show it.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serveScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  g_signal_connect(content, "script-message-received::ferry", G_CALLBACK(&GtkShell::scriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, "ferry"))
    return "cannot register the page's message handler";

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::loadChanged), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::buttonEvent), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkShell::buttonEvent), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::deleteEvent), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(zoomKey), view_);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));  // the window itself stays hidden until start-up shows it
  webkit_web_view_load_uri(view_, kOrigin);
  return "";
}

}  // namespace

std::string runDesktopShell(const DesktopOptions& options) {
  // The web process's collector marks with one thread (the web process inherits this environment,
  // set here before any thread starts; a value set by the user stays). By default every collection
  // starts a helper thread per core, each waking dozens of times: the idle window over a long list
  // spent most of its wake-ups on them (7.8 a second against 2.8), while batches and opening the
  // 100,000-item list took as long with one marker.
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display (use --listen 127.0.0.1:PORT without one)";
  auto shell = std::make_shared<GtkShell>(options);
  if (std::string err = shell->build(); !err.empty()) return err;
  if (options.onStartup) {
    auto startup = options.onStartup;
    onMain([shell, startup] {
      std::thread([shell, startup] {
        startup(shell);
        onMain([shell] { shell->startupFinished(); });
      }).detach();
    });
  } else {
    shell->startupFinished();
  }
  // Interrupt and terminate close the window the way the user does.
  for (int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->quit();
          return G_SOURCE_CONTINUE;
        },
        shell.get());
  gtk_main();
  return "";
}

}  // namespace ferry::platform
