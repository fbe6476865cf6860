/*
 * Styles terminal text. It picks a colour profile and a dark or light background from the
 * environment, turns "#RRGGBB" colours into SGR codes for that profile, and measures printed width
 * while skipping escape sequences. Style::render calls sgr for each line, and sgr asks
 * foregroundCode for the colour code; for 256 and 16 colours foregroundCode picks the palette
 * entry nearest in CIE L*a*b*. Padding and borders use displayWidth, so escape codes and wide
 * characters are measured as they appear. The file also defines the shared colours and styles and
 * the helpers that build marks, the brand bar, key-value panels, hint lines and indented blocks
 * from them.
 */
#include "cli/tui.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/env.h"
#include "platform/terminal.h"
#include "util/lines.h"

namespace qt::cli {

namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// xterm's default values for the 16 basic colours.
constexpr std::array<Rgb, 16> kAnsi16 = {{{0, 0, 0},
                                          {128, 0, 0},
                                          {0, 128, 0},
                                          {128, 128, 0},
                                          {0, 0, 128},
                                          {128, 0, 128},
                                          {0, 128, 128},
                                          {192, 192, 192},
                                          {128, 128, 128},
                                          {255, 0, 0},
                                          {0, 255, 0},
                                          {255, 255, 0},
                                          {0, 0, 255},
                                          {255, 0, 255},
                                          {0, 255, 255},
                                          {255, 255, 255}}};
// The six per-channel levels of the 256-colour cube, indexed 0-5 by each base-6 digit.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// Accepts only "#" followed by exactly six hex digits, e.g. "#0a0B0c" gives {10, 11, 12}. Anything
// else yields nullopt, which makes foregroundCode return an empty code.
std::optional<Rgb> parseHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto channel = [&](size_t at, int& out) {
    auto [p, ec] = std::from_chars(hex.data() + at, hex.data() + at + 2, out, 16);
    // Both digits must be consumed, so a pair such as "1g" fails instead of reading as 1.
    return ec == std::errc() && p == hex.data() + at + 2;
  };
  Rgb c;
  if (!channel(1, c.r) || !channel(3, c.g) || !channel(5, c.b)) return std::nullopt;
  return c;
}

struct Lab {
  double l = 0, a = 0, b = 0;
};

// CIE L*a*b* (D65), so that "nearest colour" means nearest to the eye rather than in RGB.
Lab toLab(Rgb c) {
  // Undoes the sRGB transfer curve so the matrix below works on linear light.
  auto linear = [](int v) {
    double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  double r = linear(c.r), g = linear(c.g), b = linear(c.b);
  // X and Z are divided by the D65 white point (Y's is 1), so white lands at L* 100 with a* and b*
  // near 0.
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  // A cube root above the threshold and a linear segment below it, per the L*a*b* definition.
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// Squared distance in L*a*b*; the square root is left out because callers only compare distances.
double distance(Rgb a, Rgb b) {
  Lab p = toLab(a), q = toLab(b);
  return (p.l - q.l) * (p.l - q.l) + (p.a - q.a) * (p.a - q.a) + (p.b - q.b) * (p.b - q.b);
}

// The entry of the 6x6x6 cube (16-231) or of the grey ramp (232-255) nearest to the eye.
int toAnsi256(Rgb c) {
  // Seeds the search with index 16 measured against black. Later candidates replace it only when
  // strictly nearer, so ties keep the lower index.
  int best = 16;
  double bestDistance = distance(c, {0, 0, 0});
  auto consider = [&](int index, Rgb candidate) {
    double d = distance(c, candidate);
    if (d < bestDistance) best = index, bestDistance = d;
  };
  for (int i = 0; i < 216; ++i) {
    // Index i splits into base-6 digits: i / 36 for red, i / 6 % 6 for green and i % 6 for blue.
    // Example: i = 41 gives digits 1, 0, 5 and palette index 57.
    consider(16 + i, {kCubeLevels[i / 36], kCubeLevels[i / 6 % 6], kCubeLevels[i % 6]});
  }
  // Greys run from 8 in steps of 10, so entry 232 is 8 and entry 255 is 238 in each channel.
  for (int i = 0; i < 24; ++i) consider(232 + i, {8 + 10 * i, 8 + 10 * i, 8 + 10 * i});
  return best;
}

// Compares against all sixteen entries. Strict less-than keeps the lower index on ties, so a
// colour equally near a dim and a bright entry gets the dim one.
int toAnsi16(Rgb c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance(c, kAnsi16[i]) < distance(c, kAnsi16[best])) best = i;
  }
  return best;
}

// COLORFGBG is "fg;bg" (or "fg;default;bg"); a light background is a palette colour whose
// relative luminance is above one half.
bool lightBackgroundFromColorFgBg(std::string_view value) {
  // The background is the field after the last ";", so "15;0" and "15;default;0" both read "0". A
  // value with no ";", or a non-numeric or out-of-range field, counts as a dark background.
  size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return false;
  std::string_view bg = value.substr(semi + 1);
  int index = -1;
  auto [p, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), index);
  if (ec != std::errc() || p != bg.data() + bg.size() || index < 0 || index > 15) return false;
  Rgb c = kAnsi16[index];
  // Weighted sum of the palette entry's channels on the 0-255 scale; 127.5 is half of 255.
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b > 127.5;
}

ColorProfile profileFromTerm(std::string_view colorTerm, std::string_view term) {
  // COLORTERM is checked first, so it overrides TERM.
  if (colorTerm == "truecolor" || colorTerm == "24bit") return ColorProfile::kTrueColor;
  if (colorTerm == "yes" || colorTerm == "true") return ColorProfile::kAnsi256;
  if (term == "alacritty" || term == "wezterm" || term == "xterm-kitty" ||
      term == "xterm-ghostty") {
    return ColorProfile::kTrueColor;
  }
  // Exact matches come before the substring tests, so "xterm" alone gets 16 colours while
  // "xterm-256color" reaches the "256color" test. Example: "screen-256color" gives 256 colours,
  // and "vt100" gives none.
  if (term == "linux" || term == "xterm") return ColorProfile::kAnsi16;
  if (term.find("256color") != std::string_view::npos) return ColorProfile::kAnsi256;
  if (term.find("color") != std::string_view::npos || term.find("ansi") != std::string_view::npos) {
    return ColorProfile::kAnsi16;
  }
  return ColorProfile::kNone;
}

// Lines are joined by line feeds with none after the last, so an empty vector gives an empty
// string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The renderer's darkBackground chooses which of the colour's two hex values applies.
const std::string& pickColor(const AdaptiveColor& c, const Renderer& r) {
  return r.darkBackground ? c.dark : c.light;
}

// Wraps text in one SGR sequence and a reset; plain text when nothing applies.
std::string sgr(std::string_view text, const AdaptiveColor& fg, bool bold, const Renderer& r) {
  if (r.profile == ColorProfile::kNone || text.empty()) return std::string(text);
  // Example: bold text in 256 colours gives parameters "1;38;5;N". With an unparseable colour only
  // "1" remains, and with neither bold nor colour no escape is written at all.
  std::string params = bold ? "1" : "";
  std::string color = foregroundCode(pickColor(fg, r), r.profile);
  if (!color.empty()) params += (params.empty() ? "" : ";") + color;
  if (params.empty()) return std::string(text);
  // Every styled piece ends with a full reset, so a style never leaks into the following text.
  return "\x1b[" + params + "m" + std::string(text) + "\x1b[0m";
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Pads by display width, so escape codes inside the line do not count; a line already at or over
// the width is left as is.
std::string padRight(std::string line, size_t width) {
  size_t w = displayWidth(line);
  if (w < width) line.append(width - w, ' ');
  return line;
}

std::vector<std::string> drawBorder(std::vector<std::string> lines, const Style& s,
                                    const Renderer& r) {
  // The inner width is the widest line's display width, so every row pads to it. Example: a widest
  // line of 5 with paddingX 2 gives 9 horizontal bars between the corners.
  size_t inner = 0;
  for (const auto& l : lines) inner = std::max(inner, displayWidth(l));
  std::string pad(static_cast<size_t>(s.paddingX), ' ');
  // The side bars are styled apart from each line, so a line's own SGR codes and reset stay
  // intact.
  std::string side = sgr("│", s.borderColor, false, r);
  std::string edge = repeat("─", inner + 2 * pad.size());
  std::vector<std::string> out;
  out.push_back(sgr("╭" + edge + "╮", s.borderColor, false, r));
  for (auto& l : lines) out.push_back(side + pad + padRight(std::move(l), inner) + pad + side);
  out.push_back(sgr("╰" + edge + "╯", s.borderColor, false, r));
  return out;
}

}  // namespace

// For 16 colours, palette indexes 0-7 map to codes 30-37 and 8-15 to 90-97; e.g. index 9 gives 91.
std::string foregroundCode(std::string_view hex, ColorProfile profile) {
  auto c = parseHex(hex);
  if (!c) return {};
  switch (profile) {
    case ColorProfile::kTrueColor:
      return "38;2;" + std::to_string(c->r) + ";" + std::to_string(c->g) + ";" +
             std::to_string(c->b);
    case ColorProfile::kAnsi256:
      return "38;5;" + std::to_string(toAnsi256(*c));
    case ColorProfile::kAnsi16: {
      int i = toAnsi16(*c);
      return std::to_string(i < 8 ? 30 + i : 90 + i - 8);
    }
    case ColorProfile::kNone:
      break;
  }
  return {};
}

Renderer detectRenderer(bool isTerminal, const EnvLookup& env) {
  Renderer r;
  // The background is read even when colour is off, since the returned renderer carries it either
  // way.
  r.darkBackground = !lightBackgroundFromColorFgBg(env("COLORFGBG"));
  // When output is not a terminal, or NO_COLOR is non-empty, the renderer keeps its default
  // profile.
  if (!isTerminal || !env("NO_COLOR").empty()) return r;
  r.profile = profileFromTerm(env("COLORTERM"), env("TERM"));
  return r;
}

// Built once, on first call, as a function-local static that is initialised only once even across
// threads; later environment changes are not seen.
const Renderer& stdoutRenderer() {
  constexpr int kStdout = 1;
  static const Renderer renderer = detectRenderer(
      platform::isTerminal(kStdout), [](std::string_view n) { return platform::getEnv(n); });
  return renderer;
}

// Counts terminal columns. CSI sequences count 0, each valid code point counts its utf8proc width
// (2 for wide characters, 0 for combining marks), and negative widths count as 0. Example:
// "\x1b[1;32mok\x1b[0m" measures 2.
size_t displayWidth(std::string_view text) {
  size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p == 0x1b && p + 1 < end && p[1] == '[') {  // CSI: parameters up to a final byte
      p += 2;
      while (p < end && !(*p >= 0x40 && *p <= 0x7e)) ++p;
      // A sequence cut off before its final byte simply ends the scan.
      if (p < end) ++p;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) {  // an invalid byte shows as one replacement character
      width += 1;
      p += 1;
      continue;
    }
    width += static_cast<size_t>(std::max(0, utf8proc_charwidth(cp)));
    p += n;
  }
  return width;
}

// Each line is styled on its own, so every line ends in a reset and the border bars sit outside
// the colour codes. Width padding comes after styling, and the border is then drawn around the
// padded lines.
std::string Style::render(std::string_view text, const Renderer& renderer) const {
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) {
    std::string styled = sgr(line, foreground, bold, renderer);
    if (width > 0) styled = padRight(std::move(styled), static_cast<size_t>(width));
    lines.push_back(std::move(styled));
  }
  if (border) lines = drawBorder(std::move(lines), *this, renderer);
  return joinLines(lines);
}

namespace {

// Builds a text Style; a width of 0 means no padding, since render pads only when width is
// positive.
Style textStyle(AdaptiveColor color, bool bold = false, int width = 0) {
  Style s;
  s.foreground = std::move(color);
  s.bold = bold;
  s.width = width;
  return s;
}

// Builds a bordered box with no text colour of its own; paddingX spaces go inside each side bar.
Style boxStyle(AdaptiveColor borderColor, int paddingX) {
  Style s;
  s.border = true;
  s.borderColor = std::move(borderColor);
  s.paddingX = paddingX;
  return s;
}

const AdaptiveColor kGreen{"#22c55e", "#22c55e"};
const AdaptiveColor kBody{"#3f3f46", "#d4d4d4"};
const AdaptiveColor kSubtle{"#52525b", "#a3a3a3"};
const AdaptiveColor kMuted{"#71717a", "#888888"};

}  // namespace

const Style brandStyle = textStyle(kGreen, true);
const Style titleStyle = textStyle({"#18181b", "#ffffff"}, true);
const Style bodyStyle = textStyle(kBody);
const Style subtleStyle = textStyle(kSubtle);
const Style mutedStyle = textStyle(kMuted);
const Style accentStyle = textStyle(kGreen, true);
const Style panelStyle = boxStyle(kMuted, 2);
// Labels are padded to nine columns so that values in kvPanel start in one column; a label of nine
// or more columns gets no gap.
const Style labelStyle = textStyle(kSubtle, false, 9);
const Style valueStyle = textStyle(kBody);

const Style okMarkStyle = textStyle(kGreen, true);
const Style warnMarkStyle = textStyle({"#a16207", "#eab308"}, true);
const Style failMarkStyle = textStyle({"#ef4444", "#ef4444"}, true);

// Rendered on first use and reused afterwards, keeping whatever codes that first render produced.
const std::string& okMark() {
  static const std::string mark = okMarkStyle.render("✓");
  return mark;
}

const std::string& warnMark() {
  static const std::string mark = warnMarkStyle.render("!");
  return mark;
}

const std::string& failMark() {
  static const std::string mark = failMarkStyle.render("✗");
  return mark;
}

// With an empty subtitle only the brand is shown, without the separator.
std::string brandBar(std::string_view subtitle, const Renderer& renderer) {
  std::string out = "  " + brandStyle.render("▍quorlin-teams", renderer);
  if (!subtitle.empty()) out += subtleStyle.render(" · " + std::string(subtitle), renderer);
  return out;
}

// Produces the title, a blank line (the title's line feed plus the first pair's leading one), then
// one label-value line per pair. A trailing unpaired entry is ignored by the i + 1 < size test.
std::string kvPanel(std::string_view title, const std::vector<std::string>& pairs,
                    const Renderer& renderer) {
  std::string block = titleStyle.render(title, renderer) + "\n";
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    block +=
        "\n" + labelStyle.render(pairs[i], renderer) + valueStyle.render(pairs[i + 1], renderer);
  }
  return panelStyle.render(block, renderer);
}

std::string hintLine(std::string_view before, std::string_view command, std::string_view after,
                     const Renderer& renderer) {
  // Only the command gets body colour, with the muted text around it.
  return "  " + mutedStyle.render(before, renderer) + bodyStyle.render(command, renderer) +
         mutedStyle.render(after, renderer);
}

// Prefixes two spaces to every line, as cmdTeamsStatus does for its panel.
std::string indent(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) lines.push_back("  " + std::string(line));
  return joinLines(lines);
}

}  // namespace qt::cli
