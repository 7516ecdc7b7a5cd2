// Many writers and readers at once: the document on disk must always be a
// whole, valid document, and at the end hold exactly the surviving profiles.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "config/store.h"
#include "fixtures/process.h"

namespace fs = std::filesystem;

namespace vt::config {
namespace {

using vt::testing::TempDir;

Result<Json> tryReadDoc(const std::string& dir) {
  std::ifstream in(dir + "/config.json", std::ios::binary);
  if (!in) return fail("cannot open config.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return parseJSON(ss.str());
}

// Reads the document over and over until stopped; counts reads that were
// not a whole document.
class FileWatcher {
 public:
  explicit FileWatcher(std::string dir) : dir_(std::move(dir)) {
    t_ = std::thread([this] {
      while (!stop_) {
        auto d = tryReadDoc(dir_);
        reads_++;
        if (!d || !d->is_object() || !d->contains("settings")) bad_++;
      }
    });
  }
  ~FileWatcher() { finish(); }
  void finish() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int bad() const { return bad_; }
  int reads() const { return reads_; }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> bad_{0}, reads_{0};
  std::thread t_;
};

std::map<std::string, std::string> hostsById(const Json& profiles) {
  std::map<std::string, std::string> out;
  for (const auto& p : profiles) out[p["id"].get<std::string>()] = p["host"].get<std::string>();
  return out;
}

TEST(StoreConcurrency, WritersAndReadersTogether) {
  TempDir tmp;
  auto made = Store::NewStore(tmp.path());
  ASSERT_TRUE(made.has_value());
  Store& s = **made;
  FileWatcher watcher(tmp.path());

  constexpr int kWriters = 8, kRounds = 30;
  // What each writer expects to survive: id -> last host it set.
  std::vector<std::map<std::string, std::string>> expected(kWriters);
  std::atomic<int> failures{0};
  std::atomic<bool> stopReaders{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; r++) {
        models::Profile p;
        p.Name = "w" + std::to_string(w) + "-" + std::to_string(r);
        p.Host = "created";
        p.Priority = r % 12;
        auto c = s.CreateProfile(p);
        if (!c) {
          failures++;
          continue;
        }
        expected[w][c->ID] = "created";
        if (r % 3 == 1) {  // update one of ours that still exists
          models::Profile u = *c;
          auto it = expected[w].begin();
          std::advance(it, expected[w].size() / 2);
          u.ID = it->first;
          u.Host = "updated-" + std::to_string(r);
          if (s.UpdateProfile(u)) expected[w][u.ID] = u.Host;
          else failures++;
        }
        if (r % 4 == 3) {  // delete the oldest survivor of ours
          std::string victim = expected[w].begin()->first;
          if (s.DeleteProfile(victim)) expected[w].erase(victim);
          else failures++;
        }
        if (w == 0 && r % 5 == 0) {
          auto st = s.GetSettings();
          if (st) {
            st->FontSize = 10 + r;
            if (!s.UpdateSettings(*st)) failures++;
          } else {
            failures++;
          }
        }
      }
    });
  }
  for (int rd = 0; rd < 2; rd++) {
    threads.emplace_back([&] {
      while (!stopReaders) {
        auto list = s.ListProfiles();
        auto st = s.GetSettings();
        if (!list || !st) failures++;
      }
    });
  }
  for (int w = 0; w < kWriters; w++) threads[w].join();
  stopReaders = true;
  for (size_t i = kWriters; i < threads.size(); i++) threads[i].join();
  watcher.finish();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(watcher.bad(), 0) << "of " << watcher.reads() << " reads";

  std::map<std::string, std::string> want;
  for (const auto& m : expected) want.insert(m.begin(), m.end());

  auto doc = tryReadDoc(tmp.path());
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(hostsById((*doc)["profiles"]), want);
  EXPECT_EQ((*doc)["settings"]["fontSize"], 10 + 25);
  EXPECT_FALSE(fs::exists(tmp.path() + "/config.json.tmp"));

  auto list = s.ListProfiles();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), want.size());

  // A new store over the same folder sees the same profiles.
  auto again = Store::NewStore(tmp.path());
  ASSERT_TRUE(again.has_value());
  auto list2 = (*again)->ListProfiles();
  ASSERT_TRUE(list2.has_value());
  std::map<std::string, std::string> reread;
  for (const auto& p : *list2) reread[p.ID] = p.Host;
  EXPECT_EQ(reread, want);
}

// Several instances of the program share one data directory. Each keeps its
// own memory (the last writer's view wins), but the file must never be torn.
TEST(StoreConcurrency, TwoInstancesNeverTearTheFile) {
  TempDir tmp;
  auto a = Store::NewStore(tmp.path());
  auto b = Store::NewStore(tmp.path());
  ASSERT_TRUE(a.has_value() && b.has_value());
  FileWatcher watcher(tmp.path());

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    Store* s = (i % 2 ? *b : *a).get();
    threads.emplace_back([s, i, &failures] {
      for (int r = 0; r < 60; r++) {
        models::Profile p;
        p.Name = std::string(200, static_cast<char>('a' + i)) + std::to_string(r);  // a bigger file
        if (!s->CreateProfile(p)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  watcher.finish();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(watcher.bad(), 0) << "of " << watcher.reads() << " reads";

  auto doc = tryReadDoc(tmp.path());
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  std::set<std::string> onDisk;
  for (const auto& p : (*doc)["profiles"]) onDisk.insert(p["id"].get<std::string>());
  auto idsOf = [](Store& s) {
    std::set<std::string> out;
    auto list = s.ListProfiles();
    for (const auto& p : *list) out.insert(p.ID);
    return out;
  };
  // The file is exactly one instance's whole state.
  auto ia = idsOf(**a), ib = idsOf(**b);
  EXPECT_EQ(ia.size(), 120u);
  EXPECT_EQ(ib.size(), 120u);
  EXPECT_TRUE(onDisk == ia || onDisk == ib);
}

}  // namespace
}  // namespace vt::config
