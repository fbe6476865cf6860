#include "pipeline/escape_view.h"

#include <gtest/gtest.h>

namespace qt::pipeline {
namespace {

TEST(EscapeView, BlanksEscapesKeepingLength) {
  const struct {
    std::string text;
    std::string view;
  } kCases[] = {
      {"plain", "plain"},
      {R"(a\nb)", "a \nb"},
      {R"(q\"x\\y)", "q  x  y"},
      {R"(\u003cann\u003e)", "     <ann     >"},
      {R"(\u0022\u005c\u00e9\u2028)", std::string(24, ' ')},
      {R"(\/\t\b\f\r)", " / \t   \f \r"},
      {R"(\x \u12 end\)", R"(\x \u12 end\)"},  // not escapes: left alone
      // Escaped twice (JSON text inside a JSON string): one inner character each.
      {R"(\\n)", "  \n"},
      {R"(x\\\"tok\\\"y)", "x    tok    y"},
      {R"(\\u0026sig)", "      &sig"},
      // Escaped three times and more: still one character each.
      {R"(\\\\n)", "    \n"},
      {R"(a\\\\\\\"b\\\\u003c)", "a        b        <"},
      {R"(\\\\\\\\tab)", "        \tab"},
      {R"(C:\\"a)", "C:  \"a"},  // a backslash that ends a string keeps the quote apart
      {R"(\\x)", "  x"},
      // A table's column rules read as "|", escaped or not; other box lines are left alone.
      {"\u2502 NAME \u2503 v \u2551", "  | NAME   | v   |"},
      {R"(\u2502 a \u2551)", "     | a      |"},
      {"\u250c\u2500\u2510 \u00e9", "\u250c\u2500\u2510 \u00e9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EscapeView ev(c.text);
    EXPECT_EQ(ev.view(), c.view);
    EXPECT_EQ(ev.view().size(), c.text.size());
  }
}

TEST(EscapeView, WidenCoversTwiceEscapedSequences) {
  const std::string text = R"(a\\nb\\\"c)";  // escapes at [1,4) and [5,9)
  EscapeView ev(text);
  EXPECT_EQ(ev.widen(2, 3), std::make_pair(size_t{1}, size_t{4}));
  EXPECT_EQ(ev.widen(4, 6), std::make_pair(size_t{4}, size_t{9}));
}

// Escapes and column rules together stay in order for widen.
TEST(EscapeView, WidenCoversColumnRulesBesideEscapes) {
  const std::string text =
      "\u2502a\\nb\u2502";  // a rule at [0,3), an escape at [4,6), a rule at [7,10)
  EscapeView ev(text);
  EXPECT_EQ(ev.view(), "  |a \nb  |");
  EXPECT_EQ(ev.widen(1, 5), std::make_pair(size_t{0}, size_t{6}));
  EXPECT_EQ(ev.widen(5, 8), std::make_pair(size_t{4}, size_t{10}));
}

TEST(EscapeView, WidenCoversWholeEscapes) {
  const std::string text = R"(ab\u003ccd\nef)";  // escapes at [2,8) and [10,12)
  EscapeView ev(text);
  const struct {
    size_t start, end, wantStart, wantEnd;
  } kCases[] = {
      {0, 2, 0, 2}, {3, 9, 2, 9}, {7, 11, 2, 12}, {8, 10, 8, 10}, {2, 8, 2, 8}, {11, 14, 10, 14},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start);
    auto [s, e] = ev.widen(c.start, c.end);
    EXPECT_EQ(s, c.wantStart);
    EXPECT_EQ(e, c.wantEnd);
  }
}

}  // namespace
}  // namespace qt::pipeline
