#include "util/version.h"

namespace qt {

// Only this file sees the build setting, so a new version recompiles one file.
const std::string_view kVersion = QT_VERSION_TEXT;

}  // namespace qt
