#pragma once
// The window shell: one GTK window with a WebKit view that shows the embedded
// page, the transport of bridge calls and events, clipboard access, and the
// calls of Startup and Shutdown.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell_context.h"
#include "shell/bridge_events.h"
#include "shell/bridge_transport.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vt::shell {

inline constexpr const char* kStartURI = "vantrel://app/index.html";
inline constexpr const char* kAutomationName = "vantrel-terminal";

class WindowShell : public app::ShellContext {
 public:
  // With `automation`, the web context accepts a WebDriver session and the
  // windows are made by that session instead of at start.
  WindowShell(app::App& app, bool automation);
  ~WindowShell() override;

  // Runs the GTK main loop until the last window is closed and Shutdown ran.
  // Returns 0, or 1 after a failure of the shell itself.
  int run();

  // ShellContext
  void publish(const std::string& name, const Json& payload) override;
  Result<std::string> pickUploadFile() override;
  Result<std::string> pickDownloadPath(const std::string& defaultName) override;
  Result<std::string> pickKeyFile() override;

  void closeWindow() override;
  Status openExternalURL(const std::string& url) override;

  // Closes every window without asking the page (used for SIGTERM and
  // SIGINT, and for the page's own CloseWindow).
  void closeAllWindows();
  // Makes SIGTERM and SIGINT close the window of the running shell. Called
  // first thing in main so an early signal is not lost.
  static void installQuitSignals();

 private:
  struct View {
    uint64_t id = 0;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    WindowShell* shell = nullptr;
    // The desktop drag over this view whose text/uri-list arrived (held,
    // so a later drag cannot come back under the same address), its local
    // paths, and a drop that came before its list did.
    GdkDragContext* dropDrag = nullptr;
    std::vector<std::string> dropPaths;
    GdkDragContext* dropWaiting = nullptr;
    int dropX = 0, dropY = 0;
    // A close request handed to the page that has not been answered yet,
    // and the timer that closes anyway when no answer comes.
    bool closeAsking = false;
    guint closeTimer = 0;
    // The window's place and size as last reported, written to the restore
    // file a moment after the last change and when the window goes.
    app::WindowGeometry geometry;
    bool geometryKnown = false;
    guint geometryTimer = 0;
  };

  // One file dialog asked for by a bridge call, answered once.
  struct Chooser {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    Result<std::string> answer = std::string();
    void finish(Result<std::string> a);
  };

  View* createView(bool controlledByAutomation);
  void onViewDestroyed(uint64_t id);
  void settle(uint64_t viewID, int64_t callID, bool ok, const std::string& jsonValue);
  void clipboardRead(uint64_t viewID, int64_t callID, bool primary);
  // Runs a script in a view; `done` gets its result as text: a string as
  // it is, a number in decimal, anything else empty.
  void evaluate(uint64_t viewID, std::string script, std::function<void(std::string)> done);
  void flushEvents();
  // While the page reports a drawing backlog over the limit for some
  // session, asks it again now and then so that session's waiting output
  // learns when it has drained.
  void watchPageBacklog();
  void startAppOnce();
  void shutdownAndQuit();
  // The window's close button: the page decides (it may ask about unsaved
  // text or running work). True keeps the window for now.
  bool onDeleteEvent(View* v);
  void destroyView(uint64_t id);
  // Window geometry: the saved one applied to a new window (kept on the
  // monitor it was on, or the nearest), changes noted and saved.
  void applySavedGeometry(GtkWindow* win);
  void noteGeometry(View* v);
  void saveGeometry(View* v);

  // File dialogs: runChooser waits on the calling thread, openChooser shows
  // the dialog on the main thread.
  enum class ChooserKind { Upload, Download, KeyFile };
  Result<std::string> runChooser(ChooserKind kind, std::string defaultName);
  void openChooser(std::shared_ptr<Chooser> request, ChooserKind kind, const std::string& defaultName);
  // Desktop drops.
  void watchDrops(View* v);
  void dropReceived(View* v, GdkDragContext* drag, std::vector<std::string> paths);
  void dropped(View* v, GdkDragContext* drag, int x, int y);
  static void forgetDrag(GdkDragContext*& drag);

  static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession*, gpointer self);

  static std::atomic<WindowShell*> running_;
  app::App& app_;
  bool automation_;
  WebKitWebContext* context_ = nullptr;
  std::map<uint64_t, View*> views_;  // main thread only
  uint64_t nextViewID_ = 1;
  bool started_ = false;
  // Addresses the page asked to open as a new window from a user's click
  // or key (WebKit's user-gesture flag), with when (steady clock, ms).
  // Written on the main thread, used up by OpenExternalURL's thread.
  static constexpr int64_t kGestureLifeMs = 5000;
  void noteGesture(const std::string& uri);
  std::mutex gestureMu_;
  std::condition_variable gestureCv_;
  std::vector<std::pair<std::string, int64_t>> gestures_;
  // Tests only (automation on, VANTREL_TEST_OPENED_URLS set): addresses to
  // open are appended to this file instead of going to the desktop.
  std::string openedURLsFile_;
  Status launchURL(const std::string& url);
  bool quitting_ = false;
  bool forceClose_ = false;  // main thread only: close without asking the page
  bool backlogPollActive_ = false;  // main thread only
  GtkWidget* chooserDialog_ = nullptr;  // main thread only; at most one open

  std::mutex choosersMu_;
  std::vector<std::shared_ptr<Chooser>> choosers_;  // waiting for an answer
  bool choosersClosed_ = false;                      // the window is going away

  EventQueue events_;
  BridgeTransport transport_;
};

}  // namespace vt::shell
