/*
 * Checks the JSON layer from raw bytes up to typed records. The first tests fix how broken UTF-8
 * is found, repaired and held back at a batch end; the dump and parse tests then show the same
 * repair applied to strings on their way out and in. The later ones cover decoding into C++
 * values, first single values with decodeValue, then whole records through ObjectReader, where
 * null and absent keys count as zero values and a wrong type is an error. Most tests are tables
 * whose rows name the rule they hold, so a new rule usually means a new row.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace vt {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  const char* name;
  std::string in;
  std::string want;
};

// Each byte that is not part of a valid sequence becomes its own U+FFFD, and decoding resumes at
// the next byte. E2 28 A1 gives three results: a replacement for E2, the "(" that 28 stands for,
// and a replacement for A1. Overlong forms, surrogates and values above U+10FFFF are replaced byte
// by byte too. The NUL row needs an explicit length, since a plain literal would end at the NUL.
TEST(ToValidUTF8, OneReplacementPerInvalidByte) {
  const Utf8Case cases[] = {
      {"ascii", "hello", "hello"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated 3-byte then ascii", "\xE2\x82" "A", R + R + "A"},
      {"truncated 4-byte at end", "ok\xF0\x9F\x98", "ok" + R + R + R},
      {"overlong C0", "\xC0\x80", R + R},
      {"surrogate half", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead bytes", "\xF8\xFF", R + R},
      {"valid after broken", "\xE2\x28\xA1", R + "(" + R},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUTF8(c.in), c.want) << c.name;
}

// Repairing the halves one by one turns a single character into three replacements.
// utf8CompletePrefix avoids this: for "x" E2 82 it returns 1, so a caller can keep the two open
// bytes for the next batch.
TEST(ToValidUTF8, BatchSplitInsideACharacter) {
  // "€" is E2 82 AC; a batch boundary after E2 82 breaks it in two.
  std::string first = "x\xE2\x82";
  std::string second = "\xACy";
  EXPECT_EQ(toValidUTF8(first), "x" + R + R);
  EXPECT_EQ(toValidUTF8(second), R + "y");
}

TEST(IsValidUTF8, AgreesWithRepair) {
  const std::string samples[] = {"", "abc", "\xC3\xA9", "\xC3", "\xE2\x82\xAC", "\xED\xA0\x80", "\xF0\x9F\x98\x80",
                                 "\xF4\x90\x80\x80", "a\xFF"};
  // A string is valid exactly when repair leaves it unchanged, which ties the two functions
  // together without a second table of expected answers.
  for (const auto& s : samples) EXPECT_EQ(isValidUTF8(s), toValidUTF8(s) == s) << testing::PrintToString(s);
}

// The result is the number of bytes that can go out now. A tail is held back just when more bytes
// could still complete it: "a" E2 82 gives 1. "a" E0 80 gives 3, because no third byte could make
// it valid and waiting would gain nothing.
TEST(UTF8CompletePrefix, HoldsBackOnlyACompletableTail) {
  struct Case {
    const char* name;
    std::string in;
    size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"complete 2-byte", "a\xC3\xA9", 3},
      {"complete 4-byte", "\xF0\x9F\x98\x80", 4},
      {"lead of 2-byte", "a\xC3", 1},
      {"two of three", "a\xE2\x82", 1},
      {"three of four", "a\xF0\x9F\x98", 1},
      {"lead of 4-byte alone", "a\xF0", 1},
      {"impossible second byte", "a\xE0\x80", 3},   // E0 80 can never be valid
      {"surrogate start", "a\xED\xA0", 3},           // would be a surrogate
      {"invalid lead", "a\xF8", 2},
      {"stray continuation", "a\x80", 2},
      {"C0 lead", "a\xC0", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8CompletePrefix(c.in), c.want) << c.name;
}

// Keys are repaired as well as values, at each depth: the key "k" C3 comes out as "k" and one
// replacement. Unrepaired, such bytes would make the library's strict dump throw.
TEST(DumpJSON, RepairsEveryStringPerByte) {
  Json j = Json::object();
  j["data"] = std::string("a\xE2\x82");
  j["list"] = Json::array({std::string("\xFF")});
  j[std::string("k\xC3")] = 1;
  auto s = dumpJSON(j);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "{\"data\":\"a" + R + R + "\",\"list\":[\"" + R + "\"],\"k" + R + "\":1}");
}

// The keys go in as z, a, m, which is not alphabetical, so the expected text proves that insertion
// order is kept. The empty array stays on one line even with indentation.
TEST(DumpJSON, IndentAndKeyOrder) {
  Json j = Json::object();
  j["z"] = nullptr;
  j["a"] = Json::array();
  j["m"] = Json::object({{"k", "v"}});
  auto s = dumpJSON(j, 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "{\n  \"z\": null,\n  \"a\": [],\n  \"m\": {\n    \"k\": \"v\"\n  }\n}");
}

TEST(ParseJSON, InvalidUTF8InStringsReadsAsReplacement) {
  auto j = parseJSON("{\"name\":\"a\xE2\x82\"}");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["name"].get<std::string>(), "a" + R + R);
}

TEST(ParseJSON, LoneSurrogateEscapesReadAsReplacement) {
  // A script string cut between the halves of a surrogate pair.
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"(["a\ud83d"])", "a" + R},
      {R"(["\ude00b"])", R + "b"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},        // a proper pair is kept
      {R"(["\ud83d\ud83d\ude00"])", R + "\xF0\x9F\x98\x80"},
      {R"(["x\\ud83d"])", "x\\ud83d"},                        // an escaped backslash, not an escape
      {R"(["\"\ud800"])", "\"" + R},
  };
  for (const auto& c : cases) {
    auto j = parseJSON(c.in);
    ASSERT_TRUE(j.has_value()) << c.in << ": " << j.error().message;
    EXPECT_EQ((*j)[0].get<std::string>(), c.want) << c.in;
  }
  // Other faults still fail, with the parser's own message.
  auto bad = parseJSON(R"(["\ud83d", x])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("invalid JSON"), std::string::npos);
}

// Covers empty and blank input, an unfinished object, text after a complete value, and a trailing
// comma.
TEST(ParseJSON, Errors) {
  for (const char* bad : {"", "{", "{\"a\":1} x", "\n", "[1,]"}) {
    auto j = parseJSON(bad);
    EXPECT_FALSE(j.has_value()) << bad;
  }
}

// Integers go by how the number is written, not by its value: 80.0 and 1e2 are whole but are
// refused like 80.5. No conversion between strings, numbers and bools takes place, and null is
// accepted for each type.
TEST(DecodeValue, WrongTypesFail) {
  struct Case {
    const char* json;
    bool intOK, stringOK, boolOK;
  } cases[] = {
      {"22", true, false, false},
      {"-5", true, false, false},
      {"\"22\"", false, true, false},
      {"80.5", false, false, false},
      {"80.0", false, false, false},
      {"1e2", false, false, false},
      {"true", false, false, true},
      {"[]", false, false, false},
      {"{}", false, false, false},
      {"18446744073709551615", false, false, false},  // above int64
      {"null", true, true, true},                    // null leaves the zero value
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.json);
    int64_t i = 7;
    std::string s = "keep";
    bool b = false;
    EXPECT_EQ(decodeValue(j, i).has_value(), c.intOK) << c.json;
    EXPECT_EQ(decodeValue(j, s).has_value(), c.stringOK) << c.json;
    EXPECT_EQ(decodeValue(j, b).has_value(), c.boolOK) << c.json;
  }
}

TEST(DecodeValue, IntRangeAndNullKeepsValue) {
  int i = 5;
  // 2^40 does not fit a 32-bit int and must fail instead of being cut. The check for 5 below
  // covers both calls: neither the refused number nor null may write to the target.
  EXPECT_FALSE(decodeValue(Json(int64_t{1} << 40), i).has_value());
  EXPECT_TRUE(decodeValue(Json(nullptr), i).has_value());
  EXPECT_EQ(i, 5);
  int64_t big = 0;
  // The library stores non-negative integers as unsigned and negative ones as signed, so the two
  // int64 limits reach decodeValue in different forms.
  ASSERT_TRUE(decodeValue(Json::parse("9223372036854775807"), big).has_value());
  EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(decodeValue(Json::parse("-9223372036854775808"), big).has_value());
  EXPECT_EQ(big, std::numeric_limits<int64_t>::min());
}

// The third argument is the label placed after "into". For a refused number the message also
// carries the number itself.
TEST(DecodeValue, ErrorTextNamesTheTypes) {
  int64_t port = 0;
  auto st = decodeValue(Json("22"), port, "field Profile.port");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "json: cannot unmarshal string into field Profile.port");
  st = decodeValue(Json::parse("80.5"), port, "argument 3");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("80.5"), std::string::npos);
}

// A time must be an RFC 3339 string: .5 becomes 500000000 ns, while a Unix number, a blank instead
// of the T or an empty string fails. Null differs from the empty string: it succeeds and leaves
// the zero time.
TEST(DecodeValue, Time) {
  Time t;
  ASSERT_TRUE(decodeValue(Json("2024-03-01T10:20:30.5Z"), t).has_value());
  EXPECT_EQ(t.nsec, 500000000);
  Time z;
  EXPECT_TRUE(decodeValue(Json(nullptr), z).has_value());
  EXPECT_TRUE(z.isZero());
  EXPECT_FALSE(decodeValue(Json("2024-03-01 10:20:30"), t).has_value());
  EXPECT_FALSE(decodeValue(Json(""), t).has_value());
  EXPECT_FALSE(decodeValue(Json(1700000000), t).has_value());
}

// A record shaped like the shared ones, to test the reader on its own.
struct Sample {
  std::string name;
  int64_t count = 0;
  bool on = false;
  // An empty optional stands for null or an absent key, an empty vector for []. The two must stay
  // apart, as they encode differently.
  NullableList<std::string> tags;
  NullableList<int64_t> nums;
};

// The record name passed here is the prefix in error texts, as in "Sample.count". Field errors
// surface at status(), which ends the chain.
Status fromJSON(const Json& j, Sample& s) {
  return ObjectReader(j, "Sample")
      .field("name", s.name)
      .field("count", s.count)
      .field("on", s.on)
      .field("tags", s.tags)
      .field("nums", s.nums)
      .status();
}

TEST(ObjectReader, DecodingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    Sample want;
    // Checked apart from want, since it tells a null list from an empty one. Rows with ok set to
    // false stop after the status, so their want and tagsNull are not looked at.
    bool tagsNull;
  } cases[] = {
      {"absent keys give zero values", "{}", true, {}, true},
      {"unknown keys ignored", R"({"name":"a","other":{"x":[1]}})", true, {"a", 0, false, {}, {}}, true},
      {"null keys give zero values", R"({"name":null,"count":null,"tags":null})", true, {}, true},
      {"empty list stays a list", R"({"tags":[]})", true, {"", 0, false, std::vector<std::string>{}, {}}, false},
      {"null elements are zero", R"({"tags":["a",null]})", true,
       {"", 0, false, std::vector<std::string>{"a", ""}, {}}, false},
      {"full", R"({"name":"n","count":-4,"on":true,"tags":["x"]})", true,
       {"n", -4, true, std::vector<std::string>{"x"}, {}}, false},
      {"whole record null", "null", true, {}, true},
      {"string for number", R"({"count":"3"})", false, {}, true},
      {"number for string", R"({"name":3})", false, {}, true},
      {"fraction for integer", R"({"count":1.5})", false, {}, true},
      {"string for bool", R"({"on":"true"})", false, {}, true},
      {"object for list", R"({"tags":{}})", false, {}, true},
      {"wrong element type", R"({"nums":[1,"2"]})", false, {}, true},
      {"not an object", "[]", false, {}, true},
  };
  for (const auto& c : cases) {
    Sample s;
    Status st = fromJSON(Json::parse(c.json), s);
    ASSERT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().message);
    if (!c.ok) continue;
    EXPECT_EQ(s.name, c.want.name) << c.name;
    EXPECT_EQ(s.count, c.want.count) << c.name;
    EXPECT_EQ(s.on, c.want.on) << c.name;
    EXPECT_EQ(!s.tags.has_value(), c.tagsNull) << c.name;
    if (s.tags && c.want.tags) {
      EXPECT_EQ(*s.tags, *c.want.tags) << c.name;
    }
  }
}

TEST(ObjectReader, ErrorNamesTheField) {
  Sample s;
  Status st = fromJSON(Json::parse(R"({"count":"3"})"), s);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("Sample.count"), std::string::npos) << st.error().message;
}

// The inner braces matter: {} leaves the optional empty and encodes as null, while a vector inside
// it, even an empty one, encodes as a list.
TEST(EncodeList, NullVersusEmpty) {
  EXPECT_EQ(encodeList(NullableList<std::string>{}).dump(), "null");
  EXPECT_EQ(encodeList(NullableList<std::string>{std::vector<std::string>{}}).dump(), "[]");
  EXPECT_EQ(encodeList(NullableList<std::string>{std::vector<std::string>{"a", "b"}}).dump(), R"(["a","b"])");
}

}  // namespace
}  // namespace vt
