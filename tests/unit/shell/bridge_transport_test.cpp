// The page-to-back-end transport without a window: malformed messages, the
// per-session lanes and the bounded call pool.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/thread_priority.h"
#include "app/methods.h"
#include "shell/bridge_transport.h"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

// What the page would get back, and the log lines.
class Page {
 public:
  struct Answer {
    uint64_t view;
    int64_t id;
    bool ok;
    std::string value;
  };
  BridgeTransport::Hooks hooks() {
    return {
        .settle = [this](uint64_t view, int64_t id, bool ok, std::string value) { add({view, id, ok, value}); },
        .clipboardWrite = [this](uint64_t view, int64_t id, std::string,
                                 bool primary) { add({view, id, true, primary ? "\"wrote primary\"" : "true"}); },
        .clipboardRead = [this](uint64_t view, int64_t id,
                                bool primary) { add({view, id, true, primary ? "\"primary\"" : "\"clip\""}); },
        .logError =
            [this](const std::string& line) {
              std::lock_guard lk(mu);
              logs.push_back(line);
            },
    };
  }
  void add(Answer a) {
    std::lock_guard lk(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  }
  bool waitAnswers(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return answers.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> answers;
  std::vector<std::string> logs;
};

// Methods named like the bridge's, so they take the same roads.
struct Target {
  Status ResizeTerminal(std::string id, int cols, int rows) {
    std::lock_guard lk(mu);
    sizes[id].push_back(cols);
    return ok();
  }
  // Sleeps a little at random, so calls that could overtake one another do.
  Status TerminalInput(std::string id, std::string text) {
    thread_local std::minstd_rand rnd(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 300));
    std::lock_guard lk(mu);
    inputs[id] += text;
    return ok();
  }
  // Waits until the gate opens.
  Status CloseTerminal(std::string id) { return waitGate(); }
  Status StoreAIAPIKey(std::string key) { return waitGate(); }
  Status ListDir(std::string profile, std::string path) { return waitGate(); }
  Status UploadFile(std::string profile, std::string local, std::string remote) {
    {
      std::lock_guard lk(mu);
      transferNice.push_back(threadNice());
    }
    return waitGate();
  }
  Result<std::string> Echo(std::string s) {
    std::lock_guard lk(mu);
    echoNice.push_back(threadNice());
    return s;
  }

  Status waitGate() {
    std::unique_lock lk(mu);
    running++;
    cv.notify_all();
    cv.wait(lk, [&] { return gateOpen; });
    running--;
    return ok();
  }
  void openGate() {
    std::lock_guard lk(mu);
    gateOpen = true;
    cv.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return running >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> sizes;
  std::map<std::string, std::string> inputs;
  std::vector<int> transferNice, echoNice;
  int running = 0;
  bool gateOpen = false;
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    table.add("ResizeTerminal", &target, &Target::ResizeTerminal);
    table.add("TerminalInput", &target, &Target::TerminalInput);
    table.add("CloseTerminal", &target, &Target::CloseTerminal);
    table.add("StoreAIAPIKey", &target, &Target::StoreAIAPIKey);
    table.add("ListDir", &target, &Target::ListDir);
    table.add("Echo", &target, &Target::Echo);
    table.add("UploadFile", &target, &Target::UploadFile);
    transport = std::make_unique<BridgeTransport>(table, page.hooks());
  }
  void TearDown() override {
    target.openGate();
    transport.reset();
  }
  void send(const Json& msg) { transport->onMessage(1, msg.dump()); }

  Target target;
  app::MethodTable table;
  Page page;
  std::unique_ptr<BridgeTransport> transport;
};

TEST_F(Transport, MalformedMessagesAreAnsweredWhereTheyCanBeAndNeverCrash) {
  // "s3cret" stands for an argument value: it must never reach the log.
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> answeredAs;  // nothing: no one to answer, only logged
    const char* textHas;
  } cases[] = {
      {"not JSON", R"({"t":"call","id":1,"a":["s3cret")", std::nullopt, "not JSON"},
      {"not an object", R"(["call",1,"Echo",["s3cret"]])", std::nullopt, "not an object"},
      {"no id", R"({"t":"call","m":"Echo","a":["s3cret"]})", std::nullopt, "without an id"},
      {"string id", R"({"t":"call","id":"7","m":"Echo","a":["s3cret"]})", std::nullopt, "not an integer"},
      {"null id", R"({"t":"call","id":null,"m":"Echo","a":["s3cret"]})", std::nullopt, "not an integer"},
      {"fractional id", R"({"t":"call","id":1.5,"m":"Echo","a":["s3cret"]})", std::nullopt, "not an integer"},
      {"zero id", R"({"t":"call","id":0,"m":"Echo","a":["s3cret"]})", std::nullopt, "out of range"},
      {"id beyond script numbers", R"({"t":"call","id":18014398509481984,"m":"Echo","a":["s3cret"]})",
       std::nullopt, "out of range"},
      {"no type", R"({"id":11,"m":"Echo","a":["s3cret"]})", 11, "without a type"},
      {"unknown type", R"({"t":"eval","id":12,"m":"Echo","a":["s3cret"]})", 12, "unknown message type \"eval\""},
      {"type not text", R"({"t":7,"id":13})", 13, "without a type"},
      {"no method", R"({"t":"call","id":14,"a":["s3cret"]})", 14, "without a method name"},
      {"method not text", R"({"t":"call","id":15,"m":["Echo"],"a":["s3cret"]})", 15, "without a method name"},
      {"arguments a string", R"({"t":"call","id":16,"m":"Echo","a":"s3cret"})", 16, "must be a list"},
      {"arguments an object", R"({"t":"call","id":17,"m":"Echo","a":{"x":"s3cret"}})", 17, "must be a list"},
      {"unknown method", R"({"t":"call","id":18,"m":"Nope","a":["s3cret"]})", 18, "unknown bridge method Nope"},
      {"too many arguments", R"({"t":"call","id":19,"m":"Echo","a":["s3cret",1]})", 19, "expected 1"},
      {"argument of the wrong type", R"({"t":"call","id":20,"m":"ResizeTerminal","a":["s",true,24]})", 20,
       "argument 2"},
      {"session id not text", R"({"t":"call","id":21,"m":"TerminalInput","a":[5,"s3cret"]})", 21, "argument 1"},
      {"clipboard text not text", R"({"t":"clipboardWrite","id":22,"text":["s3cret"]})", 22,
       "clipboard text must be a string"},
      {"unknown selection", R"({"t":"clipboardWrite","id":23,"text":"s3cret","selection":"secondary"})", 23,
       "unknown clipboard selection \"secondary\""},
      {"selection not text", R"({"t":"clipboardRead","id":24,"selection":true})", 24,
       "clipboard selection must be a string"},
  };
  size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t answersBefore, logsBefore;
    {
      std::lock_guard lk(page.mu);
      answersBefore = page.answers.size();
      logsBefore = page.logs.size();
    }
    transport->onMessage(3, c.text);
    if (c.answeredAs) {
      ASSERT_TRUE(page.waitAnswers(++answered));
      std::lock_guard lk(page.mu);
      const auto& a = page.answers.back();
      EXPECT_EQ(a.view, 3u);
      EXPECT_EQ(a.id, *c.answeredAs);
      EXPECT_FALSE(a.ok);
      auto text = Json::parse(a.value);
      ASSERT_TRUE(text.is_string()) << a.value;
      EXPECT_NE(text.get<std::string>().find(c.textHas), std::string::npos) << a.value;
    } else {
      std::lock_guard lk(page.mu);
      EXPECT_EQ(page.answers.size(), answersBefore);
    }
    std::lock_guard lk(page.mu);
    ASSERT_EQ(page.logs.size(), logsBefore + 1);
    EXPECT_NE(page.logs.back().find(c.textHas), std::string::npos) << page.logs.back();
    EXPECT_EQ(page.logs.back().find("s3cret"), std::string::npos) << page.logs.back();
  }

  // Well-formed messages still work afterwards.
  send({{"t", "call"}, {"id", 99}, {"m", "Echo"}, {"a", {"fine"}}});
  send({{"t", "clipboardRead"}, {"id", 100}});
  send({{"t", "clipboardRead"}, {"id", 101}, {"selection", "primary"}});
  send({{"t", "clipboardWrite"}, {"id", 102}, {"text", "x"}, {"selection", "primary"}});
  send({{"t", "clipboardWrite"}, {"id", 103}, {"text", "x"}, {"selection", "clipboard"}});
  ASSERT_TRUE(page.waitAnswers(answered + 5));
  std::lock_guard lk(page.mu);
  std::map<int64_t, std::string> got;
  for (const auto& a : page.answers)
    if (a.ok) got[a.id] = a.value;
  EXPECT_EQ(got[99], "\"fine\"");
  EXPECT_EQ(got[100], "\"clip\"");
  EXPECT_EQ(got[101], "\"primary\"");
  EXPECT_EQ(got[102], "\"wrote primary\"");
  EXPECT_EQ(got[103], "true");
  EXPECT_EQ(target.sizes.size(), 0u) << "no malformed call ran";
}

TEST_F(Transport, ASessionsCallsRunInThePagesOrder) {
  // Two tabs typing and resizing at once, each call sent without waiting
  // for the one before, as the page does.
  int id = 1;
  for (int i = 0; i < 200; i++) {
    for (const char* sid : {"tab-a", "tab-b"}) {
      send({{"t", "call"}, {"id", id++}, {"m", "TerminalInput"}, {"a", {sid, std::to_string(i % 10)}}});
      send({{"t", "call"}, {"id", id++}, {"m", "ResizeTerminal"}, {"a", {sid, i, 24}}});
    }
  }
  ASSERT_TRUE(page.waitAnswers(800));
  std::string typed;
  std::vector<int> resized;
  for (int i = 0; i < 200; i++) {
    typed += std::to_string(i % 10);
    resized.push_back(i);
  }
  std::lock_guard lk(target.mu);
  for (const char* sid : {"tab-a", "tab-b"}) {
    EXPECT_EQ(target.inputs[sid], typed) << sid;
    EXPECT_EQ(target.sizes[sid], resized) << sid;
  }
}

TEST_F(Transport, SlowCallsHoldABoundedNumberOfThreadsAndNeverDelayTyping) {
  // More slow calls than the pool has workers (a keyring that does not
  // answer), and one tab whose close hangs.
  int id = 1;
  for (int i = 0; i < 20; i++) send({{"t", "call"}, {"id", id++}, {"m", "StoreAIAPIKey"}, {"a", {"k"}}});
  send({{"t", "call"}, {"id", id++}, {"m", "CloseTerminal"}, {"a", {"stuck-tab"}}});
  ASSERT_TRUE(target.waitRunning(static_cast<int>(CallRunner::kCallWorkers) + 1));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(target.mu);
    EXPECT_EQ(target.running, static_cast<int>(CallRunner::kCallWorkers) + 1);
  }
  EXPECT_LE(transport->runner().threads(), CallRunner::kCallWorkers + CallRunner::kLaneWorkers);

  // Other tabs (and the stuck tab's later calls, after it) still get through.
  for (int i = 0; i < 5; i++)
    send({{"t", "call"}, {"id", id++}, {"m", "TerminalInput"}, {"a", {"tab-" + std::to_string(i), "x"}}});
  ASSERT_TRUE(page.waitAnswers(5));
  send({{"t", "call"}, {"id", id++}, {"m", "TerminalInput"}, {"a", {"stuck-tab", "late"}}});
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(target.mu);
    EXPECT_EQ(target.inputs.count("stuck-tab"), 0u) << "a lane runs one call at a time";
  }

  target.openGate();
  ASSERT_TRUE(page.waitAnswers(static_cast<size_t>(id - 1)));
  // Lanes leave nothing behind once their calls are done.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (transport->runner().lanes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(transport->runner().lanes(), 0u);
  std::lock_guard lk(target.mu);
  EXPECT_EQ(target.inputs["stuck-tab"], "late");
}

// Transfers last as long as their data; more of them than their workers
// wait their turn, and the other calls of the page still find the pool free.
TEST_F(Transport, TransfersRunOnWorkersOfTheirOwn) {
  int id = 1;
  for (int i = 0; i < 10; i++)
    send({{"t", "call"}, {"id", id++}, {"m", "UploadFile"}, {"a", {"p", "/l" + std::to_string(i), "/r"}}});
  ASSERT_TRUE(target.waitRunning(static_cast<int>(CallRunner::kTransferWorkers)));
  for (int i = 0; i < 3; i++) send({{"t", "call"}, {"id", id++}, {"m", "Echo"}, {"a", {"x"}}});
  ASSERT_TRUE(page.waitAnswers(3));
  {
    std::lock_guard lk(target.mu);
    EXPECT_EQ(target.running, static_cast<int>(CallRunner::kTransferWorkers));
    // Transfers are background work: their threads give way to the rest.
    const int base = threadNice();
    for (int n : target.transferNice) EXPECT_EQ(n, std::min(19, base + kBackgroundNice));
    for (int n : target.echoNice) EXPECT_EQ(n, base);
  }
  target.openGate();
  ASSERT_TRUE(page.waitAnswers(static_cast<size_t>(id - 1)));
}

// A server that stops answering holds every remote call made to it; the
// page's local calls (settings, profiles, the local pane) must still answer.
TEST_F(Transport, StuckNetworkCallsLeaveLocalCallsAnswering) {
  int id = 1;
  const int stuck = static_cast<int>(CallRunner::kNetworkWorkers) + 4;
  for (int i = 0; i < stuck; i++) send({{"t", "call"}, {"id", id++}, {"m", "ListDir"}, {"a", {"p", "/"}}});
  ASSERT_TRUE(target.waitRunning(static_cast<int>(CallRunner::kNetworkWorkers)));
  for (int i = 0; i < 3; i++) send({{"t", "call"}, {"id", id++}, {"m", "Echo"}, {"a", {"local"}}});
  ASSERT_TRUE(page.waitAnswers(3));
  {
    std::lock_guard lk(target.mu);
    EXPECT_EQ(target.running, static_cast<int>(CallRunner::kNetworkWorkers)) << "the network pool is bounded";
  }
  target.openGate();
  ASSERT_TRUE(page.waitAnswers(static_cast<size_t>(id - 1)));
}

// Jobs that arrive together each get a worker, even when one worker sat
// idle before them (it counts as free until it wakes and takes the first).
TEST(WorkPoolTest, JobsSubmittedTogetherRunTogether) {
  constexpr int kJobs = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  // The moment in question is short: the burst runs on one processor and
  // the workers at the lowest priority, so a notified worker does not get
  // to run (and take its job) before the burst has ended.
  cpu_set_t was, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &was)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  WorkPool pool(kJobs, 19);
  std::atomic<bool> warmed{false};
  pool.submit([&] { warmed = true; });
  while (!warmed) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the worker is back waiting for work
  for (int i = 0; i < kJobs; i++)
    pool.submit([&] {
      std::unique_lock lk(mu);
      started++;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
  ::sched_setaffinity(0, sizeof was, &was);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return started == kJobs; })) << started << " of " << kJobs << " ran";
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kJobs));
}

// The runner and the transport wait only a bounded time for running calls
// when they are destroyed; a call that runs on must not come back into the
// destroyed object (a sanitizer build sees it if it does).
TEST(CallLifetime, ACallThatOutlivesItsRunnerFinishesCleanly) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false, released = false;
    void enter() {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    }
    bool waitFor(const std::function<bool()>& pred) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, kWait, pred);
    }
    void set(bool Gate::*flag) {
      std::lock_guard lk(mu);
      this->*flag = true;
      cv.notify_all();
    }
  };
  // Released when the last copy of the call it rides with is gone.
  struct Token {
    std::shared_ptr<Gate> g;
    ~Token() { g->set(&Gate::released); }
  };
  const CallLimits quick{.stopWait = 20ms};

  {
    SCOPED_TRACE("lane call");
    auto gate = std::make_shared<Gate>();
    auto runner = std::make_unique<CallRunner>(quick);
    auto token = std::make_shared<Token>(Token{gate});
    runner->runInLane("tab", [gate, token] { gate->enter(); });
    runner->runInLane("tab", [] {});
    token.reset();
    ASSERT_TRUE(gate->waitFor([&] { return gate->entered; }));
    runner.reset();
    gate->set(&Gate::open);
    // The lane's worker goes back to the lane table once the call returns.
    EXPECT_TRUE(gate->waitFor([&] { return gate->released; }));
  }
  {
    SCOPED_TRACE("pool call");
    Target target;
    app::MethodTable table;
    table.add("StoreAIAPIKey", &target, &Target::StoreAIAPIKey);
    Page page;
    auto transport = std::make_unique<BridgeTransport>(table, page.hooks(), quick);
    transport->onMessage(1, R"({"t":"call","id":1,"m":"StoreAIAPIKey","a":["k"]})");
    ASSERT_TRUE(target.waitRunning(1));
    transport.reset();
    target.openGate();
    // The answer goes out through hooks the call still holds.
    ASSERT_TRUE(page.waitAnswers(1));
  }
  // Let the detached workers end before the objects of this test go.
  std::this_thread::sleep_for(50ms);
}

TEST(WorkPoolTest, StopDropsQueuedJobsAndWorkersEnd) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  {
    WorkPool pool(2);
    for (int i = 0; i < 10; i++)
      pool.submit([&] {
        std::unique_lock lk(mu);
        started++;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        ran++;
      });
    EXPECT_EQ(pool.threads(), 2u);
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return started == 2; }));
    }
    pool.stop();
    EXPECT_FALSE(pool.submit([] {}));
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }  // the destructor waits for the two running jobs
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace vt::shell
