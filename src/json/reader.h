// A lenient JSON reader for the agents' logs: any value at top level, surrounding white space
// allowed; lone or mismatched surrogate escapes and invalid UTF-8 become U+FFFD; duplicate keys
// keep the last; numbers become doubles; nesting deeper than 10000 is an error. The parser is
// iterative, so deep input never grows the C++ stack.
#pragma once

#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace qt::json {

inline constexpr int kMaxDepth = 10000;

Result<Value> parse(std::string_view text);

}  // namespace qt::json
