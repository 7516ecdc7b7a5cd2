#pragma once
// Durable SSH tabs: the shell runs inside a tmux session of its own on the
// server, so that a dropped connection re-attaches to it instead of starting
// a new shell. This file holds what does not need a connection: the session
// names and their check, the remote command lines, the parsing of tmux's
// answers and the tracker that follows which line of tmux's history sits at
// the top of the tab's screen.
//
// Our sessions live on a tmux server of their own (socket "vantrel"), so the
// options they need (no alternate screen, no status line, no prefix key, the
// title that reports tmux's history position) never touch the user's own
// tmux server. The user's configuration files are still read by tmux when
// the server starts, and are never written.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/models.h"

namespace vt::terminal {

// Every durable session name is this prefix and kDurableRandomLen lower-case
// hex digits; names are made here and checked against that shape before
// they go into a command line.
inline constexpr std::string_view kDurablePrefix = "vantrel-";
inline constexpr size_t kDurableRandomLen = 16;
// The tmux socket name (-L) of our server.
inline constexpr std::string_view kDurableSocket = "vantrel";
// The history our sessions keep, unless the user's tmux configuration sets
// its own: what a long drop can bring back.
inline constexpr int kDurableHistoryLimit = 50000;
// The window title tmux sets on our client; it carries the history size at
// the moment tmux draws, and never reaches the page.
inline constexpr std::string_view kDurableTitleMark = "vantrel-hist:";
// The line the set-up command prints when the server has no tmux.
inline constexpr std::string_view kNoTmuxAnswer = "vantrel-no-tmux";

std::string makeDurableName();
// Ok when `name` has the shape of a name made by makeDurableName.
Status checkDurableName(std::string_view name);

namespace durable_detail {

// The set-up command run before the shell: tells whether tmux is there
// (prints kNoTmuxAnswer when not), starts our server with its options when
// it is not running, and makes the session (cols x rows) when it does not
// exist. `name` must have passed checkDurableName.
std::string setupCommand(const std::string& name, int cols, int rows);
// The shell channel's command: attaches to the session.
std::string attachCommand(const std::string& name);
// Prints the history size, then the lines of the pane from `from` (tmux's
// line numbers: negative into the history) to the last history line, with
// their colours.
std::string captureCommand(const std::string& name, int64_t from);
std::string listCommand();
std::string killCommand(const std::string& name);

// Parses the answer of listCommand: our sessions only (other names are
// skipped).
std::vector<models::DurableSession> parseSessionList(std::string_view text);

// The lines [want, upTo) of tmux's history (absolute numbers, 0 = the
// oldest line tmux still has) out of a captureCommand answer asked for with
// `from`. `complete` is false when the answer starts after `want` (more
// lines came in the meantime than asked for: ask again with the returned
// `from`).
struct CaptureSlice {
  bool complete = false;
  int64_t historySize = 0;
  int64_t retryFrom = 0;
  std::vector<std::string> lines;
};
Result<CaptureSlice> sliceCapture(std::string_view text, int64_t from, int64_t want, int64_t upTo);

// The bytes that put `lines` into the tab's scroll-back, in order, above a
// cleared screen of `rows` rows: written from the top-left corner, then
// pushed up past the last row.
std::string joinBlock(const std::vector<std::string>& lines, int rows);

}  // namespace durable_detail

// Follows tmux's output to the tab as the tab's terminal sees it, to know
// which line of tmux's history is at the top of the tab's screen: the title
// mark gives it exactly whenever tmux draws its status (it is then removed
// from the output), and every line pushed off the top of the screen since
// then adds one. Also holds everything tmux sends before its first mark
// (the screen clear of a fresh attach), so the lines missed during a drop
// can be put in front of it.
class ScrollTracker {
 public:
  ScrollTracker(int cols, int rows) : cols_(cols), rows_(rows), bottom_(rows - 1) {}
  void resize(int cols, int rows);

  // Filters a block of tmux output: the marks are taken out; what is left
  // is returned. Before the first mark, nothing is returned: the block is
  // kept in held().
  std::string feed(std::string_view block);

  bool marked() const { return marked_; }
  // The history size the first mark reported.
  int64_t firstMark() const { return firstMark_; }
  // The history line at the top of the screen now; -1 while no mark has
  // told it.
  int64_t top() const { return known_ ? base_ + scrolled_ : -1; }
  // Lets everything through from now on without a mark (held output is
  // still taken with takeHeld); the position stays unknown until a mark.
  void release() { marked_ = true; }
  // Output kept back before the first mark; taken once.
  std::string takeHeld() { return std::exchange(held_, std::string()); }

  // A later mark that is ahead of the count: tmux skipped drawing the
  // lines [from, to) (it does so while a client is slow to take its output,
  // and when it redraws everything) and draws its whole screen next. `at`
  // is where in the output of the feed the redraw starts.
  struct Gap {
    size_t at;
    int64_t from, to;
  };
  std::vector<Gap> takeGaps() { return std::exchange(gaps_, {}); }

 private:
  void text(std::string_view s);
  void lineFeed();
  void csi(char final, const std::string& params);
  void osc(const std::string& body, std::string& out, std::string_view raw);

  int cols_, rows_;
  int x_ = 0, y_ = 0, top_ = 0, bottom_;
  int savedX_ = 0, savedY_ = 0;
  bool pendingWrap_ = false;
  bool autowrap_ = true;
  bool alt_ = false;
  bool marked_ = false;
  bool known_ = false;
  int64_t firstMark_ = 0;
  int64_t base_ = 0;
  int64_t scrolled_ = 0;
  std::string held_;
  std::vector<Gap> gaps_;
  // A sequence cut by the end of a block, kept for the next one.
  std::string partial_;
};

}  // namespace vt::terminal
