// The small visual vocabulary of the interactive commands: styles with light/dark colour
// variants, the status marks, the brand line, a titled key/value panel in a rounded box, and
// indentation. Colours are lowered to what the terminal supports; output that is not a terminal,
// or any output with NO_COLOR set, gets no escape sequences at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::cli {

// How much colour the terminal takes. kNone means plain text: no escape sequences at all.
enum class ColorProfile { kNone, kAnsi16, kAnsi256, kTrueColor };

struct Renderer {
  ColorProfile profile = ColorProfile::kNone;
  bool darkBackground = true;
};

using EnvLookup = std::function<std::string(std::string_view)>;

// The capabilities of an output, from whether it is a terminal and the environment (NO_COLOR,
// COLORTERM, TERM, COLORFGBG).
Renderer detectRenderer(bool isTerminal, const EnvLookup& env);
// The capabilities of standard output, detected once.
const Renderer& stdoutRenderer();

// A hex colour ("#rrggbb") for light and one for dark backgrounds; empty means no colour.
struct AdaptiveColor {
  std::string light;
  std::string dark;
};

struct Style {
  AdaptiveColor foreground;
  bool bold = false;
  int width = 0;        // lines shorter than this many columns are padded on the right
  bool border = false;  // rounded border on all four sides
  AdaptiveColor borderColor;
  int paddingX = 0;  // columns of padding left and right inside the border

  std::string render(std::string_view text, const Renderer& renderer) const;
  std::string render(std::string_view text) const { return render(text, stdoutRenderer()); }
};

// The SGR parameters selecting a hex colour as foreground under a profile ("" for kNone or an
// unparsable colour): "38;2;r;g;b", "38;5;n", or 30-37/90-97.
std::string foregroundCode(std::string_view hex, ColorProfile profile);

// Display columns of UTF-8 text; escape sequences count nothing, wide characters two.
size_t displayWidth(std::string_view text);

extern const Style brandStyle;
extern const Style titleStyle;
extern const Style bodyStyle;
extern const Style subtleStyle;
extern const Style mutedStyle;
extern const Style accentStyle;
extern const Style panelStyle;
extern const Style labelStyle;
extern const Style valueStyle;

extern const Style okMarkStyle;
extern const Style warnMarkStyle;
extern const Style failMarkStyle;

// The marks, rendered once for standard output.
const std::string& okMark();
const std::string& warnMark();
const std::string& failMark();

// Two spaces, the brand mark and, for a non-empty subtitle, " · " and the subtitle. No line feed.
std::string brandBar(std::string_view subtitle, const Renderer& renderer = stdoutRenderer());
// The title, an empty line and one "label value" line per complete pair, in a rounded box.
std::string kvPanel(std::string_view title, const std::vector<std::string>& pairs,
                    const Renderer& renderer = stdoutRenderer());
// A hint line: two spaces, then the command name in the body style between muted words.
std::string hintLine(std::string_view before, std::string_view command, std::string_view after,
                     const Renderer& renderer = stdoutRenderer());
// Two spaces before every line, empty lines and a last line without a line feed included.
std::string indent(std::string_view text);

}  // namespace qt::cli
