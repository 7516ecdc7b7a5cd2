/*
 * Converts between Unix seconds, calendar fields and RFC 3339 text. The calendar arithmetic runs
 * on day numbers counted from 1970-01-01: formatting splits seconds into days and a time of day,
 * and parsing puts them together again. A Time keeps its seconds in UTC, so the offset is added
 * just before formatting and subtracted just after parsing.
 */
#include "base/timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vt {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, and January 1 gives (153 * 10 + 2) / 5 = 306.
  // For 1970-01-01 the year is 1969, era 4 and yoe 369, so doe is 135080 and 4 * 146097 + 135080 -
  // 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same March-based year inside 400-year eras of 146097
// days. The last step moves January and February back into the following calendar year.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 cannot run ahead into the next
  // year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds towards negative infinity, where plain division rounds towards zero. floorDiv(-1, 86400)
// is -1, so one second before the epoch falls on the previous day with remainder 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil toCivil(int64_t localSec) {
  int64_t days = floorDiv(localSec, 86400);
  int64_t rem = localSec - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// Reads exactly n decimal digits and checks the length first, so callers may pass a position near
// the end. On failure out may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fromUnix(floorDiv(ns, 1000000000LL), static_cast<int32_t>(ns - floorDiv(ns, 1000000000LL) * 1000000000LL));
}

Time Time::fromUnix(int64_t s, int32_t ns) { return Time{s, ns, 0}; }

Time Time::local() const {
  time_t tt = static_cast<time_t>(sec);
  struct tm tmv {};
  int32_t off = 0;
  // If the conversion fails the offset stays 0, and the instant is the same in either case.
  if (localtime_r(&tt, &tmv)) off = static_cast<int32_t>(tmv.tm_gmtoff);
  return Time{sec, nsec, off};
}

Result<std::string> formatRFC3339(const Time& t) {
  Civil c = toCivil(t.sec + t.offset);
  if (c.year < 0 || c.year > 9999) return fail("Time.MarshalJSON: year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month,
                        c.day, c.hour, c.minute, c.second);
  std::string out(buf, n);
  if (t.nsec != 0) {
    char frac[16];
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, once its
    // zeros are trimmed, ".005".
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid format"); };
  int Y, M, D, h, m, sec;
  // The length test must precede the direct indexing. Twenty characters is the shortest valid
  // form: nineteen for date and time plus "Z".
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (D > mdays[M - 1] || (M == 2 && D == 29 && !leap)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t frac = 0;
    int nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, so longer fractions are truncated, not
      // rounded.
      if (nd < 9) {
        frac = frac * 10 + (s[pos] - '0');
        nd++;
      }
      pos++;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    while (nd < 9) {
      frac *= 10;
      nd++;
    }
    nsec = static_cast<int32_t>(frac);
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec;
  // The fields were local time, so "02:15:30+05:30" has offset 19800 and is stored as 20:45:30 UTC
  // of the previous day.
  return Time{local - offset, nsec, offset};
}

std::string compactUTCStamp(const Time& t) {
  Civil c = toCivil(t.sec);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

}  // namespace vt
