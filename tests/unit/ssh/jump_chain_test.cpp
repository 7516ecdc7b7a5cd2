// Following jump-host references from profile to profile: the order hops are
// dialled in, and chains that cannot work (loops, missing profiles), which
// must fail before anything is dialled.
#include <gtest/gtest.h>

#include <map>

#include "ssh/jump.h"

namespace {

using vt::models::Profile;

struct ChainCase {
  std::string name;
  std::map<std::string, std::string> refs;  // profile id -> proxyRef ("" for none)
  std::string target;
  std::string want;  // ids in dialling order, joined by ","; or "!" + part of the error
};

TEST(JumpChain, FollowsReferencesAndRefusesLoopsAndMissingProfiles) {
  const std::vector<ChainCase> cases = {
      {"no jump host", {{"t", ""}}, "t", ""},
      {"one", {{"t", "a"}, {"a", ""}}, "t", "a"},
      {"three, outermost first", {{"t", "c"}, {"c", "b"}, {"b", "a"}, {"a", ""}}, "t", "a,b,c"},
      {"itself", {{"t", "t"}}, "t", "!jump hosts form a loop: \"T\" → \"T\""},
      {"back to the target", {{"t", "a"}, {"a", "t"}}, "t", "!jump hosts form a loop: \"T\" → \"A\" → \"T\""},
      {"loop further on",
       {{"t", "a"}, {"a", "b"}, {"b", "c"}, {"c", "b"}},
       "t",
       "!jump hosts form a loop: \"T\" → \"A\" → \"B\" → \"C\" → \"B\""},
      {"missing", {{"t", "a"}, {"a", "zz"}}, "t", "!jump host of \"A\" not found (profile id \"zz\" does not exist)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Profile> store;
    for (const auto& [id, ref] : c.refs) {
      Profile p;
      p.ID = id;
      p.Name = std::string(1, static_cast<char>(std::toupper(id[0])));
      p.ProxyRef = ref;
      store[id] = p;
    }
    int lookups = 0;
    auto got = vt::ssh::jumpChain(store[c.target], [&](const std::string& id) -> vt::Result<Profile> {
      lookups++;
      auto it = store.find(id);
      if (it == store.end()) return vt::fail("not found");
      return it->second;
    });
    EXPECT_LE(lookups, static_cast<int>(c.refs.size())) << "each profile is looked up at most once";
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.want.substr(1)), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    std::string ids;
    for (const auto& p : *got) ids += (ids.empty() ? "" : ",") + p.ID;
    EXPECT_EQ(ids, c.want);
  }
}

}  // namespace
