// Re-attaching a durable SSH tab after a gap of 10,000 lines, against a
// throwaway sshd (127.0.0.1) with tmux.
//
// A durable back end attaches to its tmux session; the connection is closed
// (the session stays, detached); the session's shell then prints 10,000
// numbered lines with nobody attached; a new back end is started for the
// same tab. Timed:
//   total      from the start of the new back end (TCP, handshake, login,
//              the tmux set-up command, the attach) until the output holds
//              the 10,000 missed lines and tmux's redraw after them;
//   after-login  the same less a plain shell's connect time (median of the
//              same number of plain starts), i.e. from the connection
//              coming back.
// Target: after-login at most 1 s. Also checks the seam: the missed lines
// come in order, each once, and tmux's screen starts with the next one.
// Medians of N runs.
//
// Usage: bench_durable_reattach [runs]   (default 5)
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "ssh_common.h"
#include "terminal/durable.h"
#include "terminal/ssh_terminal.h"

using namespace sshbench;
using vt::terminal::DurableLink;
using vt::terminal::OutputQueue;
using vt::terminal::OutputSender;
using vt::terminal::ShellRequest;

namespace {

constexpr int kGap = 10000;

// Everything a queue brings until `done` says so or `limit` passes.
bool readUntil(OutputQueue& q, std::string& text, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto b = q.popFor(std::chrono::milliseconds(20))) text += *b;
    if (done(text)) return true;
  }
  return false;
}

std::string tmuxAsUser(const std::string& args) {
  return "runuser -u " + std::string(vt::testing::kTestUser) + " -- tmux -L vantrel " + args;
}

struct Run {
  double total = 0;
  bool complete = false;
};

Run once(Setup& setup, const std::string& knownHosts, const std::shared_ptr<DurableLink>& link, int run) {
  Run r;
  // Each run's lines are its own: a re-attach also brings back what was on
  // the screen when the last run's connection closed.
  const std::string g = "r" + std::to_string(run) + "g";
  // Attached, then dropped.
  {
    auto q = std::make_shared<OutputQueue>(vt::terminal::kQueueBlocks);
    ShellRequest shell{link, nullptr};
    auto b = vt::terminal::startSSHTerminal(vt::Context(), setup.profile(), &setup.secrets, knownHosts, 120, 32,
                                            OutputSender(q), {}, shell);
    if (!b) {
      std::fprintf(stderr, "attach: %s\n", b.error().message.c_str());
      return r;
    }
    std::string text;
    readUntil(*q, text, [&](const std::string&) { return link->top.load() >= 0; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*b)->Close();
  }
  // The gap: printed with nobody attached; wait-for tells when it is done.
  const std::string cmd = "seq -f " + g + "%.0f 1 " + std::to_string(kGap) + "; tmux wait-for -S vtbench";
  if (std::system(tmuxAsUser("send-keys -t '=" + link->name + ":' '" + cmd + "' Enter").c_str()) != 0 ||
      std::system(tmuxAsUser("wait-for vtbench").c_str()) != 0) {
    std::fprintf(stderr, "gap: tmux failed\n");
    return r;
  }
  // Back: the missed lines, then tmux's drawing.
  auto q = std::make_shared<OutputQueue>(vt::terminal::kQueueBlocks);
  ShellRequest shell{link, nullptr};
  const auto t0 = Clock::now();
  auto b = vt::terminal::startSSHTerminal(vt::Context(), setup.profile(), &setup.secrets, knownHosts, 120, 32,
                                          OutputSender(q), {}, shell);
  if (!b) {
    std::fprintf(stderr, "re-attach: %s\n", b.error().message.c_str());
    return r;
  }
  // The last line comes with tmux's drawing, which follows the missed ones.
  const std::string last = g + std::to_string(kGap) + "\x1b[K";
  std::string text;
  bool got = readUntil(*q, text, [&](const std::string& t) { return t.find(last) != std::string::npos; },
                       std::chrono::seconds(30));
  r.total = ms(Clock::now() - t0);
  (void)(*b)->Close();
  if (!got) {
    std::fprintf(stderr, "re-attach: the missed lines did not come\n");
    r.total = -1;
    return r;
  }
  // The missed lines are g1 .. gK, each once and in order, and tmux's
  // first drawing after them starts at g(K+1): no line lost or repeated at
  // the seam. (Joined lines are written as ESC[m line ESC[m ESC[K, tmux's
  // own as line ESC[K.)
  const std::regex joined("\x1b\\[m(" + g + "\\d+)\x1b\\[m\x1b\\[K");
  const std::regex drawn("(?:^|[^\\d])(" + g + "\\d+)\x1b\\[K");
  std::vector<std::string> lines;
  size_t after = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), joined), e; it != e; ++it) {
    lines.push_back((*it)[1]);
    after = static_cast<size_t>(it->position(0) + it->length(0));
  }
  std::smatch top;
  std::string rest = text.substr(after);
  bool hasTop = std::regex_search(rest, top, drawn);
  r.complete = !lines.empty() && hasTop && top[1] == g + std::to_string(lines.size() + 1);
  for (size_t i = 0; i < lines.size() && r.complete; i++) r.complete = lines[i] == g + std::to_string(i + 1);
  if (!r.complete && std::getenv("VT_BENCH_DUMP")) std::ofstream(std::getenv("VT_BENCH_DUMP"), std::ios::binary) << text;
  if (!r.complete)
    std::fprintf(stderr, "seam: %zu missed lines joined, tmux's screen starts at %s\n", lines.size(),
                 hasTop ? top[1].str().c_str() : "?");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    std::printf("skipped: tmux is not installed\n");
    return 0;
  }
  Setup setup;
  if (auto why = setup.start(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  (void)std::system((tmuxAsUser("kill-server") + " 2>/dev/null").c_str());
  const std::string knownHosts = setup.dir + "/known_hosts";
  auto link = std::make_shared<DurableLink>(vt::terminal::makeDurableName());

  std::vector<double> totals, plain;
  bool allComplete = true;
  for (int i = 0; i < runs; i++) {
    Run r = once(setup, knownHosts, link, i);
    if (r.total < 0) return 1;
    totals.push_back(r.total);
    allComplete = allComplete && r.complete;
    // A plain shell's start until its first output, for the connect part.
    auto q = std::make_shared<OutputQueue>(vt::terminal::kQueueBlocks);
    auto t0 = Clock::now();
    auto b = vt::terminal::startSSHTerminal(vt::Context(), setup.profile(), &setup.secrets, knownHosts, 120, 32,
                                            OutputSender(q));
    if (b) {
      (void)q->popFor(std::chrono::seconds(10));  // the timings line
      (void)q->popFor(std::chrono::seconds(10));  // the shell's first output
      plain.push_back(ms(Clock::now() - t0));
      (void)(*b)->Close();
    }
  }
  (void)std::system((tmuxAsUser("kill-server") + " 2>/dev/null").c_str());

  const double total = median(totals), login = plain.empty() ? 0 : median(plain);
  std::printf("durable re-attach, gap of %d lines, %d runs (median):\n", kGap, runs);
  std::printf("  total (connect + tmux set-up + missed lines + redraw)  %8.1f ms\n", total);
  std::printf("  plain shell connect (first output)                     %8.1f ms\n", login);
  std::printf("  after-login                                            %8.1f ms  (target <= 1000 ms)\n",
              total - login);
  std::printf("  every missed line once: %s\n", allComplete ? "yes" : "NO");
  return allComplete ? 0 : 1;
}
