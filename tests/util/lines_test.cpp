/*
 * Checks that splitLines cuts only at '\n', so n line feeds give n+1 pieces and '\r' stays in its
 * piece.
 */
#include "util/lines.h"

#include <gtest/gtest.h>

namespace qt {
namespace {

TEST(SplitLines, PiecesBetweenLineFeeds) {
  const struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } kCases[] = {
      {"", {""}},         {"a", {"a"}},           {"a\nb", {"a", "b"}},
      {"a\n", {"a", ""}}, {"\n\n", {"", "", ""}}, {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(splitLines(c.in), c.want);
}

}  // namespace
}  // namespace qt
