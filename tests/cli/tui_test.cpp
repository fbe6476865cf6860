/*
 * Tests the terminal rendering helpers. It covers how a colour profile and background are detected
 * from the tty flag and environment, how hex colours become SGR codes for each profile, and how
 * styles pick the variant for a dark or light background. It also covers column widths and the
 * layout helpers: brand bar, key/value panel and indent. Every rendering check compares against
 * the plain renderer, so colour must never change layout.
 */
#include "cli/tui.h"

#include <gtest/gtest.h>

#include <map>

namespace qt::cli {
namespace {

// The second field is `darkBackground`; both shared renderers assume a dark terminal.
const Renderer kPlain{ColorProfile::kNone, true};
const Renderer kTrue{ColorProfile::kTrueColor, true};

// Drops each CSI sequence: `ESC [`, its parameter bytes, and the final byte in 0x40–0x7e. The
// loop's `++i` skips that final byte after `continue`. An `ESC` not followed by `[` is kept.
std::string stripEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Without a tty there is no colour, and `NO_COLOR` overrides `COLORTERM`. `COLORTERM` truecolor or
// 24bit gives 24-bit colour whatever `TERM` says. A `TERM` ending in `-256color` gives 256
// colours, `xterm` and `xterm-color` give 16, and `screen`, `dumb` or no `TERM` give none. The
// last `COLORFGBG` field is the background: 15 or 7 means light, 0 means dark, and dark is the
// default.
TEST(Tui, DetectsProfileAndBackground) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const struct {
    bool tty;
    Env env;
    ColorProfile want;
    bool dark;
  } kCases[] = {
      {false, {{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}}, ColorProfile::kNone, true},
      {true, {{"COLORTERM", "truecolor"}, {"NO_COLOR", "1"}}, ColorProfile::kNone, true},
      {true, {{"COLORTERM", "truecolor"}, {"TERM", "xterm"}}, ColorProfile::kTrueColor, true},
      {true, {{"COLORTERM", "24bit"}}, ColorProfile::kTrueColor, true},
      {true, {{"TERM", "xterm-256color"}}, ColorProfile::kAnsi256, true},
      {true, {{"TERM", "tmux-256color"}, {"COLORFGBG", "0;15"}}, ColorProfile::kAnsi256, false},
      {true, {{"TERM", "xterm"}, {"COLORFGBG", "15;default;0"}}, ColorProfile::kAnsi16, true},
      {true, {{"TERM", "screen"}, {"COLORFGBG", "0;7"}}, ColorProfile::kNone, false},
      {true, {{"TERM", "xterm-color"}}, ColorProfile::kAnsi16, true},
      {true, {{"TERM", "dumb"}}, ColorProfile::kNone, true},
      {true, {}, ColorProfile::kNone, true},
  };
  for (const auto& c : kCases) {
    // The lookup returns an empty string for an unset name, so unset and empty look the same to
    // the detector.
    Renderer r = detectRenderer(c.tty, [&](std::string_view name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(r.profile, c.want);
    EXPECT_EQ(r.darkBackground, c.dark);
  }
}

// The true-colour code is `38;2` followed by each hex byte in decimal: `#22c55e` gives 0x22=34,
// 0xc5=197, 0x5e=94. With no colour, a missing `#` or non-hex digits, the code is empty.
TEST(Tui, LowersColoursToTheProfile) {
  const struct {
    std::string hex;
    ColorProfile profile;
    std::string want;
  } kCases[] = {
      {"#22c55e", ColorProfile::kTrueColor, "38;2;34;197;94"},
      {"#22c55e", ColorProfile::kAnsi256, "38;5;41"},
      {"#22c55e", ColorProfile::kAnsi16, "32"},
      {"#ef4444", ColorProfile::kAnsi256, "38;5;203"},
      {"#a16207", ColorProfile::kAnsi256, "38;5;130"},
      {"#18181b", ColorProfile::kAnsi256, "38;5;234"},
      {"#eab308", ColorProfile::kAnsi256, "38;5;178"},
      {"#eab308", ColorProfile::kAnsi16, "33"},
      {"#ef4444", ColorProfile::kAnsi16, "91"},
      {"#a16207", ColorProfile::kAnsi16, "33"},
      {"#18181b", ColorProfile::kAnsi16, "30"},
      {"#888888", ColorProfile::kAnsi256, "38;5;102"},
      {"#ffffff", ColorProfile::kAnsi256, "38;5;231"},
      {"#808080", ColorProfile::kAnsi256, "38;5;244"},
      {"#22c55e", ColorProfile::kNone, ""},
      {"22c55e", ColorProfile::kTrueColor, ""},
      {"#zzzzzz", ColorProfile::kTrueColor, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(foregroundCode(c.hex, c.profile), c.want);
  }
}

// The title is white on a dark background and (24,24,27) on a light one. A 16-colour warning mark
// is bold `33`. The plain renderer returns the text with no codes and no reset.
TEST(Tui, StylesPickTheBackgroundVariant) {
  EXPECT_EQ(titleStyle.render("t", kTrue), "\x1b[1;38;2;255;255;255mt\x1b[0m");
  EXPECT_EQ(titleStyle.render("t", Renderer{ColorProfile::kTrueColor, false}),
            "\x1b[1;38;2;24;24;27mt\x1b[0m");
  EXPECT_EQ(warnMarkStyle.render("!", Renderer{ColorProfile::kAnsi16, true}), "\x1b[1;33m!\x1b[0m");
  EXPECT_EQ(titleStyle.render("t", kPlain), "t");
}

// Widths count columns, not bytes. Box-drawing and symbol glyphs take one column, CJK takes two,
// and a combining accent takes none. Escape sequences take none, and an invalid byte like 0xff
// counts as one column.
TEST(Tui, DisplayWidthCountsColumns) {
  const struct {
    std::string text;
    size_t want;
  } kCases[] = {
      {"", 0},
      {"abc", 3},
      {"…—·", 3},
      {"╭─╮│", 4},
      {"✓✗❯▍", 4},
      {"日本", 4},
      {"e\xcc\x81", 1},
      {"\x1b[1;38;5;41mok\x1b[0m", 2},
      {"a\xff"
       "b",
       3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(displayWidth(c.text), c.want);
  }
}

// Two spaces, the bar glyph and the name. ` · subtitle` is added only when the subtitle is
// non-empty. In colour, the name is bold green and the subtitle grey, each closed by its own
// reset.
TEST(Tui, BrandBar) {
  EXPECT_EQ(brandBar("", kPlain), "  ▍quorlin-teams");
  EXPECT_EQ(brandBar("status", kPlain), "  ▍quorlin-teams · status");
  EXPECT_EQ(brandBar("status", kTrue),
            "  \x1b[1;38;2;34;197;94m▍quorlin-teams\x1b[0m\x1b[38;2;163;163;163m · status\x1b[0m");
}

// The list alternates key and value, and an unpaired trailing key is dropped. Keys are padded to
// nine columns with no gap after, so a nine-character key touches its value. The inner width is
// the widest line plus two spaces each side: `key      a` is 10, so there are 14 dashes. A blank
// line always follows the title.
TEST(Tui, PanelLayoutPlain) {
  EXPECT_EQ(kvPanel("capture", {"key", "a", "ingest", "b"}, kPlain),
            "╭──────────────╮\n"
            "│  capture     │\n"
            "│              │\n"
            "│  key      a  │\n"
            "│  ingest   b  │\n"
            "╰──────────────╯");
  EXPECT_EQ(kvPanel("t", {"k", "v", "dropped"}, kPlain),
            "╭──────────────╮\n│  t           │\n│              │\n│  k        v  │\n"
            "╰──────────────╯");
  EXPECT_EQ(kvPanel("title", {}, kPlain), "╭─────────╮\n│  title  │\n│         │\n╰─────────╯");
  EXPECT_EQ(kvPanel("t", {"ninechars", "v"}, kPlain),
            "╭──────────────╮\n│  t           │\n│              │\n│  ninecharsv  │\n"
            "╰──────────────╯");
}

// Stripping the escapes must give exactly the plain panel, and every line, coloured or not, must
// match the first line's width. Values with `…`, `—` and CJK characters must therefore be padded
// by columns.
TEST(Tui, PanelAlignsMultiByteValuesAndColours) {
  std::vector<std::string> pairs = {"key",      "QLE-…WXYZ  (stored credentials)",
                                    "identity", "anonymous — device hash",
                                    "wide",     "日本語"};
  for (const Renderer& r : {kPlain, kTrue, Renderer{ColorProfile::kAnsi256, false}}) {
    std::string panel = kvPanel("capture", pairs, r);
    EXPECT_EQ(stripEscapes(panel), kvPanel("capture", pairs, kPlain));
    EXPECT_EQ(panel.find('\x1b') != std::string::npos, r.profile != ColorProfile::kNone);
    size_t first = std::string::npos;
    size_t start = 0;
    // `start` moves past each newline. The last pass takes the text after the final newline, then
    // `nl` is `npos` and the loop ends.
    for (size_t nl = 0; nl != std::string::npos; start = nl + 1) {
      nl = panel.find('\n', start);
      std::string line = panel.substr(start, nl == std::string::npos ? nl : nl - start);
      if (first == std::string::npos) first = displayWidth(line);
      EXPECT_EQ(displayWidth(line), first) << stripEscapes(line);
    }
  }
}

// Every line gets two spaces, including empty input and the empty line after a trailing newline.
TEST(Tui, Indent) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"", "  "},
      {"a", "  a"},
      {"a\nb", "  a\n  b"},
      {"a\n", "  a\n  "},
      {"a\n\nb", "  a\n  \n  b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(indent(c.in), c.want);
}

}  // namespace
}  // namespace qt::cli
