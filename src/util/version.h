// The version text of this build, taken from the project version at configure time.
#pragma once

#include <string_view>

namespace qt {

// Reported by `version`, sent in the ingest version header and by the presence heartbeat.
extern const std::string_view kVersion;

}  // namespace qt
