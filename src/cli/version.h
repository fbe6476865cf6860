// The version text and the usage text, fixed at build time.
#pragma once

#include <string_view>

namespace qt::cli {

// Reported by `version`, sent in the ingest version header and by the presence heartbeat.
inline constexpr std::string_view kVersion = QT_VERSION_TEXT;

// The usage text, ending in a line feed.
std::string_view usageText();

}  // namespace qt::cli
