// Flow control of the events on their way to the page: a flooding session
// waits, nothing else does; batches keep their size and count limits and
// each session's order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/bridge_events.h"

namespace vt::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kQueueWait = 30s;
// Long enough to see a publisher that should wait still waiting.
constexpr auto kStillWaiting = 100ms;

EventQueue::Limits smallLimits() {
  EventQueue::Limits l;
  l.maxBatchBytes = 1000;
  l.maxBatchesInFlight = 2;
  l.maxSessionPendingBytes = 2000;
  l.maxSessionBacklogChars = 5000;
  l.maxQuietBytes = 200;
  return l;
}

Json data(const std::string& sid, const std::string& text) {
  return {{"sessionID", sid}, {"data", text}, {"bytes", text.size()}};
}
Json status(const std::string& sid, const std::string& word) {
  return {{"sessionID", sid}, {"status", word}, {"message", word}};
}

// The events of a batch as (name, session, data or status).
std::vector<std::string> summary(const std::string& batch) {
  std::vector<std::string> out;
  for (const auto& ev : Json::parse("[" + batch + "]")) {
    const Json& p = ev[1];
    out.push_back(ev[0].get<std::string>() + " " + p.value("sessionID", "") + " " +
                  (p.contains("data") ? p["data"].get<std::string>().substr(0, 8) : p.value("status", "")));
  }
  return out;
}

// Publishes from its own thread, as a session's output loop does.
class Publisher {
 public:
  Publisher(EventQueue& q, std::string sid, int count, size_t size) {
    t_ = std::thread([this, &q, sid, count, size] {
      for (int i = 0; i < count; i++) {
        std::string text = "n" + std::to_string(i) + "-";
        text.resize(size, 'x');
        if (!q.publish("terminal:data", data(sid, text), true)) dropped++;
        done++;
      }
    });
  }
  ~Publisher() { t_.join(); }
  // True when `done` stays below `n` for a while.
  bool stuckBelow(int n) {
    std::this_thread::sleep_for(kStillWaiting);
    return done.load() < n;
  }
  bool waitDone(int n) {
    auto deadline = std::chrono::steady_clock::now() + kQueueWait;
    while (done.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done.load() >= n;
  }
  std::atomic<int> done{0};
  std::atomic<int> dropped{0};

 private:
  std::thread t_;
};

// Runs `fn` on another thread and says whether it returned in time.
template <class F>
bool returnsAtOnce(F fn) {
  auto f = std::async(std::launch::async, fn);
  return f.wait_for(kQueueWait) == std::future_status::ready;
}

TEST(EventQueueTest, AFloodingSessionWaitsAndNothingElseDoes) {
  std::atomic<int> wakes{0};
  EventQueue q([&] { wakes++; }, smallLimits());
  // 20 events of 500 bytes; the bound of 2000 queued bytes holds it after 4.
  Publisher flood(q, "A", 20, 500);
  ASSERT_TRUE(flood.stuckBelow(5)) << "the flood is held while 2000 bytes wait";
  EXPECT_GE(q.pendingBytes("A"), 2000u);

  // Another session's output, and statuses of both, go in at once.
  EXPECT_TRUE(returnsAtOnce([&] { return q.publish("terminal:data", data("B", "echo"), true); }));
  EXPECT_TRUE(returnsAtOnce([&] { return q.publish("terminal:status", status("A", "reconnecting"), true); }));
  EXPECT_TRUE(returnsAtOnce([&] { return q.publish("transfer:progress", Json{{"transferID", "t"}}, true); }));
  EXPECT_EQ(wakes.load(), 1) << "one wake until the main side takes a batch";

  // The first batch carries B's echo, however much of A waits before it.
  auto first = q.takeBatch();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->express);
  auto got = summary(first->events);
  EXPECT_NE(std::find(got.begin(), got.end(), "terminal:data B echo"), got.end()) << first->events;
  EXPECT_LE(first->events.size(), 1000u) << "a batch keeps its size";

  // Draining releases the flood; A's events arrive in order, its status
  // after the data published before it.
  std::vector<std::string> all = got;
  while (flood.done.load() < 20 || q.pendingBytes("A") > 0) {
    auto b = q.takeBatch();
    if (!b) {
      q.batchDone("{}");
      continue;
    }
    for (auto& s : summary(b->events)) all.push_back(s);
    q.batchDone("{}", b->express);
  }
  ASSERT_TRUE(flood.waitDone(20));
  std::vector<std::string> ofA;
  for (const auto& s : all)
    if (s.find(" A ") != std::string::npos) ofA.push_back(s);
  ASSERT_EQ(ofA.size(), 21u);
  auto nth = [](int i) {
    std::string text = "n" + std::to_string(i) + "-";
    text.resize(8, 'x');
    return "terminal:data A " + text;
  };
  for (int i = 0; i < 4; i++) EXPECT_EQ(ofA[i], nth(i));
  // The status was published while the fifth data event waited.
  EXPECT_EQ(ofA[4], "terminal:status A reconnecting");
  for (int i = 4; i < 20; i++) EXPECT_EQ(ofA[i + 1], nth(i));
  EXPECT_EQ(flood.dropped.load(), 0);
}

TEST(EventQueueTest, TheSessionsPageBacklogHoldsOnlyThatSession) {
  EventQueue q([] {}, smallLimits());
  ASSERT_TRUE(q.publish("terminal:data", data("A", "x"), true));
  ASSERT_TRUE(q.takeBatch());
  // The page reports 6000 characters of A not drawn yet.
  EXPECT_FALSE(q.batchDone(R"({"A":6000,"B":10})"));
  EXPECT_TRUE(q.backlogHigh());

  Publisher flood(q, "A", 1, 10);
  ASSERT_TRUE(flood.stuckBelow(1));
  EXPECT_TRUE(returnsAtOnce([&] { return q.publish("terminal:data", data("B", "echo"), true); }));
  EXPECT_TRUE(returnsAtOnce([&] { return q.publish("terminal:exit", status("A", "x"), true); }));

  // Between batches the main side asks the page again; one question at a
  // time, and none while a batch will answer anyway.
  ASSERT_TRUE(q.startPoll());
  EXPECT_FALSE(q.startPoll());
  q.pollAnswered(R"({"A":100})");
  ASSERT_TRUE(flood.waitDone(1));
  EXPECT_FALSE(q.backlogHigh());
  EXPECT_FALSE(q.startPoll()) << "nothing waits on the page";
}

TEST(EventQueueTest, AnOlderPagesSingleFigureHoldsAllOutputButNoOtherEvent) {
  EventQueue q([] {}, smallLimits());
  ASSERT_TRUE(q.publish("terminal:data", data("A", "x"), true));
  ASSERT_TRUE(q.takeBatch());
  q.batchDone("9000");
  Publisher a(q, "A", 1, 10), b(q, "B", 1, 10);
  ASSERT_TRUE(a.stuckBelow(1));
  EXPECT_LT(b.done.load(), 1);
  EXPECT_TRUE(returnsAtOnce([&] { return q.publish("terminal:status", status("B", "running"), true); }));
  // Garbage from the page changes nothing.
  q.applyBacklog("not json");
  EXPECT_TRUE(a.stuckBelow(1));
  q.applyBacklog("0");
  EXPECT_TRUE(a.waitDone(1) && b.waitDone(1));
}

TEST(EventQueueTest, StopReleasesWaitingPublishers) {
  EventQueue q([] {}, smallLimits());
  Publisher flood(q, "A", 10, 1500);
  ASSERT_TRUE(flood.stuckBelow(10));
  q.stop();
  ASSERT_TRUE(flood.waitDone(10));
  EXPECT_GT(flood.dropped.load(), 0);
  EXPECT_FALSE(q.publish("terminal:status", status("A", "x"), false));
  EXPECT_FALSE(q.takeBatch());
}

TEST(EventQueueTest, BatchesTravelTwoAtATimeAndQuietSessionsDoNotWaitForThem) {
  std::atomic<int> wakes{0};
  EventQueue q([&] { wakes++; }, smallLimits());
  std::string big(1500, 'y');  // larger than a batch: travels alone
  ASSERT_TRUE(q.publish("terminal:data", data("A", big), false));
  ASSERT_TRUE(q.publish("terminal:data", data("A", big), false));
  std::string third = "third-";
  third.resize(300, 'z');  // more than a quiet session holds
  ASSERT_TRUE(q.publish("terminal:data", data("A", third), false));
  auto one = q.takeBatch();
  auto two = q.takeBatch();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(one->express || two->express);
  EXPECT_EQ(summary(one->events).size(), 1u);
  EXPECT_FALSE(q.takeBatch()) << "two batches are in flight, and A is no quiet session";
  EXPECT_EQ(q.batchesInFlight(), 2u);

  // B's echo and a status go at once, in one express batch; A's output
  // waits for the full batches to come back.
  int before = wakes.load();
  ASSERT_TRUE(q.publish("terminal:data", data("B", "echo"), false));
  ASSERT_TRUE(q.publish("terminal:status", status("C", "running"), false));
  EXPECT_EQ(wakes.load(), before + 1);
  auto express = q.takeBatch();
  ASSERT_TRUE(express);
  EXPECT_TRUE(express->express);
  EXPECT_EQ(summary(express->events),
            (std::vector<std::string>{"terminal:data B echo", "terminal:status C running"}));
  // One express batch at a time.
  ASSERT_TRUE(q.publish("terminal:data", data("B", "more"), false));
  EXPECT_FALSE(q.takeBatch());
  EXPECT_TRUE(q.batchDone("{}", true)) << "B waits for the express slot";
  auto express2 = q.takeBatch();
  ASSERT_TRUE(express2 && express2->express);
  EXPECT_EQ(summary(express2->events), (std::vector<std::string>{"terminal:data B more"}));

  // A session with output the page has not drawn is not quiet.
  q.batchDone(R"({"B":100})", true);
  ASSERT_TRUE(q.publish("terminal:data", data("B", "late"), false));
  EXPECT_FALSE(q.takeBatch());

  EXPECT_TRUE(q.batchDone("{}")) << "the end of a full batch asks for the next";
  auto three = q.takeBatch();
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->express);
  EXPECT_EQ(summary(two->events), (std::vector<std::string>{"terminal:data A yyyyyyyy"}));
  EXPECT_EQ(summary(three->events), (std::vector<std::string>{"terminal:data A third-zz", "terminal:data B late"}));
}

}  // namespace
}  // namespace vt::shell
