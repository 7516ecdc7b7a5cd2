#include <gtest/gtest.h>

#include "models/models.h"

namespace vt::models {
namespace {

constexpr int64_t kSortT = 1709288430;

FileEntry entry(const std::string& name, Time t, bool dir = false) {
  FileEntry e;
  e.Name = name;
  e.Path = "/x/" + name;
  e.IsDir = dir;
  e.ModTime = t;
  return e;
}

std::vector<std::string> names(const std::vector<FileEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Path);
  return out;
}

TEST(SortFileEntries, Order) {
  struct Case {
    const char* name;
    std::vector<FileEntry> in;
    std::vector<std::string> want;  // paths
  } cases[] = {
      {"empty", {}, {}},
      {"same second: lower-cased name", {entry("b", Time::fromUnix(kSortT)), entry("A", Time::fromUnix(kSortT))},
       {"/x/A", "/x/b"}},
      {"newest first", {entry("a", Time::fromUnix(kSortT)), entry("z", Time::fromUnix(kSortT + 1))}, {"/x/z", "/x/a"}},
      {"older folder after newer file",
       {entry("dir", Time::fromUnix(kSortT - 10), true), entry("file", Time::fromUnix(kSortT))},
       {"/x/file", "/x/dir"}},
      {"nanoseconds count", {entry("a", Time::fromUnix(kSortT, 1)), entry("b", Time::fromUnix(kSortT, 2))},
       {"/x/b", "/x/a"}},
      {"same instant in other zones ties on name",
       {entry("b", Time{kSortT, 0, 3600}), entry("a", Time{kSortT, 0, -7200})},
       {"/x/a", "/x/b"}},
      {"non-ASCII lower-casing", {entry("\xC3\x89t\xC3\xA9", Time::fromUnix(kSortT)), entry("\xC3\xA9" "a", Time::fromUnix(kSortT))},
       {"/x/\xC3\xA9" "a", "/x/\xC3\x89t\xC3\xA9"}},  // "éa" < "été"
      {"byte order after lower-casing", {entry("_x", Time::fromUnix(kSortT)), entry("B", Time::fromUnix(kSortT))},
       {"/x/_x", "/x/B"}},  // '_' (0x5F) < 'b' (0x62) although 'B' (0x42) < '_'
  };
  for (auto& c : cases) {
    SortFileEntries(c.in);
    EXPECT_EQ(names(c.in), c.want) << c.name;
  }
}

TEST(SortFileEntries, StableForEqualKeys) {
  // Equal time and equal lower-cased name: incoming order kept.
  std::vector<FileEntry> in;
  for (int i = 0; i < 50; i++) {
    FileEntry e = entry(i % 2 ? "Same" : "same", Time::fromUnix(kSortT));
    e.Path = std::to_string(i);
    in.push_back(e);
  }
  SortFileEntries(in);
  for (int i = 0; i < 50; i++) EXPECT_EQ(in[i].Path, std::to_string(i));
}

TEST(LowerUnicode, Mapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},          // ÉTÉ -> été
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ -> при
      {"\xCE\xA3", "\xCF\x83"},                               // Σ -> σ
      {"A\xFF" "B", "a\xFF" "b"},                             // invalid byte kept
      {"\xE2\x82", "\xE2\x82"},                               // cut sequence kept
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vt::models
