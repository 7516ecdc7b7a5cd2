/*
 * Checks the Time type and its text forms. A Time holds seconds since 1970, nanoseconds and a zone
 * offset in seconds; the offset changes how it is written, not which instant it is. Formatting and
 * parsing are tested apart against fixed values and then together in a round trip. The local zone
 * tests change TZ for the whole process, so their fixture restores it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/timeutil.h"

namespace vt {
namespace {

// 2024-03-01T10:20:30Z
constexpr int64_t kT = 1709288430;

// The offset is added to the clock reading: 19800 s turns 10:20:30 into 15:50:30+05:30. Fractions
// lose trailing zeros but keep leading ones, so 1000 ns is .000001. Nanoseconds count forward even
// before 1970: second -1 with 999000000 ns is 23:59:59.999.
TEST(FormatRFC3339, Forms) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  } cases[] = {
      {"zero time", Time{}, "0001-01-01T00:00:00Z"},
      {"epoch", Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {"no fraction", Time::fromUnix(kT), "2024-03-01T10:20:30Z"},
      {"half second", Time::fromUnix(kT, 500000000), "2024-03-01T10:20:30.5Z"},
      {"trailing zeros dropped", Time::fromUnix(kT, 120000000), "2024-03-01T10:20:30.12Z"},
      {"nine digits", Time::fromUnix(kT, 123456789), "2024-03-01T10:20:30.123456789Z"},
      {"leading zeros kept", Time::fromUnix(kT, 1000), "2024-03-01T10:20:30.000001Z"},
      {"one nanosecond", Time::fromUnix(kT, 1), "2024-03-01T10:20:30.000000001Z"},
      {"positive offset", Time{kT, 0, 5 * 3600 + 30 * 60}, "2024-03-01T15:50:30+05:30"},
      {"negative offset crosses day", Time{kT, 0, -11 * 3600}, "2024-02-29T23:20:30-11:00"},
      {"before epoch", Time::fromUnix(-1, 999000000), "1969-12-31T23:59:59.999Z"},
      {"year 9999", Time::fromUnix(253402300799), "9999-12-31T23:59:59Z"},
      {"year 0", Time::fromUnix(-62167219200), "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto s = formatRFC3339(c.t);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(*s, c.want) << c.name;
  }
}

// One second past either end of the range in the table above. The format has four year digits, so
// these fail instead of giving text that no parser would take.
TEST(FormatRFC3339, YearsOutsideRangeFail) {
  EXPECT_FALSE(formatRFC3339(Time::fromUnix(253402300800)).has_value());  // year 10000
  EXPECT_FALSE(formatRFC3339(Time::fromUnix(-62167219201)).has_value());  // year -1
}

// sec is the instant in UTC: 23:20:30 on 29 February at -11:00 is 10:20:30 on 1 March, which is kT
// again. A tenth fraction digit is cut, and lower-case t and z are accepted.
TEST(ParseRFC3339, Valid) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      {"2024-03-01T10:20:30Z", kT, 0, 0},
      {"2024-03-01T10:20:30.5Z", kT, 500000000, 0},
      {"2024-03-01T10:20:30.123456789Z", kT, 123456789, 0},
      {"2024-03-01T10:20:30.1234567891Z", kT, 123456789, 0},  // extra digits cut
      {"2024-03-01T15:50:30+05:30", kT, 0, 19800},
      {"2024-02-29T23:20:30-11:00", kT, 0, -39600},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"2024-03-01t10:20:30z", kT, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->sec, c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
}

// Days are checked against the month and leap year, so 29 February 2023 and 31 April fail. A
// second of 60, an offset without a colon, an empty fraction and text around the time are refused
// as well.
TEST(ParseRFC3339, Invalid) {
  for (const char* in : {"", "2024-03-01", "2024-03-01T10:20:30", "2024-03-01 10:20:30Z", "2024-3-01T10:20:30Z",
                         "2024-03-01T10:20:30.Z", "2024-03-01T24:00:00Z", "2024-03-01T10:60:00Z",
                         "2024-03-01T10:20:60Z", "2023-02-29T10:20:30Z", "2024-13-01T10:20:30Z",
                         "2024-04-31T10:20:30Z", "2024-03-01T10:20:30+0530", "2024-03-01T10:20:30+24:00",
                         "2024-03-01T10:20:30Zjunk", "x2024-03-01T10:20:30Z"}) {
    auto t = parseRFC3339(in);
    EXPECT_FALSE(t.has_value()) << in;
    if (!t) {
      EXPECT_NE(t.error().message.find("RFC 3339"), std::string::npos);
    }
  }
}

// The samples are already in the form the formatter writes, with no trailing zeros in the
// fraction, so the text must come back unchanged.
TEST(RFC3339, RoundTripKeepsInstantAndOffset) {
  for (const char* s : {"2024-03-01T10:20:30.000000001+01:00", "1999-12-31T23:59:59.9-08:00",
                        "0001-01-01T00:00:00Z", "2000-02-29T12:00:00Z"}) {
    auto t = parseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    auto back = formatRFC3339(*t);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

TEST(Time, ZeroAndOrdering) {
  Time z;
  EXPECT_TRUE(z.isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  // The zero instant written in another zone is still the zero time.
  auto shifted = parseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted.has_value());
  // 01:00 at +01:00 is 00:00 UTC, so isZero() has to go by the instant and ignore the offset.
  EXPECT_TRUE(shifted->isZero());

  // The two differ by one nanosecond, so a comparison by seconds alone would fail here.
  Time a = Time::fromUnix(kT, 1), b = Time::fromUnix(kT, 2);
  EXPECT_TRUE(a.before(b));
  EXPECT_TRUE(b.after(a));
  EXPECT_FALSE(a.sameInstant(b));
  EXPECT_TRUE(Time(kT, 0, 3600).sameInstant(Time::fromUnix(kT)));
}

TEST(Time, NowIsUTC) {
  Time n = Time::now();
  EXPECT_EQ(n.offset, 0);
  EXPECT_GE(n.nsec, 0);
  EXPECT_LT(n.nsec, 1000000000);
  auto s = formatRFC3339(n);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->back(), 'Z');
}

// Saves TZ and restores it, so a zone set by one test does not leak into the next.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps the zone it read last; tzset makes it read the restored TZ.
    tzset();
  }
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

// POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
// offset: "<+0530>-5:30" is +05:30 and "<-03>3" is -03:00. In the second zone 10:20:30 becomes
// 07:20:30, and the fraction is carried over.
TEST_F(LocalZone, LocalCarriesTheZoneOffset) {
  use("<+0530>-5:30");
  auto s = formatRFC3339(Time::fromUnix(kT).local());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "2024-03-01T15:50:30+05:30");

  use("<-03>3");
  s = formatRFC3339(Time::fromUnix(kT, 250000000).local());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "2024-03-01T07:20:30.25-03:00");

  use("UTC0");
  s = formatRFC3339(Time::fromUnix(kT).local());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "2024-03-01T10:20:30Z");
}

// The fraction is dropped, not rounded: 999999999 ns does not move the stamp to the next second.
// An offset of 7200 does not turn 10:20:30 into 12:20:30 either.
TEST(CompactUTCStamp, FileNameForm) {
  EXPECT_EQ(compactUTCStamp(Time::fromUnix(kT)), "20240301T102030");
  // Always UTC, whatever zone the time is shown in.
  EXPECT_EQ(compactUTCStamp(Time{kT, 999999999, 7200}), "20240301T102030");
}

}  // namespace
}  // namespace vt
