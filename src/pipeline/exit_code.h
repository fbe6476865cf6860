// The exit status a command's output text reports ("exited with code 2", "Exit code: 1"), for
// both agents' command events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qt::pipeline {

// The number after the first exit phrase in the text (any case); nullopt when there is no such
// phrase or its number does not fit in 64 bits.
std::optional<int64_t> exitCodeInText(std::string_view text);

}  // namespace qt::pipeline
