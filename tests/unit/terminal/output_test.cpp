// The output loop: batching into "terminal:data" events and the session log.
#include <thread>

#include "harness.h"

namespace vt::terminal::testing {
namespace {

class OutputTest : public TerminalTest {
 protected:
  // An SSH session over the scripted back end: the test writes its output
  // straight into the session's queue.
  std::string openScripted() {
    models::Profile p;
    p.Name = "scripted";
    p.Host = "127.0.0.1";
    auto made = store->CreateProfile(p);
    EXPECT_TRUE(made);
    auto id = mgr(remote.starter()).Open(made->ID, "ssh", 80, 24);
    EXPECT_TRUE(id);
    EXPECT_TRUE(remote.waitStarted());
    return *id;
  }
  FakeRemote remote;
};

TEST_F(OutputTest, BurstPublishesAt128KiBWithoutSplittingBlocks) {
  std::string id = openScripted();
  // Hold the loop inside the publication of a first small batch, so the
  // next blocks are all queued when it takes them.
  rec.holdData();
  ASSERT_TRUE(remote.output.send("a"));
  ASSERT_TRUE(rec.waitHeld());
  std::string expect = "a";
  ASSERT_TRUE(remote.output.send(""));  // an empty block is nothing at all
  for (char c : std::string("bcdef")) {
    std::string block(kMaxBlockBytes, c);
    expect += block;
    ASSERT_TRUE(remote.output.send(block));
  }
  rec.release();

  ASSERT_TRUE(rec.waitFor([&] { return rec.data(id).size() == expect.size(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.dataSizes(id), (std::vector<int64_t>{1, 131072, 32768}));
  EXPECT_EQ(rec.data(id), expect);

  std::string log = logPath(id);
  ASSERT_TRUE(mgr().Close(id));
  EXPECT_EQ(readFile(log), expect);
}

// A character cut by a block or batch boundary reaches the page whole, in
// the batch that completes it; "bytes" still adds up to the raw output.
TEST_F(OutputTest, CharacterCutByABoundaryIsNotReplaced) {
  const std::string zhong = "\xE4\xB8\xAD";  // U+4E2D, three bytes
  std::string id = openScripted();

  // By size: the fourth 32 KiB block ends two bytes into the character.
  rec.holdData();
  ASSERT_TRUE(remote.output.send("a"));
  ASSERT_TRUE(rec.waitHeld());
  std::string expect = "a";
  std::string filler(kMaxBlockBytes, 'x');
  for (int i = 0; i < 3; i++) {
    expect += filler;
    ASSERT_TRUE(remote.output.send(filler));
  }
  std::string cut = std::string(kMaxBlockBytes - 2, 'y') + zhong.substr(0, 2);
  std::string rest = zhong.substr(2) + "after";
  expect += cut + rest;
  ASSERT_TRUE(remote.output.send(cut));
  ASSERT_TRUE(remote.output.send(rest));
  rec.release();
  ASSERT_TRUE(rec.waitFor([&] { return rec.data(id).size() == expect.size(); }));
  EXPECT_EQ(rec.data(id), expect);
  EXPECT_EQ(rec.dataSizes(id), (std::vector<int64_t>{1, 131070, 8}));

  // By time: the rest of the character comes after a publish tick.
  ASSERT_TRUE(remote.output.send("t" + zhong.substr(0, 1)));
  ASSERT_TRUE(rec.waitForOutput(id, expect + "t"));
  ASSERT_TRUE(remote.output.send(zhong.substr(1) + "u"));
  expect += "t" + zhong + "u";
  ASSERT_TRUE(rec.waitForOutput(id, expect));

  // Bytes that never become a character are shown replaced, without
  // waiting for more output.
  ASSERT_TRUE(remote.output.send("z" + zhong.substr(0, 2)));
  expect += "z\xEF\xBF\xBD\xEF\xBF\xBD";
  ASSERT_TRUE(rec.waitForOutput(id, expect));
  int64_t total = 0;
  for (int64_t n : rec.dataSizes(id)) total += n;
  EXPECT_EQ(total, static_cast<int64_t>(1 + 4 * kMaxBlockBytes + 6 + 2 + 3 + 3));
  EXPECT_EQ(rec.data(id).find("\xEF\xBF\xBD"), expect.size() - 6);
}

// Output after a quiet spell (a keystroke's echo) is published at once,
// without waiting for the publish interval; what follows within the
// interval is batched as before: by time, or by size in a burst.
TEST_F(OutputTest, OutputAfterAQuietSpellGoesOutAtOnceAndAStreamStillBatches) {
  // An interval far longer than the test: whatever is published went out
  // without waiting for it.
  mgr(remote.starter()).setPublishInterval(std::chrono::hours(1));
  std::string id = openScripted();
  ASSERT_TRUE(remote.output.send("a"));
  ASSERT_TRUE(rec.waitForOutput(id, "a", 10s)) << "the echo waited for the interval";

  ASSERT_TRUE(remote.output.send("b"));
  ASSERT_TRUE(remote.output.send("c"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.dataSizes(id), (std::vector<int64_t>{1})) << "output within the interval went out block by block";

  for (int i = 0; i < 4; i++) ASSERT_TRUE(remote.output.send(std::string(kMaxBlockBytes, 'x')));
  ASSERT_TRUE(rec.waitFor([&] { return rec.dataSizes(id).size() == 2; }));
  EXPECT_EQ(rec.dataSizes(id), (std::vector<int64_t>{1, 2 + 4 * static_cast<int64_t>(kMaxBlockBytes)}));
}

TEST_F(OutputTest, EmptyBlockPublishesNothing) {
  std::string id = openScripted();
  ASSERT_TRUE(rec.waitFor([&] { return rec.count(id, "terminal:status") >= 1; }));
  ASSERT_TRUE(remote.output.send(""));
  std::this_thread::sleep_for(300ms);  // past a publish tick and a log flush
  EXPECT_EQ(rec.count(id, "terminal:data"), 0u);
  EXPECT_EQ(readFile(logPath(id)), "");
}

TEST_F(OutputTest, LogIsWrittenOutWhileTheSessionRuns) {
  std::string id = openScripted();
  ASSERT_TRUE(remote.output.send("first line\r\n"));
  ASSERT_TRUE(rec.waitForOutput(id, "first line\r\n"));
  // Buffered, then written out by the 250 ms flush without any more output.
  std::string log = logPath(id);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (readFile(log).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(log), "first line\r\n");
}

TEST_F(OutputTest, KeystrokeEchoIsOneEventOfItsLength) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(mgr().Input(*id, "exec cat\n"));
  ASSERT_TRUE(rec.waitForOutput(*id, "exec cat\r\n"));
  std::this_thread::sleep_for(200ms);
  size_t before = rec.dataSizes(*id).size();
  for (std::string key : {"x", "\xc3\xa9"}) {
    ASSERT_TRUE(mgr().Input(*id, key));
    ASSERT_TRUE(rec.waitFor([&] { return rec.dataSizes(*id).size() > before; }));
    auto sizes = rec.dataSizes(*id);
    EXPECT_EQ(sizes[before], static_cast<int64_t>(key.size()));
    EXPECT_EQ(rec.data(*id).substr(rec.data(*id).size() - key.size()), key);
    before = sizes.size();
  }
}

TEST_F(OutputTest, EverythingBeforeTheExitReachesPageAndLogFirst) {
  auto id = mgr().Open("", "local", 80, 24);
  ASSERT_TRUE(id);
  // A burst that fills the queue, then the shell ends at once.
  ASSERT_TRUE(mgr().Input(*id, "seq 1 300000; exit 5\n"));
  ASSERT_TRUE(rec.waitForEvent(*id, "terminal:exit"));
  auto events = rec.events(*id);
  EXPECT_EQ(events.back().name, "terminal:exit") << "no data event after the exit event";
  EXPECT_EQ(events.back().payload["error"], "exit status 5");

  std::string published = rec.data(*id);
  EXPECT_NE(published.find("\r\n299999\r\n300000\r\n"), std::string::npos);
  std::string log = logPath(*id);
  // The exit ended the session's loop, which closed the log.
  EXPECT_EQ(readFile(log), published);
}

}  // namespace
}  // namespace vt::terminal::testing
