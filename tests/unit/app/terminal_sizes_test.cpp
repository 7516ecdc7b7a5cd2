// Terminal sizes at the bridge: sizes no screen can have are refused with a
// clear text instead of reaching the terminal as wrapped 16-bit numbers; a
// page that could not measure opens at the default size.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "app/shell_context.h"
#include "config/store.h"
#include "fixtures/process.h"
#include "secret/secret.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;

// Fails each operation, so the app can start and open a local terminal on a machine without a
// keyring.
class NoSecrets : public secret::Store {
 public:
  Status Set(const std::string&, const models::SecretPayload&) override { return fail("no keyring here"); }
  Result<models::SecretPayload> Get(const std::string&) override { return fail("no keyring here"); }
  Status Delete(const std::string&) override { return fail("no keyring here"); }
};

// Collects terminal output for the test. publish() appends to one string and next() reads it from
// a moving offset; session ids are not kept apart, so this works for one open terminal at a time.
class Output : public ShellContext {
 public:
  void publish(const std::string& name, const Json& payload) override {
    if (name != "terminal:data") return;
    std::lock_guard lk(mu_);
    text_ += payload["data"].get<std::string>();
    cv_.notify_all();
  }
  // Waits for `text` after what earlier waits consumed; returns what came.
  std::string next(const std::string& text) {
    std::unique_lock lk(mu_);
    // The search starts at from_, so text that arrived before this call is found too. After 30 s
    // the wait gives up, and next() returns the unread text without moving from_.
    cv_.wait_for(lk, 30s, [&] { return text_.find(text, from_) != std::string::npos; });
    auto at = text_.find(text, from_);
    if (at == std::string::npos) return text_.substr(from_);
    std::string got = text_.substr(from_, at + text.size() - from_);
    // Step past the match, or the next call would stop at an END that an earlier one has already
    // used.
    from_ = at + text.size();
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  size_t from_ = 0;
};

TEST(TerminalSizes, OutOfRangeSizesAreRefusedAndTheTerminalKeepsItsSize) {
  vt::testing::TempDir dir;
  setenv("SHELL", "/bin/sh", 1);
  auto store = config::Store::NewStore(dir.path() + "/data");
  ASSERT_TRUE(store);
  App app(std::move(*store), std::make_unique<NoSecrets>());
  Output out;
  app.Startup(&out);
  auto call = [&](const std::string& name, Json args) { return app.methods().dispatch(name, args, nullptr); };
  auto size = [&](const std::string& sid) {
    // The terminal echoes the typed line as 'E''ND'. The shell joins the two quoted parts, so END
    // with a line end comes from the command's output, after the answer of stty.
    EXPECT_TRUE(app.TerminalInput(sid, "stty size; echo 'E''ND'\n"));
    return out.next("END\r\n");
  };

  struct Case {
    const char* method;
    Json args;  // the session id goes first for ResizeTerminal
    // Holds the size after defaults are filled in: opening with 0 x 65536 is refused as 120 x
    // 65536. ResizeTerminal fills in nothing, so 0 x -1 is reported as given.
    std::string refusal;
  } refused[] = {
      {"ResizeTerminal", {0, -1}, "terminal size out of range: 0 x -1"},
      {"ResizeTerminal", {80, 0}, "terminal size out of range: 80 x 0"},
      {"ResizeTerminal", {1001, 24}, "terminal size out of range: 1001 x 24"},
      {"ResizeTerminal", {80, 1001}, "terminal size out of range: 80 x 1001"},
      {"ResizeTerminal", {-80, 24}, "terminal size out of range: -80 x 24"},
      {"OpenTerminal", {1001, 24}, "terminal size out of range: 1001 x 24"},
      {"OpenTerminal", {0, 65536}, "terminal size out of range: 120 x 65536"},
  };

  auto sid = call("OpenTerminal", {"", "local", 0, -1});
  ASSERT_TRUE(sid) << sid.error().message;
  std::string id = sid->get<std::string>();
  // stty prints rows before columns, so 120 columns by 32 rows reads "32 120".
  EXPECT_NE(size(id).find("32 120\r\n"), std::string::npos) << "no size opens at the default";

  for (const auto& c : refused) {
    SCOPED_TRACE(c.refusal);
    Json args = c.args;
    if (std::string(c.method) == "ResizeTerminal") {
      args.insert(args.begin(), id);
    } else {
      // Inserted back to front: "local" and then "" ahead of it give {"", "local", 1001, 24}.
      args.insert(args.begin(), "local");
      args.insert(args.begin(), "");
    }
    auto r = call(c.method, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.refusal);
  }
  EXPECT_NE(size(id).find("32 120\r\n"), std::string::npos) << "refused sizes change nothing";

  // The bounds themselves are sizes.
  ASSERT_TRUE(call("ResizeTerminal", {id, 1000, 1}));
  // The arguments are columns, then rows, so 1000 x 1 reads back as "1 1000".
  EXPECT_NE(size(id).find("1 1000\r\n"), std::string::npos);
  ASSERT_TRUE(call("ResizeTerminal", {id, 1, 1000}));
  EXPECT_NE(size(id).find("1000 1\r\n"), std::string::npos);
  app.Shutdown();
}

}  // namespace
}  // namespace vt::app
