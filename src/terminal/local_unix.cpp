// Local shell back end: a shell in a pseudo-terminal on this machine.
#include "terminal/local_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core_dumps.h"
#include "terminal/quote.h"

extern char** environ;

namespace vt::terminal {

namespace local_detail {

std::string chooseProgram(const std::string& shell) {
  if (!shell.empty()) return shell;
  const char* env = std::getenv("SHELL");
  if (env && *env) return env;
  return "/bin/sh";
}

namespace {
bool isExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}
}  // namespace

Result<std::string> lookPath(const std::string& file) {
  // Elements are separated by colons; an empty element means the current
  // folder. An empty or unset PATH has no elements.
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "";
  if (!list.empty()) {
    for (;;) {
      size_t colon = list.find(':');
      std::string dir(list.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string path = dir + "/" + file;
      if (isExecutable(path)) {
        // A shell found through a relative PATH entry would depend on the
        // folder the program happened to start in; refuse it.
        if (path[0] != '/')
          return fail("exec: " + quoteText(file) + ": cannot run executable found relative to current directory");
        return path;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return fail("exec: " + quoteText(file) + ": executable file not found in $PATH");
}

namespace {

// The start of a small /proc file; empty when it cannot be read.
std::string readProcFile(pid_t pid, const char* name, size_t limit) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out(limit, '\0');
  ssize_t n;
  do n = ::read(fd, out.data(), limit);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

std::string processName(pid_t pid) {
  // The name it was started by ("vim", where the kernel's own name is that
  // of the file behind the link, "vim.basic"), else the kernel's.
  std::string argv0 = readProcFile(pid, "cmdline", 4096);
  argv0.resize(std::strlen(argv0.c_str()));
  if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
  if (!argv0.empty() && argv0[0] == '-') argv0.erase(0, 1);
  if (!argv0.empty()) return argv0;
  std::string comm = readProcFile(pid, "comm", 64);
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  return comm.empty() ? "?" : comm;
}

std::string signalDescription(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

Status waitResult(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return ok();
    return fail("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(st));
    if (WCOREDUMP(st)) text += " (core dumped)";
    return fail(text);
  }
  return fail("exit status " + std::to_string(st));
}

}  // namespace local_detail

namespace {

struct LocalPty;
// Shells hung up and still inside their grace period. The grace ends on a
// detached thread, which dies with the process: at shutdown the manager kills
// these at once, or a shell that ignores SIGHUP would outlive the program.
// Never destroyed: a grace thread can still be running when the process
// exits and tears down its static objects.
std::mutex& graceMu = *new std::mutex;
std::vector<std::weak_ptr<LocalPty>>& inGrace = *new std::vector<std::weak_ptr<LocalPty>>;

void graceBegins(std::weak_ptr<LocalPty> p) {
  std::lock_guard lk(graceMu);
  inGrace.push_back(std::move(p));
}
void graceEnds(const LocalPty* p) {
  std::lock_guard lk(graceMu);
  std::erase_if(inGrace, [&](const std::weak_ptr<LocalPty>& w) {
    auto s = w.lock();
    return !s || s.get() == p;
  });
}


using Clock = std::chrono::steady_clock;
const char* const kPtmx = "/dev/ptmx";

// The type this terminal emulates, for the programs the shell runs.
const char* const kTermType = "xterm-256color";
const char* const kColorTerm = "truecolor";

// State shared by the back end, its reader and its waiter.
//
// The terminal file is non-blocking and every wait on it also polls `wake`,
// an eventfd that Close makes readable for good; so a reader or writer in
// progress returns at once when the terminal is closed, and the descriptor
// itself is released only when the last of them has left (a descriptor
// number must not be reused under a read that is still running).
struct LocalPty : std::enable_shared_from_this<LocalPty> {
  int master = -1;
  int wake = -1;

  std::mutex mu;  // closed, users, master (when released), pid, reaped, hungUp
  std::condition_variable reapedCv;
  bool closed = false;
  int users = 0;
  pid_t pid = -1;
  bool reaped = false;
  bool hungUp = false;
  std::atomic<bool> closing{false};

  // One Input at a time, so inputs never interleave. A flag under a lock
  // rather than a timed mutex: an Input queued behind one that waits for
  // the shell keeps its own bound, and the thread checker sees the hand-over.
  std::mutex writeMu;
  std::condition_variable writeCv;
  bool writing = false;

  std::shared_ptr<DoneChannel> done = std::make_shared<DoneChannel>();
  Signal readerDone;
  // When the reader sits waiting for data, the time it began (ns since the
  // clock's epoch); 0 while it reads or queues.
  std::atomic<int64_t> idleSince{0};
  // Bytes the reader has taken from the terminal so far.
  std::atomic<uint64_t> bytesRead{0};

  ~LocalPty() {
    if (master >= 0) ::close(master);
    if (wake >= 0) ::close(wake);
  }

  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    users++;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    if (--users == 0 && closed && master >= 0) {
      ::close(master);
      master = -1;
    }
  }
  void closeFile() {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    closing.store(true);
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    if (users == 0 && master >= 0) {
      ::close(master);
      master = -1;
    }
  }
  // Signals to the shell's process group while the shell is not reaped:
  // until then its pid (which is also the group's id, the shell leads its
  // own session) cannot belong to another process.
  void signalGroupLocked(int sig) {
    if (pid > 0 && !reaped) ::kill(-pid, sig);
  }
  void kill() {
    std::lock_guard lk(mu);
    signalGroupLocked(SIGKILL);
  }
  // The end of a shell: SIGHUP to its process group (SIGCONT too, so a
  // stopped member sees it), as a terminal that goes away does, which lets a
  // shell save its history and pass the hang-up on to its jobs; SIGKILL
  // follows only when the shell still runs after kHangupGrace. The wait runs
  // on a thread of its own, so no caller is held for it.
  void hangUp() {
    std::lock_guard lk(mu);
    if (hungUp || pid <= 0 || reaped) return;
    hungUp = true;
    signalGroupLocked(SIGHUP);
    signalGroupLocked(SIGCONT);
    try {
      graceBegins(weak_from_this());
      std::thread([self = shared_from_this()] {
        {
          std::unique_lock lk(self->mu);
          if (!self->reapedCv.wait_for(lk, kHangupGrace, [&] { return self->reaped; }))
            self->signalGroupLocked(SIGKILL);
        }
        graceEnds(self.get());
      }).detach();
    } catch (const std::exception&) {
      signalGroupLocked(SIGKILL);  // no thread to wait with: no grace
    }
  }
  // Whether no process holds the terminal side any more (or the terminal
  // itself is closed).
  bool terminalSideClosed() {
    if (!enter()) return true;
    pollfd p{master, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    leave();
    return n > 0 && (p.revents & POLLHUP);
  }

  enum class Wait { Ready, Closed, HungUp, TimedOut };
  // Waits until the terminal is ready for `events`, is closed, or reports
  // that its terminal side is gone; with a deadline, at most until then.
  Wait waitReady(short events, std::optional<Clock::time_point> deadline = std::nullopt) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Wait::TimedOut;
        timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd fds[2] = {{master, events, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wait::Ready;  // let the next read or write report the error
      }
      if (n == 0) continue;  // the deadline decides at the top
      if (fds[1].revents) return Wait::Closed;
      if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN & events)) return Wait::HungUp;
      return Wait::Ready;
    }
  }
};

Error closedError(const char* op) { return Error{ErrorKind::Closed, std::string(op) + " " + kPtmx + ": file already closed"}; }

// The reader thread. The terminal hands out at most a few kilobytes per
// read, so reads that follow each other without a wait are gathered into one
// block of up to 32768 bytes: a burst costs one queue item (one allocation,
// one wake-up of the output loop) per 32 KiB instead of per read, while a
// lone keystroke echo is queued as soon as the next read finds nothing. It
// ends at the first read error (end of file, or the EIO the terminal reports
// once nothing holds its terminal side), when the terminal is closed, or
// when the session's queue no longer takes blocks.
void readLoop(std::shared_ptr<LocalPty> pty, OutputSender output) {
  if (!pty->enter()) {
    pty->readerDone.fire();
    return;
  }
  std::unique_ptr<char[]> buf(new char[kMaxBlockBytes]);
  size_t have = 0;
  auto handOver = [&] {
    bool taken = output.send(std::string(buf.get(), have));
    have = 0;
    return taken;
  };
  bool queueOpen = true;
  while (!pty->closing.load(std::memory_order_relaxed)) {
    ssize_t n = ::read(pty->master, buf.get() + have, kMaxBlockBytes - have);
    if (n > 0) {
      pty->bytesRead.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      have += static_cast<size_t>(n);
      if (have == kMaxBlockBytes && !(queueOpen = handOver())) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (have > 0 && !(queueOpen = handOver())) break;
      pty->idleSince.store(Clock::now().time_since_epoch().count());
      auto w = pty->waitReady(POLLIN);
      pty->idleSince.store(0);
      if (w == LocalPty::Wait::Closed) break;
      continue;  // a hang-up shows as the read's EIO
    }
    break;
  }
  // Bytes read before the error still go out.
  if (queueOpen && have > 0) (void)handOver();
  pty->leave();
  pty->readerDone.fire();
}

// The waiter thread: reaps the shell and delivers its end result.
void waitLoop(std::shared_ptr<LocalPty> pty) {
  // Wait without reaping first, so that kill() can never hit a recycled pid.
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(pty->pid), &info, WEXITED | WNOWAIT);
  while (rc < 0 && errno == EINTR);
  int waitErr = rc < 0 ? errno : 0;
  int status = 0;
  {
    std::lock_guard lk(pty->mu);
    if (!waitErr) {
      pid_t r;
      do r = ::waitpid(pty->pid, &status, 0);
      while (r < 0 && errno == EINTR);
      if (r < 0) waitErr = errno;
    }
    pty->reaped = true;
  }
  pty->reapedCv.notify_all();
  Status result = waitErr ? fail(sysError("wait", waitErr)) : local_detail::waitResult(status);

  // Everything the shell wrote before it ended must be queued before its end
  // is reported. Once nothing holds the terminal side any more, the reader
  // takes the rest and then gets EIO, so wait for it (it may first wait for
  // room on the queue, for as long as the output loop needs). A leftover
  // background process that still holds the terminal side means no EIO:
  // then stop once the reader has sat idle for a moment since the shell
  // ended, or has read far more than the terminal can hold for the shell.
  constexpr auto kIdle = std::chrono::milliseconds(50);
  constexpr uint64_t kLeftoverBytes = 1 << 20;
  const int64_t endedAt = Clock::now().time_since_epoch().count();
  const uint64_t readAtEnd = pty->bytesRead.load();
  while (!pty->readerDone.waitFor(std::chrono::milliseconds(10))) {
    if (pty->terminalSideClosed()) continue;
    int64_t idle = pty->idleSince.load();
    if (idle != 0 && Clock::now().time_since_epoch().count() - std::max(idle, endedAt) >= Clock::duration(kIdle).count())
      break;
    if (pty->bytesRead.load() - readAtEnd > kLeftoverBytes) break;
  }
  pty->done->finish(std::move(result));
}

class localTerminal final : public sessionBackend {
 public:
  explicit localTerminal(std::shared_ptr<LocalPty> pty) : pty_(std::move(pty)) {}
  ~localTerminal() override { (void)Close(); }

  // The terminal is closed before the hang-up, so that an Input waiting for
  // room reports the close rather than the shell's end.
  Status Close() override {
    pty_->closeFile();
    pty_->hangUp();
    return ok();
  }

  std::shared_ptr<DoneChannel> Done() override { return pty_->done; }

  std::string CurrentFolder() override {
    pid_t pid;
    {
      std::lock_guard lk(pty_->mu);
      if (pty_->pid <= 0 || pty_->reaped) return std::string();
      pid = pty_->pid;
    }
    std::error_code ec;
    auto dir = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    return ec ? std::string() : dir.string();
  }

  // Waits at most kInputWait for the shell to take the bytes (a program
  // that does not read its input leaves the terminal's buffer full); after
  // it the rest is dropped and the call fails, as SSH input does.
  Status Input(std::string_view data) override {
    const auto deadline = Clock::now() + kInputWait;
    {
      std::unique_lock wl(pty_->writeMu);
      if (!pty_->writeCv.wait_until(wl, deadline, [&] { return !pty_->writing; }))
        return fail(kInputTimeoutError, ErrorKind::Timeout);
      pty_->writing = true;
    }
    struct Done {
      LocalPty* p;
      ~Done() {
        {
          std::lock_guard wl(p->writeMu);
          p->writing = false;
        }
        p->writeCv.notify_one();
      }
    } done{pty_.get()};
    if (!pty_->enter()) return fail(closedError("write"));
    struct Leave {
      LocalPty* p;
      ~Leave() { p->leave(); }
    } leave{pty_.get()};
    while (!data.empty()) {
      ssize_t w = ::write(pty_->master, data.data(), data.size());
      if (w > 0) {
        data.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto wait = pty_->waitReady(POLLOUT, deadline);
        if (wait == LocalPty::Wait::Closed) return fail(closedError("write"));
        if (wait == LocalPty::Wait::TimedOut) return fail(kInputTimeoutError, ErrorKind::Timeout);
        // With the shell gone the terminal takes a few kilobytes and then
        // never has room again, though it still polls as writable.
        if (wait == LocalPty::Wait::HungUp) return fail(sysError(std::string("write ") + kPtmx, EIO));
        continue;
      }
      return fail(sysError(std::string("write ") + kPtmx, w < 0 ? errno : EIO));
    }
    return ok();
  }

  Status Resize(int cols, int rows) override {
    if (!pty_->enter()) return fail(closedError("ioctl"));
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(static_cast<uint16_t>(rows));
    ws.ws_col = static_cast<unsigned short>(static_cast<uint16_t>(cols));
    int rc = ::ioctl(pty_->master, TIOCSWINSZ, &ws);
    int err = errno;
    pty_->leave();
    if (rc != 0) return fail(sysError(std::string("ioctl ") + kPtmx, err));
    return ok();
  }

  // The terminal's foreground process group against the shell's own (the
  // shell leads its session, so its group id is its pid). A job the shell
  // started in the foreground has a group of its own.
  Result<std::string> ForegroundProgram() override {
    if (!pty_->enter()) return fail(closedError("ioctl"));
    pid_t group = ::tcgetpgrp(pty_->master);
    int err = errno;
    pty_->leave();
    if (group < 0) return fail(sysError(std::string("tcgetpgrp ") + kPtmx, err));
    pid_t shell;
    {
      std::lock_guard lk(pty_->mu);
      if (pty_->reaped) return std::string();
      shell = pty_->pid;
    }
    if (group == 0 || group == shell) return std::string();
    return local_detail::processName(group);
  }

 private:
  std::shared_ptr<LocalPty> pty_;
};

// What a child reports through the close-on-exec pipe when it could not
// become the shell.
struct ChildFailure {
  int err;
};

[[noreturn]] void childFail(int pipeFd, int err) {
  ChildFailure f{err};
  (void)!::write(pipeFd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void runChild(int slave, int pipeFd, const char* path, char* const argv[], char* const envp[],
                           const rlimit& coreLimit, const char* cwd) {
  // Start from a clean signal state: the shell is a fresh session and must
  // not inherit signals this process ignores or blocks (SIGPIPE, say).
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // This process keeps secrets out of core files; the user's own programs
  // get the core limit back that it started with.
  (void)::setrlimit(RLIMIT_CORE, &coreLimit);

  if (::setsid() < 0) childFail(pipeFd, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) childFail(pipeFd, errno);
  for (int fd = 0; fd <= 2; fd++)
    if (::dup2(slave, fd) < 0) childFail(pipeFd, errno);
  if (slave > 2) ::close(slave);
  // A folder that went away since it was checked leaves the shell where it
  // would have started anyway.
  if (cwd) (void)::chdir(cwd);
  // Descriptors another library opened without close-on-exec must not leak
  // into the shell.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  childFail(pipeFd, errno);
}

int openPeer(int master) {
#ifdef TIOCGPTPEER
  int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
#endif
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return -1;
  return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

void killShellsInHangupGrace() {
  std::vector<std::shared_ptr<LocalPty>> shells;
  {
    std::lock_guard lk(graceMu);
    for (auto& w : inGrace)
      if (auto p = w.lock()) shells.push_back(std::move(p));
  }
  for (auto& p : shells) p->kill();
}

Result<std::shared_ptr<sessionBackend>> startLocalTerminal(const Context& ctx, const std::string& shell, int cols,
                                                            int rows, OutputSender output, const std::string& cwd) {
  std::error_code cwdErr;
  const bool inFolder = !cwd.empty() && cwd.front() == '/' && std::filesystem::is_directory(cwd, cwdErr);
  const std::string program = local_detail::chooseProgram(shell);
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = local_detail::lookPath(program);
    if (!found) return fail(found.error());
    path = *found;
  }

  auto pty = std::make_shared<LocalPty>();
  pty->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0) return fail(sysError(std::string("open ") + kPtmx, errno));
  if (::grantpt(pty->master) != 0 || ::unlockpt(pty->master) != 0)
    return fail(sysError(std::string("open ") + kPtmx, errno));
  int slave = openPeer(pty->master);
  if (slave < 0) return fail(sysError("open pty", errno));
  struct SlaveCloser {
    int& fd;
    ~SlaveCloser() {
      if (fd >= 0) ::close(fd);
    }
  } slaveCloser{slave};

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(static_cast<uint16_t>(rows));
  ws.ws_col = static_cast<unsigned short>(static_cast<uint16_t>(cols));
  if (::ioctl(pty->master, TIOCSWINSZ, &ws) != 0) return fail(sysError(std::string("ioctl ") + kPtmx, errno));
  int fl = ::fcntl(pty->master, F_GETFL);
  if (fl < 0 || ::fcntl(pty->master, F_SETFL, fl | O_NONBLOCK) < 0) return fail(sysError("fcntl", errno));
  pty->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pty->wake < 0) return fail(sysError("eventfd", errno));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The environment is this program's own, except the terminal type: every
  // terminal emulator names the type it emulates, and what this program
  // inherited belongs to whatever started it (nothing at all from a desktop
  // launcher).
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; e++) {
    std::string_view v(*e);
    if (v.starts_with("TERM=") || v.starts_with("COLORTERM=")) continue;
    if (inFolder && v.starts_with("PWD=")) continue;
    envText.emplace_back(v);
  }
  envText.push_back(std::string("TERM=") + kTermType);
  envText.push_back(std::string("COLORTERM=") + kColorTerm);
  if (inFolder) envText.push_back("PWD=" + cwd);
  std::vector<char*> envVec;
  envVec.reserve(envText.size() + 1);
  for (auto& e : envText) envVec.push_back(e.data());
  envVec.push_back(nullptr);
  char** envp = envVec.data();
  const rlimit coreLimit = inheritedCoreLimit();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return fail(sysError("fork/exec " + path, err));
  }
  if (pid == 0) runChild(slave, pipeFds[1], path.c_str(), argv, envp, coreLimit, inFolder ? cwd.c_str() : nullptr);

  ::close(pipeFds[1]);
  ::close(slave);  // the shell has the terminal side now
  slave = -1;
  ChildFailure failure{};
  ssize_t got;
  do got = ::read(pipeFds[0], &failure, sizeof failure);
  while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (got > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(sysError("fork/exec " + path, failure.err));
  }
  pty->pid = pid;

  auto backend = std::make_shared<localTerminal>(pty);
  try {
    std::thread(waitLoop, pty).detach();
  } catch (const std::exception& e) {
    pty->kill();
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(pty->mu);
    pty->reaped = true;
    return fail(std::string("start shell: ") + e.what());
  }
  try {
    std::thread(readLoop, pty, std::move(output)).detach();
  } catch (const std::exception& e) {
    // The back end's destructor closes the terminal and kills the shell;
    // the waiter reaps it and, with no reader to wait for, reports at once.
    pty->readerDone.fire();
    return fail(std::string("start shell: ") + e.what());
  }
  // The shell lives no longer than its session.
  std::weak_ptr<LocalPty> weak = pty;
  ctx.onCancel([weak] {
    if (auto p = weak.lock()) p->hangUp();
  });
  return std::shared_ptr<sessionBackend>(std::move(backend));
}

}  // namespace vt::terminal
