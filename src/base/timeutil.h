#pragma once
// An instant with the zone offset it is shown in, and its RFC 3339 text form.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vt {

struct Time {
  // Seconds since the Unix epoch. The default value is the zero time,
  // midnight UTC of January 1 of year 1.
  static constexpr int64_t kZeroUnix = -62135596800LL;
  int64_t sec = kZeroUnix;
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC, used only for formatting

  static Time now();                                  // in UTC
  static Time fromUnix(int64_t sec, int32_t nsec = 0);  // in UTC
  Time utc() const { return Time{sec, nsec, 0}; }
  Time local() const;  // same instant in the machine's local zone

  bool isZero() const { return sec == kZeroUnix && nsec == 0; }
  bool sameInstant(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool after(const Time& o) const { return o.before(*this); }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z" for
// offset 0. Fails for years outside 0..9999, which have no such form.
Result<std::string> formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view s);

// Compact UTC stamp for file names: "YYYYMMDDTHHMMSS" (20260625T021530).
std::string compactUTCStamp(const Time& t);

}  // namespace vt
