// The "forwards" key of a profile: how older files read, and what a save
// accepts.
#include <gtest/gtest.h>

#include "models/models.h"

namespace vt::models {
namespace {

Forward fwd(std::string kind, int64_t bindPort, std::string host = "", int64_t port = 0, std::string id = "x") {
  return Forward{std::move(id), std::move(kind), "", bindPort, std::move(host), port, false};
}

TEST(ProfileForwards, OldFileWithoutTheKeyReadsAsNone) {
  auto j = parseJSON(R"({"id":"a","name":"old","host":"h","port":22,"tags":null})");
  ASSERT_TRUE(j);
  Profile p;
  ASSERT_TRUE(fromJSON(*j, p));
  EXPECT_FALSE(p.Forwards.has_value());
  EXPECT_TRUE(normalizeForwards(p));
  // Written back as an empty list, never null.
  EXPECT_EQ(toJSON(p)["forwards"], Json::array());

  auto bad = parseJSON(R"({"forwards":[{"kind":"local","bindPort":"80"}]})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(fromJSON(*bad, p));
}

TEST(ProfileForwards, SaveRules) {
  struct Case {
    const char* name;
    std::vector<Forward> forwards;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"local", {fwd("local", 8080, "10.0.0.5", 80)}, nullptr},
      {"remote", {fwd("remote", 9000, "localhost", 3000)}, nullptr},
      {"remote on a port the server picks", {fwd("remote", 0, "localhost", 3000)}, nullptr},
      {"dynamic", {fwd("dynamic", 1080)}, nullptr},
      {"port bounds", {fwd("local", 1, "h", 65535), fwd("local", 65535, "h", 1, "y")}, nullptr},
      {"unknown kind", {fwd("socks", 1080)}, "forward 1: kind must be"},
      {"empty kind", {fwd("", 1080)}, "forward 1: kind must be"},
      {"local bind port 0", {fwd("local", 0, "h", 80)}, "forward 1: bind port must be 1-65535"},
      {"dynamic bind port 0", {fwd("dynamic", 0)}, "forward 1: bind port must be 1-65535"},
      {"bind port too high", {fwd("remote", 65536, "h", 80)}, "forward 1: bind port must be 1-65535"},
      {"negative bind port", {fwd("local", -1, "h", 80)}, "forward 1: bind port must be 1-65535"},
      {"local without target host", {fwd("local", 80, "", 80)}, "forward 1: target host is required"},
      {"remote without target port", {fwd("remote", 80, "h", 0)}, "forward 1: target port must be 1-65535"},
      {"target port too high", {fwd("local", 80, "h", 70000)}, "forward 1: target port must be 1-65535"},
      {"dynamic with a target host", {fwd("dynamic", 1080, "h", 0)}, "forward 1: a dynamic forward takes no target"},
      {"dynamic with a target port", {fwd("dynamic", 1080, "", 22)}, "forward 1: a dynamic forward takes no target"},
      {"second one named by place", {fwd("dynamic", 1080), fwd("local", 80, "", 80, "y")}, "forward 2: target host"},
      {"id used twice", {fwd("dynamic", 1080, "", 0, "d"), fwd("dynamic", 1081, "", 0, "d")}, "forward 2: id \"d\""},
  };
  for (const auto& c : cases) {
    Profile p;
    p.Forwards = c.forwards;
    Status st = normalizeForwards(p);
    if (!c.error) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().message.starts_with(c.error)) << c.name << ": " << st.error().message;
    }
  }
}

TEST(ProfileForwards, EmptyIdsGetFreshOnesAndGivenOnesStay) {
  Profile p;
  p.Forwards = std::vector<Forward>{fwd("dynamic", 1080, "", 0, ""), fwd("dynamic", 1081, "", 0, "keep"),
                                    fwd("dynamic", 1082, "", 0, "")};
  ASSERT_TRUE(normalizeForwards(p));
  const auto& f = *p.Forwards;
  EXPECT_FALSE(f[0].ID.empty());
  EXPECT_EQ(f[1].ID, "keep");
  EXPECT_FALSE(f[2].ID.empty());
  EXPECT_NE(f[0].ID, f[2].ID);
}

}  // namespace
}  // namespace vt::models
