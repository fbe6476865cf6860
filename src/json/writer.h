// Compact and indented JSON text with the escaping rules of the event format: '<', '>' and '&'
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd, doubles in the
// shortest form that reads back exactly.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace qt::json {

// Compact JSON text. Fails only for NaN or an infinity.
Result<std::string> write(const Value& value);
// Two-space indented JSON text (no trailing line feed).
Result<std::string> writeIndented(const Value& value);

// Appends the compact form; false (with partial output) when a number cannot be written.
bool appendJson(std::string& out, const Value& value);
// Appends s as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form: plain for 1e-6 <= |x| < 1e21, else
// exponent form ("1e-7", "1.5e+21"). False for NaN and infinities.
bool appendDouble(std::string& out, double d);

}  // namespace qt::json
