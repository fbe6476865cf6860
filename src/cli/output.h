// Writing the interactive commands' text to standard output or error at once.
#pragma once

#include <string_view>

#include "platform/output.h"

namespace qt::cli {

inline void out(std::string_view text) { platform::writeOut(text); }
inline void err(std::string_view text) { platform::writeErr(text); }

}  // namespace qt::cli
