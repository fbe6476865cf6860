/*
 * Checks RFC 3339 conversion of a seconds-plus-nanoseconds Time in UTC: formatting trims trailing
 * fraction zeros, and parsing round-trips formatted text but rejects malformed input.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace qt::platform {
namespace {

TEST(Clock, FormatDropsTrailingFractionZeros) {
  const struct {
    Time t;
    const char* want;
  } kCases[] = {
      {{1740819907, 0}, "2025-03-01T09:05:07Z"},
      {{1740819907, 500000000}, "2025-03-01T09:05:07.5Z"},
      {{1740819907, 123456789}, "2025-03-01T09:05:07.123456789Z"},
      {{0, 1000}, "1970-01-01T00:00:00.000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  // 1000 ns gives .000001 because only trailing zeros go, so the leading zeros keep the digit in
  // its place; -1 s counts back past the epoch.
  for (const auto& c : kCases) EXPECT_EQ(formatRFC3339(c.t), c.want);
}

TEST(Clock, ParseRoundTripsAndRejects) {
  auto t = parseRFC3339("2025-03-01T09:05:07.5Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (Time{1740819907, 500000000}));
  for (const char* bad : {"2025-13-01T00:00:00Z", "2025-03-01 09:05:07Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T09:05:07+0100", "2025-03-01T09:05:07Zjunk", ""}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qt::platform
