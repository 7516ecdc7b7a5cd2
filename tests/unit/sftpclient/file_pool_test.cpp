// The pool that runs a tree's file copies several at a time: how many run
// at once, which failure counts (the first in walk order), what a failure
// or a cancel does to the files after it.
#include "sftpclient/file_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/process.h"

namespace {

using namespace std::chrono_literals;
using vt::Context;
using vt::Status;
using vt::sftpclient::FilePool;

// A flag that jobs wait on, with a bound so a broken pool fails the test
// instead of hanging it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lk(mu);
    count++;
    cv.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return count >= n; });
  }
};

Status waitCancelled(const Context& ctx) {
  if (!ctx.sleepFor(10s)) return vt::fail("never cancelled");
  return vt::fail(vt::Error{vt::ErrorKind::Canceled, "canceled"});
}

TEST(FilePool, RunsUpToItsWidthAtOnceAndEveryFile) {
  vt::testing::HangGuard guard(60);
  FilePool pool(Context::background(), 8);
  Gate started;
  std::atomic<int> ran{0};
  // The first eight wait until all eight run together: a pool that ran
  // fewer at once would never get there.
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(pool.submit([&, i](const Context&) -> Status {
      if (i < 8) {
        started.add();
        if (!started.waitFor(8)) return vt::fail("not eight at once");
      }
      ran++;
      return vt::ok();
    }));
  }
  Status st = pool.finish();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(ran.load(), 40);
  EXPECT_EQ(pool.peakRunning(), 8);
  // Finished: nothing more is taken.
  EXPECT_FALSE(pool.submit([](const Context&) { return vt::ok(); }));
}

TEST(FilePool, TheFirstFailureInWalkOrderCountsAndLaterFilesEnd) {
  vt::testing::HangGuard guard(60);
  FilePool pool(Context::background(), 4);
  Gate release, twoRuns, cancelled;
  std::atomic<bool> laterSawCancel{false};
  // 0 fails late, 1 fails once 2 runs, 2 runs until it is cancelled.
  ASSERT_TRUE(pool.submit([&](const Context&) -> Status {
    release.waitFor(1);
    return vt::fail("zero");
  }));
  ASSERT_TRUE(pool.submit([&](const Context&) -> Status {
    twoRuns.waitFor(1);
    return vt::fail("one");
  }));
  ASSERT_TRUE(pool.submit([&](const Context& ctx) -> Status {
    twoRuns.add();
    Status st = waitCancelled(ctx);
    laterSawCancel = st.error().is(vt::ErrorKind::Canceled);
    cancelled.add();
    return st;
  }));
  // 1's failure cancels 2, and the walk is told to stop ...
  ASSERT_TRUE(cancelled.waitFor(1));
  EXPECT_TRUE(laterSawCancel.load());
  EXPECT_FALSE(pool.submit([](const Context&) { return vt::ok(); }));
  // ... while 0, which came first, runs on and its error wins.
  release.add();
  Status st = pool.finish(vt::fail("stopped after a failed file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "zero");
}

TEST(FilePool, TheWalksOwnErrorComesAfterItsFiles) {
  vt::testing::HangGuard guard(60);
  struct Case {
    const char* name;
    bool fileFails;
    bool walkFails;
    const char* want;  // "" for success
  } cases[] = {
      {"both", true, true, "file"},
      {"walk only", false, true, "walk"},
      {"file only", true, false, "file"},
      {"neither", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilePool pool(Context::background());
    // The file ends after finish() has noted the walk's error.
    ASSERT_TRUE(pool.submit([&](const Context&) -> Status {
      std::this_thread::sleep_for(20ms);
      return c.fileFails ? vt::fail("file") : vt::ok();
    }));
    Status st = pool.finish(c.walkFails ? vt::fail("walk") : vt::ok());
    EXPECT_EQ(st ? "" : st.error().message, c.want);
  }
}

TEST(FilePool, CancellingTheTransferEndsEveryFile) {
  vt::testing::HangGuard guard(60);
  Context ctx = Context::background().child();
  FilePool pool(ctx, 8);
  Gate started;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(pool.submit([&](const Context& fileCtx) -> Status {
      started.add();
      Status st = waitCancelled(fileCtx);
      if (st.error().is(vt::ErrorKind::Canceled)) cancelled++;
      return st;
    }));
  }
  ASSERT_TRUE(started.waitFor(8));
  auto t0 = std::chrono::steady_clock::now();
  ctx.cancel();
  Status st = pool.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(vt::ErrorKind::Canceled));
  EXPECT_EQ(cancelled.load(), 8);
}

}  // namespace
