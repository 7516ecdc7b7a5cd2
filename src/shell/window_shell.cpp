#include "shell/window_shell.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.h"
#include "shell/app_logger.h"
#include "shell/bridge_drop.h"
#include "shell/bridge_script.h"

namespace vt::shell {
namespace {

// Event delivery and its flow control are EventQueue's (bridge_events.h).
// How often the page's drawing backlog is asked for while publishers wait.
constexpr guint kBacklogPollMs = 25;

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

const char* mimeFor(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

bool isOwnURI(const char* uri) {
  return uri && std::strncmp(uri, "vantrel://app/", std::strlen("vantrel://app/")) == 0;
}

// Serves the embedded page folder under vantrel://app/.
void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (!isOwnURI(uri) || path.find("..") != std::string::npos) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  std::string resource = "/vantrel/app" + path;
  GError* err = nullptr;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
  if (!bytes) {
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, mimeFor(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs `fn` on the main thread, after what is already queued there at
// `priority` or higher.
void postToMain(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A steady clock in milliseconds, never 0.
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

// Milliseconds since this process started (from /proc, so it includes the
// time before main ran).
long processAgeMs() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  // Field 22 (starttime) counted from the field after the command name.
  unsigned long long start = 0;
  int field = 2;
  for (const char* c = p + 1; *c; c++) {
    if (*c == ' ' && ++field == 22) {
      start = std::strtoull(c + 1, nullptr, 10);
      break;
    }
  }
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = sysconf(_SC_CLK_TCK);
  return static_cast<long>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000 - static_cast<long long>(start) * 1000 / hz);
}

// GLib, GTK and WebKit messages become the shell's log lines at info level.
GLogWriterOutput logWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < n; i++) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0)
      message = fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                     : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
    else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
      domain = fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                    : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
  }
  std::string text = domain.empty() ? message : domain + ": " + message;
  if (level & G_LOG_LEVEL_ERROR) appLogger.Fatal(text);
  if (level & G_LOG_LEVEL_CRITICAL) appLogger.Error(text);
  else if (level & G_LOG_LEVEL_WARNING) appLogger.Warning(text);
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) appLogger.Info(text);
  // debug lines are below the shell's log level
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::atomic<WindowShell*> WindowShell::running_{nullptr};

WindowShell::WindowShell(app::App& app, bool automation)
    : app_(app),
      automation_(automation),
      events_([this] { postToMain([this] { flushEvents(); }); }),
      transport_(app.methods(),
                 BridgeTransport::Hooks{
                     .settle = [this](uint64_t view, int64_t id, bool ok,
                                      std::string value) { settle(view, id, ok, value); },
                     .clipboardWrite =
                         [this](uint64_t view, int64_t id, std::string text, bool primary) {
                           gtk_clipboard_set_text(gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY
                                                                            : GDK_SELECTION_CLIPBOARD),
                                                  text.c_str(), static_cast<gint>(text.size()));
                           settle(view, id, true, "true");
                         },
                     .clipboardRead = [this](uint64_t view, int64_t id, bool primary) { clipboardRead(view, id, primary); },
                     .logError = [](const std::string& line) { appLogger.Error(line); },
                 }) {
  if (automation_) {
    const char* file = std::getenv("VANTREL_TEST_OPENED_URLS");
    if (file && *file) openedURLsFile_ = file;
  }
}

void WindowShell::installQuitSignals() {
  // GLib notes the signal at once and dispatches it from the main loop, so a
  // signal that comes while start-up is still running is not lost: it closes
  // the window as soon as the loop runs.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          if (WindowShell* shell = running_.load()) shell->closeAllWindows();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

WindowShell::~WindowShell() = default;

int WindowShell::run() {
  g_log_set_writer_func(logWriter, nullptr, nullptr);
  g_set_prgname("vantrel-terminal");
  g_set_application_name("Vantrel Terminal");
  if (!gtk_init_check(nullptr, nullptr)) {
    appLogger.Error("cannot open display");
    return 1;
  }
  gdk_set_program_class("vantrel-terminal");
  // The keyring is reached over the session bus; losing the bus must fail
  // those calls, not end the program (GLib's default for the shared bus).
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }

  context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context_, "vantrel", serveScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantrel");
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomationStarted), this);
  } else {
    createView(false);
  }

  running_.store(this);
  gtk_main();
  return 0;
}

void WindowShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), self);
}

WebKitWebView* WindowShell::onAutomationCreateView(WebKitAutomationSession*, gpointer self) {
  View* v = static_cast<WindowShell*>(self)->createView(true);
  return v ? v->view : nullptr;
}

WindowShell::View* WindowShell::createView(bool controlledByAutomation) {
  auto* v = new View();
  v->id = nextViewID_++;
  v->shell = this;

  // Each view has its own content manager so a message names its view.
  v->ucm = webkit_user_content_manager_new();
  std::string methods = "[";
  for (const auto& name : app_.methods().names()) {
    if (methods.size() > 1) methods += ",";
    methods += jsonText(name);
  }
  methods += "]";
  std::string script = kBridgeScript;
  auto at = script.find("__VANTREL_METHODS__");
  script.replace(at, std::strlen("__VANTREL_METHODS__"), methods);
  const char* allow[] = {"vantrel://app/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(v->ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(v->ucm, "script-message-received::vantrel",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* view = static_cast<View*>(data);
                     // Only our own page may call into the back end.
                     if (!isOwnURI(webkit_web_view_get_uri(view->view))) {
                       appLogger.Error("bridge message from a foreign page refused");
                       return;
                     }
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) {
                       appLogger.Error("bridge: message is not a string");
                       return;
                     }
                     char* text = jsc_value_to_string(value);
                     view->shell->transport_.onMessage(view->id, text ? text : "");
                     g_free(text);
                   }),
                   v);
  webkit_user_content_manager_register_script_message_handler(v->ucm, "vantrel");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", v->ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         controlledByAutomation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  GdkRGBA bg{15 / 255.0, 23 / 255.0, 42 / 255.0, 1.0};
  webkit_web_view_set_background_color(v->view, &bg);

  // The page draws its own menus.
  g_signal_connect(v->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // No other origin, no new windows: the bridge must never be reachable from
  // foreign content.
  g_signal_connect(v->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(req);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         (isOwnURI(uri) || (uri && std::strcmp(uri, "about:blank") == 0))) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     appLogger.Warning(std::string("refused navigation to ") + (uri ? uri : ""));
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // The page asks for a new window (window.open) when a link is clicked:
  // WebKit says whether a user's click or key started the request, which no
  // script can fake. That is the proof OpenExternalURL waits for; the
  // window itself is never made.
  g_signal_connect(v->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                     if (uri && webkit_navigation_action_is_user_gesture(action))
                       static_cast<View*>(data)->shell->noteGesture(uri);
                     return nullptr;
                   }),
                   v);
  g_signal_connect(v->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     appLogger.Error("web process terminated (reason " + std::to_string(static_cast<int>(reason)) +
                                     ")");
                   }),
                   nullptr);
  g_signal_connect(v->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* view = static_cast<View*>(data);
                     gtk_widget_destroy(view->window);
                   }),
                   v);
  watchDrops(v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(v->window);
  gtk_window_set_title(win, "Vantrel Terminal");
  gtk_window_set_default_size(win, 1360, 860);
  GdkGeometry hints{};
  hints.min_width = 1040;
  hints.min_height = 680;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0F172A; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(v->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GError* err = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/vantrel/icon/vantrel-icon.png", &err);
  if (icon) {
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  } else {
    appLogger.Warning(std::string("window icon: ") + err->message);
    g_error_free(err);
  }
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  applySavedGeometry(win);
  g_signal_connect(v->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* view = static_cast<View*>(data);
                     view->shell->noteGeometry(view);
                     return FALSE;
                   }),
                   v);
  g_signal_connect(v->window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer data) -> gboolean {
                     auto* view = static_cast<View*>(data);
                     if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) view->shell->noteGeometry(view);
                     return FALSE;
                   }),
                   v);
  g_signal_connect(v->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* view = static_cast<View*>(data);
                     return view->shell->onDeleteEvent(view) ? TRUE : FALSE;
                   }),
                   v);
  g_signal_connect(v->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* view = static_cast<View*>(data);
                     view->shell->onViewDestroyed(view->id);
                   }),
                   v);
  views_[v->id] = v;

  startAppOnce();
  webkit_web_view_load_uri(v->view, kStartURI);
  gtk_widget_show_all(v->window);
  return v;
}

// A moving or resizing window reports many sizes a second; the last one is
// written this long after it, so a killed process loses at most that much.
constexpr guint kGeometrySaveMs = 400;

void WindowShell::applySavedGeometry(GtkWindow* win) {
  auto saved = app_.savedWindowGeometry();
  if (!saved) return;
  app::WindowGeometry g = *saved;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  // The monitor under the window's middle, else the nearest one (the
  // monitor it was on may be gone).
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, g.x + g.width / 2, g.y + g.height / 2);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return;
  g.width = std::min(g.width, area.width);
  g.height = std::min(g.height, area.height);
  g.x = std::clamp(g.x, area.x, area.x + area.width - g.width);
  g.y = std::clamp(g.y, area.y, area.y + area.height - g.height);
  gtk_window_set_default_size(win, g.width, g.height);
  gtk_window_move(win, g.x, g.y);
  if (g.maximized) gtk_window_maximize(win);
}

void WindowShell::noteGeometry(View* v) {
  GtkWindow* win = GTK_WINDOW(v->window);
  GdkWindow* gdkWin = gtk_widget_get_window(v->window);
  const bool maximized = gdkWin && (gdk_window_get_state(gdkWin) & GDK_WINDOW_STATE_MAXIMIZED);
  // A maximized window keeps the place and size it had before, so that
  // leaving the maximized state after a restart goes back to them.
  if (!maximized || !v->geometryKnown) {
    gtk_window_get_position(win, &v->geometry.x, &v->geometry.y);
    gtk_window_get_size(win, &v->geometry.width, &v->geometry.height);
  }
  v->geometry.maximized = maximized;
  v->geometryKnown = true;
  if (v->geometryTimer) g_source_remove(v->geometryTimer);
  v->geometryTimer = g_timeout_add(kGeometrySaveMs, [](gpointer data) -> gboolean {
    auto* view = static_cast<View*>(data);
    view->geometryTimer = 0;
    view->shell->saveGeometry(view);
    return G_SOURCE_REMOVE;
  }, v);
}

void WindowShell::saveGeometry(View* v) {
  if (!v->geometryKnown) return;
  if (auto st = app_.saveWindowGeometry(v->geometry); !st)
    appLogger.Warning("window geometry not saved: " + st.error().message);
}

void WindowShell::startAppOnce() {
  if (started_) return;
  started_ = true;
  // Startup runs on a thread of its own while the page loads.
  std::thread([this] { app_.Startup(this); }).detach();
}

void WindowShell::onViewDestroyed(uint64_t id) {
  auto it = views_.find(id);
  if (it == views_.end()) return;
  View* v = it->second;
  views_.erase(it);
  if (v->closeTimer) g_source_remove(v->closeTimer);
  if (v->geometryTimer) {
    g_source_remove(v->geometryTimer);
    v->geometryTimer = 0;
    saveGeometry(v);
  }
  forgetDrag(v->dropDrag);
  forgetDrag(v->dropWaiting);
  g_object_unref(v->ucm);
  delete v;
  if (views_.empty()) shutdownAndQuit();
}

// How long the page has to answer a close request before the window closes
// anyway: a page that hangs or has died must not keep the window open.
constexpr guint kCloseAnswerMs = 5000;

bool WindowShell::onDeleteEvent(View* v) {
  if (quitting_ || forceClose_) return false;
  // A second request while the first is still unanswered: the page is not
  // answering, and the user means it.
  if (v->closeAsking) return false;
  v->closeAsking = true;
  const uint64_t id = v->id;
  struct Timer {
    WindowShell* shell;
    uint64_t id;
  };
  v->closeTimer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseAnswerMs,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timer*>(p);
        auto it = t->shell->views_.find(t->id);
        if (it != t->shell->views_.end()) {
          it->second->closeTimer = 0;
          appLogger.Warning("the page did not answer the close request; closing");
          t->shell->destroyView(t->id);
        }
        return G_SOURCE_REMOVE;
      },
      new Timer{this, id}, [](gpointer p) { delete static_cast<Timer*>(p); });
  // The page answers "held" when it asks the user first; it then calls
  // CloseWindow once the user agrees. Any other answer (no handler, an
  // error, a page that is gone) closes.
  evaluate(id,
           "window.__vantrelInternal?window.__vantrelInternal.closeRequest():'close'",
           [this, id](std::string answer) {
             auto it = views_.find(id);
             if (it == views_.end()) return;
             View* view = it->second;
             if (!view->closeAsking) return;
             view->closeAsking = false;
             if (view->closeTimer) {
               g_source_remove(view->closeTimer);
               view->closeTimer = 0;
             }
             if (answer != "held") destroyView(id);
           });
  return true;
}

void WindowShell::destroyView(uint64_t id) {
  auto it = views_.find(id);
  if (it == views_.end()) return;
  gtk_widget_destroy(it->second->window);
}

void WindowShell::closeWindow() {
  postToMain([this] { closeAllWindows(); });
}

void WindowShell::noteGesture(const std::string& uri) {
  std::lock_guard lk(gestureMu_);
  const int64_t now = steadyMs();
  // Kept a few seconds: the bridge call that asks to open it comes after.
  std::erase_if(gestures_, [&](const auto& g) { return now - g.second > kGestureLifeMs; });
  if (gestures_.size() < 16) gestures_.emplace_back(uri, now);
  gestureCv_.notify_all();
}

Status WindowShell::openExternalURL(const std::string& url) {
  // The page asks for the address as a new window from inside the click's
  // handler, then calls here; the window request may reach this side a
  // moment after the call. Each gesture opens one address once.
  {
    std::unique_lock lk(gestureMu_);
    auto match = [&] {
      const int64_t now = steadyMs();
      return std::find_if(gestures_.begin(), gestures_.end(),
                          [&](const auto& g) { return g.first == url && now - g.second <= kGestureLifeMs; });
    };
    gestureCv_.wait_for(lk, std::chrono::seconds(2), [&] { return match() != gestures_.end(); });
    auto it = match();
    if (it == gestures_.end())
      return fail(Error{ErrorKind::BadCall, "an address opens only from a click in the window"});
    gestures_.erase(it);
  }
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  postToMain([this, url, done] { done->set_value(launchURL(url)); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return fail("the desktop did not take the address in time");
  return answer.get();
}

Status WindowShell::launchURL(const std::string& url) {
  if (!openedURLsFile_.empty()) {
    std::ofstream out(openedURLsFile_, std::ios::app);
    out << url << "\n";
    return out ? ok() : fail("could not note the address");
  }
  GtkWindow* parent = views_.empty() ? nullptr : GTK_WINDOW(views_.begin()->second->window);
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &err)) {
    std::string why = err && err->message ? err->message : "no program takes the address";
    if (err) g_error_free(err);
    appLogger.Warning("could not open an address: " + why);
    return fail("could not open the address: " + why);
  }
  return ok();
}

void WindowShell::closeAllWindows() {
  forceClose_ = true;
  if (views_.empty()) {
    shutdownAndQuit();
    return;
  }
  std::vector<GtkWidget*> windows;
  for (auto& [id, v] : views_) windows.push_back(v->window);
  for (GtkWidget* w : windows) gtk_window_close(GTK_WINDOW(w));
}

void WindowShell::shutdownAndQuit() {
  if (quitting_) return;
  quitting_ = true;
  // A bridge call waiting on a file dialog is answered before the window
  // goes, so its thread does not wait for an answer that cannot come.
  {
    std::lock_guard lk(choosersMu_);
    choosersClosed_ = true;
    for (auto& c : choosers_) c->finish(fail("the window is closed"));
  }
  if (chooserDialog_) gtk_widget_destroy(chooserDialog_);
  events_.stop();
  transport_.stop();
  app_.Shutdown();
  gtk_main_quit();
}

void WindowShell::clipboardRead(uint64_t viewID, int64_t callID, bool primary) {
  struct Req {
    WindowShell* shell;
    uint64_t view;
    int64_t id;
  };
  gtk_clipboard_request_text(
      gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* r = static_cast<Req*>(data);
        r->shell->settle(r->view, r->id, true, jsonText(text ? text : ""));
        delete r;
      },
      new Req{this, viewID, callID});
}

void WindowShell::settle(uint64_t viewID, int64_t callID, bool ok, const std::string& jsonValue) {
  static std::once_flag firstAnswer;
  std::call_once(firstAnswer, [] {
    appLogger.Info("first bridge call answered " + std::to_string(processAgeMs()) + " ms after process start");
  });
  std::string script = "window.__vantrelInternal&&window.__vantrelInternal.settleText(" + std::to_string(callID) +
                       "," + (ok ? "true," : "false,") + jsonText(jsonValue) + ")";
  // At the same priority as event batches: an answer must not overtake the
  // events published before it (a tab's "connected" status, say).
  postToMain([this, viewID, script = std::move(script)]() mutable { evaluate(viewID, std::move(script), nullptr); });
}

void WindowShell::evaluate(uint64_t viewID, std::string script, std::function<void(std::string)> done) {
  struct Done {
    std::function<void(std::string)> fn;
  };
  auto it = views_.find(viewID);
  if (it == views_.end()) {
    if (done) done("");
    return;
  }
  webkit_web_view_evaluate_javascript(
      it->second->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* d = static_cast<Done*>(data);
        GError* err = nullptr;
        std::string value;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (v) {
          if (jsc_value_is_string(v) || jsc_value_is_number(v)) {
            char* text = jsc_value_to_string(v);
            if (text) value = text;
            g_free(text);
          }
          g_object_unref(v);
        }
        if (err) g_error_free(err);
        if (d->fn) d->fn(std::move(value));
        delete d;
      },
      new Done{std::move(done)});
}

void WindowShell::publish(const std::string& name, const Json& payload) {
  std::string error;
  // The main thread takes the batches, so it must never wait for room.
  bool mayWait = !g_main_context_is_owner(g_main_context_default());
  if (!events_.publish(name, payload, mayWait, &error) && !error.empty())
    appLogger.Error("event " + name + " dropped: " + error);
}

void WindowShell::flushEvents() {
  if (views_.empty()) {
    events_.dropAll();
    return;
  }
  while (auto batch = events_.takeBatch()) {
    bool express = batch->express;
    std::string script = "window.__vantrelInternal?window.__vantrelInternal.events([" + batch->events + "]):'0'";
    // Every view runs the batch; the first view's answer carries the
    // backlog (views show the same sessions).
    std::vector<uint64_t> ids;
    for (auto& [id, v] : views_) ids.push_back(id);
    for (size_t i = 0; i < ids.size(); i++) {
      std::function<void(std::string)> done;
      if (i == 0) {
        done = [this, express](std::string backlog) {
          if (events_.batchDone(backlog, express)) flushEvents();
          watchPageBacklog();
        };
      }
      evaluate(ids[i], i + 1 == ids.size() ? std::move(script) : script, std::move(done));
    }
  }
}

void WindowShell::watchPageBacklog() {
  if (backlogPollActive_ || !events_.backlogHigh()) return;
  backlogPollActive_ = true;
  g_timeout_add(
      kBacklogPollMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WindowShell*>(data);
        if (self->quitting_ || self->views_.empty() || !self->events_.backlogHigh()) {
          self->backlogPollActive_ = false;
          return G_SOURCE_REMOVE;
        }
        // A batch on its way reports the backlog when it has run.
        if (!self->events_.startPoll()) return G_SOURCE_CONTINUE;
        uint64_t id = self->views_.begin()->first;
        self->evaluate(id, "window.__vantrelInternal?window.__vantrelInternal.backlog():'0'",
                       [self](std::string backlog) { self->events_.pollAnswered(backlog); });
        return G_SOURCE_CONTINUE;
      },
      this);
}

// ---------------------------------------------------------------------------
// File dialogs. The bridge call's thread waits for the answer while the
// main thread shows the dialog and runs on; the dialog is GTK's own, modal
// over the window, and answers through its "response" signal rather than a
// nested main loop.

void WindowShell::Chooser::finish(Result<std::string> a) {
  std::lock_guard lk(mu);
  if (answered) return;
  answered = true;
  answer = std::move(a);
  cv.notify_all();
}

Result<std::string> WindowShell::pickUploadFile() { return runChooser(ChooserKind::Upload, ""); }

Result<std::string> WindowShell::pickDownloadPath(const std::string& defaultName) {
  return runChooser(ChooserKind::Download, defaultName);
}

Result<std::string> WindowShell::pickKeyFile() { return runChooser(ChooserKind::KeyFile, ""); }

Result<std::string> WindowShell::runChooser(ChooserKind kind, std::string defaultName) {
  auto request = std::make_shared<Chooser>();
  {
    std::lock_guard lk(choosersMu_);
    if (choosersClosed_) return fail("the window is closed");
    choosers_.push_back(request);
  }
  postToMain([this, request, kind, name = std::move(defaultName)] { openChooser(request, kind, name); });
  Result<std::string> answer = std::string();
  {
    std::unique_lock lk(request->mu);
    request->cv.wait(lk, [&] { return request->answered; });
    answer = request->answer;
  }
  std::lock_guard lk(choosersMu_);
  std::erase(choosers_, request);
  return answer;
}

void WindowShell::openChooser(std::shared_ptr<Chooser> request, ChooserKind kind, const std::string& defaultName) {
  const bool save = kind == ChooserKind::Download;
  if (quitting_ || views_.empty()) return request->finish(fail("the window is closed"));
  if (chooserDialog_) {
    // One question at a time; the open one comes to the front.
    gtk_window_present(GTK_WINDOW(chooserDialog_));
    return request->finish(fail("a file dialog is already open"));
  }
  GtkWindow* parent = GTK_WINDOW(views_.begin()->second->window);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      save ? "Save downloaded file" : kind == ChooserKind::KeyFile ? "Select private key file" : "Select file to upload",
      parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_show_hidden(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (kind == ChooserKind::KeyFile) {
    // Keys usually live in ~/.ssh; the chooser starts there when it exists.
    std::string ssh = std::string(g_get_home_dir()) + "/.ssh";
    if (g_file_test(ssh.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, ssh.c_str());
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, defaultName.c_str());
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

  auto* held = new std::shared_ptr<Chooser>(request);
  auto dropHeld = [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Chooser>*>(p); };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                          auto& req = *static_cast<std::shared_ptr<Chooser>*>(p);
                          std::string path;
                          if (response == GTK_RESPONSE_ACCEPT) {
                            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                              path = f;
                              g_free(f);
                            }
                          }
                          req->finish(std::move(path));
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        held, dropHeld, GConnectFlags(0));
  // Closed some other way (its window destroyed, the program ending): as if
  // cancelled, so the call never waits for ever.
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer p) {
                          auto& req = *static_cast<std::shared_ptr<Chooser>*>(p);
                          req->finish(std::string());
                        }),
                        new std::shared_ptr<Chooser>(request), dropHeld, GConnectFlags(0));
  chooserDialog_ = dialog;
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                     auto* shell = static_cast<WindowShell*>(self);
                     if (shell->chooserDialog_ == d) shell->chooserDialog_ = nullptr;
                   }),
                   this);
  gtk_widget_show(dialog);
}

// ---------------------------------------------------------------------------
// Desktop drops. WebKit keeps its own drop handling: the page still gets
// its DOM drop event, but WebKitGTK shows it no files of an outside drop (no
// "Files" type, an empty file list, and file: addresses held back from
// getData), so the page cannot learn what was dropped. Beside it the shell
// notes the text/uri-list that WebKit asks for while the drag is over the
// view, and at the drop publishes the local paths it names. The list
// usually arrives before the drop; when it comes after, the drop waits for
// it.

void WindowShell::forgetDrag(GdkDragContext*& drag) {
  if (drag) g_object_unref(drag);
  drag = nullptr;
}

void WindowShell::watchDrops(View* v) {
  g_signal_connect(v->view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint,
                                  guint, gpointer p) {
                     auto* view = static_cast<View*>(p);
                     gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
                     bool uriList = target && std::strcmp(target, "text/uri-list") == 0;
                     g_free(target);
                     if (!uriList) return;
                     const guchar* raw = gtk_selection_data_get_data(data);
                     gint n = gtk_selection_data_get_length(data);
                     std::string text = raw && n > 0 ? std::string(reinterpret_cast<const char*>(raw), n) : "";
                     view->shell->dropReceived(view, drag, localPathsFromURIList(text, g_get_host_name()));
                   }),
                   v);
  // Runs before WebKit's own handler and leaves the drop to it.
  g_signal_connect(v->view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer p) -> gboolean {
                     auto* view = static_cast<View*>(p);
                     view->shell->dropped(view, drag, x, y);
                     return FALSE;
                   }),
                   v);
}

void WindowShell::dropReceived(View* v, GdkDragContext* drag, std::vector<std::string> paths) {
  if (v->dropDrag != drag) {
    forgetDrag(v->dropDrag);
    v->dropDrag = GDK_DRAG_CONTEXT(g_object_ref(drag));
  }
  v->dropPaths = std::move(paths);
  if (v->dropWaiting == drag) {
    forgetDrag(v->dropWaiting);
    dropped(v, drag, v->dropX, v->dropY);
  }
}

void WindowShell::dropped(View* v, GdkDragContext* drag, int x, int y) {
  // A drag that the page itself started (from one pane to the other) is
  // the page's own business, whatever data it carries.
  if (gtk_drag_get_source_widget(drag)) {
    if (v->dropDrag == drag) forgetDrag(v->dropDrag);
    return;
  }
  if (v->dropDrag != drag) {
    // The list of this drag has not come yet.
    forgetDrag(v->dropWaiting);
    v->dropWaiting = GDK_DRAG_CONTEXT(g_object_ref(drag));
    v->dropX = x;
    v->dropY = y;
    return;
  }
  std::vector<std::string> paths = std::move(v->dropPaths);
  v->dropPaths.clear();
  forgetDrag(v->dropDrag);
  // A drop of web links or text names no local file: nothing to tell.
  if (!paths.empty()) publish(kDropEvent, dropPayload(paths, x, y));
}

}  // namespace vt::shell
