/*
 * Converts between Time (seconds and nanoseconds since the Unix epoch) and UTC calendar text
 * without the C library's time-zone functions. formatRFC3339 splits the seconds into days and a
 * time of day, then turns the days into a date with civilFromDays. parseRFC3339 checks fields at
 * fixed positions and turns the date back into days with daysFromCivil. Negative instants are
 * floored: a remainder below zero borrows one unit from the next larger field.
 */
#include "platform/clock.h"

#include <cmath>
#include <ctime>

namespace qt::platform {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls last and a 400-year era is always 146097 days.
  // Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Subtracting the leap days of the era from the day of era gives the March-based year. Example
  // z=0: doe 135080, yoe 369, doy 306, mp 10, which gives day 1 and month 1, and the year 1969
  // becomes 1970 through y += m <= 2.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::fromUnixMillis(int64_t ms) {
  Time t;
  t.sec = ms / 1000;
  int64_t rem = ms % 1000;
  // Division truncates toward zero, so a negative remainder borrows a second: -1 ms gives sec -1
  // and nsec 999000000.
  if (rem < 0) {
    rem += 1000;
    t.sec -= 1;
  }
  t.nsec = static_cast<int32_t>(rem * 1000000);
  return t;
}

Time now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

double secondsBetween(Time a, Time b) {
  return static_cast<double>(b.sec - a.sec) + static_cast<double>(b.nsec - a.nsec) / 1e9;
}

Time addSeconds(Time t, double seconds) {
  double whole = std::floor(seconds);
  int64_t ns = t.nsec + static_cast<int64_t>(std::llround((seconds - whole) * 1e9));
  // The fraction is measured from the floor, so with nsec in range ns stays below 2e9 and carries
  // at most one second. Example {10, 0} plus -0.25: whole is -1, ns is 750000000, and the result
  // is {9, 750000000}.
  Time out{t.sec + static_cast<int64_t>(whole) + ns / 1000000000,
           static_cast<int32_t>(ns % 1000000000)};
  return out;
}

std::string formatRFC3339(Time t) {
  int64_t days = t.sec / 86400;
  int64_t secs = t.sec % 86400;
  // Floors the day for instants before 1970: sec -1 gives day -1 and 86399 seconds, which formats
  // as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out.push_back('Z');
  return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Each readDigits call checks its own span. The size check of 19 runs before any separator
  // character is indexed.
  if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !readDigits(s, 11, 2, hour) || s[13] != ':' || !readDigits(s, 14, 2, minute) ||
      s[16] != ':' || !readDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > static_cast<int>(daysInMonth(year, month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Digits past the ninth are read but dropped. Fewer than nine digits are scaled up, so .5
    // gives 500000000 ns.
    for (size_t k = digits; k < 9; ++k) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to get UTC: 12:00:00+02:00 becomes 10:00:00Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Time t;
  t.sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = nsec;
  return t;
}

}  // namespace qt::platform
