// On-device redaction, run on every raw transcript line and on every event before it is buffered
// or sent. Two layers: the secret scanner (findings become "[REDACTED:<rule id>]"), then a fixed
// table of 19 supplemental patterns. Both match on the text with its JSON escape sequences
// blanked and replace in the original text, so valid JSON stays valid. Never fails: at worst the
// input comes back unchanged. Safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/event.h"
#include "scanner/scanner.h"

namespace qt::pipeline {

// One region of the input to replace with the marker of the rule that found it.
struct redactSpan {
  size_t start = 0;  // inclusive
  size_t end = 0;    // exclusive
  std::string ruleID;
};

// The whole redaction: the scanner layer, then every supplemental pattern in table order.
std::string redactBytes(std::string_view bytes);
// The scanner layer alone.
std::string scannerRedact(std::string_view bytes);
// The process's scanner, created on first use under a once-only guard; nullptr when its
// creation failed (then only the supplemental patterns apply, for the life of the process).
const scanner::Scanner* secretScanner();
// Redacts an event in place through its JSON form; nullptr is ignored.
void scrubEvent(Event* event);
// The same, also handing back that JSON form when the redaction left it as it was (empty
// otherwise), so that the caller need not encode the event again.
void scrubEvent(Event* event, std::string* unchangedJSON);

namespace detail {
// The number of supplemental patterns.
inline constexpr size_t kPatternCount = 19;
// The supplemental layer alone. Without the prefilter every pattern runs over the whole text;
// the result is the same either way.
std::string applyRedactionPatterns(std::string_view bytes, bool prefilter = true);
// The spans scannerRedact would replace, in scanner order, before sorting.
std::vector<redactSpan> spansFromMatches(std::string_view text,
                                         const std::vector<scanner::Match>& matches);
// Replaces the sorted spans of text with markers, merging overlaps.
std::string replaceSpans(std::string_view text, std::vector<redactSpan> spans);
// scrubEvent with the text redaction passed in, so tests can force a result that does not parse.
void scrubEventWith(Event* event, std::string (*redact)(std::string_view),
                    std::string* unchangedJSON = nullptr);
}  // namespace detail

}  // namespace qt::pipeline
