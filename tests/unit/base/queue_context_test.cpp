/*
 * Exercises the two building blocks for threads that hand over work and stop each other. The queue
 * tests cover order, the capacity limit, blocking and what closing does to waiting threads. The
 * context tests cover cancellation: who is woken, which callbacks run, and how it spreads from
 * parent to child. Short sleeps give another thread time to block first, and the time limits are
 * wide so that a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/bounded_queue.h"
#include "base/context.h"

using namespace std::chrono_literals;

namespace vt {
namespace {

// A refused push stores nothing, so 1 and 2 are what comes out. A capacity of 0 is raised to 1.
TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));  // full
  EXPECT_TRUE(q.full());
  EXPECT_FALSE(q.pushFor(3, 10ms));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), std::nullopt);
  EXPECT_EQ(q.popFor(5ms), std::nullopt);
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

// Closing stops new items at once but keeps the queued ones. drained() turns true after the last
// of them is taken, and from then on pop() returns nullopt instead of waiting.
TEST(BoundedQueue, CloseDrainsThenFails) {
  BoundedQueue<int> q(4);
  q.push(1);
  q.push(2);
  q.close();
  EXPECT_FALSE(q.push(3));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_FALSE(q.drained());
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_TRUE(q.drained());
}

TEST(BoundedQueue, FullProducerWaitsUntilConsumerTakes) {
  BoundedQueue<int> q(1);
  q.push(0);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(1);
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed.load());  // back pressure: blocked while full
  EXPECT_EQ(q.pop(), 0);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.pop(), 1);
}

// Without the wake-up both threads would stay blocked and the joins would hang. The producer's
// item is refused, though it began waiting before the close.
TEST(BoundedQueue, CloseWakesBlockedProducerAndConsumer) {
  BoundedQueue<int> full(1);
  full.push(0);
  BoundedQueue<int> empty(1);
  std::atomic<int> pushResult{-1};
  std::atomic<bool> popDone{false};
  std::thread producer([&] { pushResult = full.push(1) ? 1 : 0; });
  std::thread consumer([&] {
    EXPECT_EQ(empty.pop(), std::nullopt);
    popDone = true;
  });
  std::this_thread::sleep_for(20ms);
  full.close();
  empty.close();
  producer.join();
  consumer.join();
  EXPECT_EQ(pushResult.load(), 0);
  EXPECT_TRUE(popDone.load());
}

// Four producers push 500 items each through eight slots, so they will often have to wait. Items
// of different producers may mix in any order.
TEST(BoundedQueue, ManyProducersKeepPerProducerOrder) {
  BoundedQueue<std::pair<int, int>> q(8);
  constexpr int kProducers = 4, kItems = 500;
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; p++)
    ts.emplace_back([&, p] {
      for (int i = 0; i < kItems; i++) q.push({p, i});
    });
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kItems; n++) {
    auto v = q.pop();
    ASSERT_TRUE(v.has_value());
    // The pair is producer and sequence number; next holds the number due from each producer, so a
    // lost, doubled or swapped item shows here.
    EXPECT_EQ(v->second, next[v->first]++);
  }
  for (auto& t : ts) t.join();
}

TEST(Context, CancelWakesSleepersAndRunsCallbacksOnce) {
  Context ctx = Context::background();
  std::atomic<int> calls{0};
  uint64_t id = ctx.onCancel([&] { calls++; });
  EXPECT_NE(id, 0u);
  auto start = std::chrono::steady_clock::now();
  // sleepFor returns true when cancellation cut it short and false when the time ran out. The 5 s
  // limit below shows that the 10 s sleep really ended early.
  std::thread t([&] { EXPECT_TRUE(ctx.sleepFor(10s)); });
  std::this_thread::sleep_for(10ms);
  ctx.cancel();
  ctx.cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx.cancelled());
  // Registering after cancellation runs at once.
  ctx.onCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, SleepWithoutCancelReturnsFalse) {
  Context ctx;
  EXPECT_FALSE(ctx.sleepFor(5ms));
  EXPECT_FALSE(ctx.cancelled());
}

// Cancelling b touches neither its parent nor its sibling a. Cancelling the parent reaches grand
// through a.
TEST(Context, ParentCancelsChildrenNotTheOtherWay) {
  Context parent;
  Context a = parent.child();
  Context b = parent.child();
  Context grand = a.child();
  b.cancel();
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(a.cancelled());
  parent.cancel();
  EXPECT_TRUE(a.cancelled());
  EXPECT_TRUE(grand.cancelled());
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context ctx;
  bool ran = false;
  uint64_t id = ctx.onCancel([&] { ran = true; });
  ctx.removeCallback(id);
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, TimeoutCancelsOnItsOwn) {
  Context parent;
  Context t = parent.withTimeout(20ms);
  auto start = std::chrono::steady_clock::now();
  t.wait();
  // The timer was started just before start was read, so slightly less than 20 ms may be measured.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  EXPECT_FALSE(parent.cancelled());
  // A cancelled parent ends a long timeout at once.
  Context longT = parent.withTimeout(10s);
  parent.cancel();
  EXPECT_TRUE(longT.sleepFor(5s));
}

TEST(Context, ManyShortLivedChildrenOfOneParent) {
  // Children cancelled on their own must not pile up in the parent.
  Context parent;
  // Each child is cancelled and dropped at once; the parent must still run its own callback
  // afterwards.
  for (int i = 0; i < 10000; i++) parent.child().cancel();
  bool ran = false;
  parent.onCancel([&] { ran = true; });
  parent.cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vt
