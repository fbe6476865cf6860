// A corpus of planted fake secrets and of clean look-alikes, generated from a seed, and the
// measurement of what redaction keeps out of the buffer.
//
// Planted: for every scanner rule, a fresh token of the rule's own shape (its first example with
// the random parts re-drawn and checked against the rule), given a name and placed in every
// carrier a transcript brings along (.env, shell, YAML, HCL, TOML, INI, Java properties, JS/TS
// object literals, constants and `process.env.X || "..."` fallbacks, Python keyword arguments
// and getenv defaults, Go struct fields, Dockerfile ENV, PowerShell $env:, JSON files, key=value
// logs, URLs raw and percent-encoded, HTTP headers, XML elements and attributes, environment
// lists' name/value pairs in YAML, JSON and Compose files, command-line flags, C macros, Markdown
// and box-drawn tables, CSV, alone on a line) and given to commands (curl -u, docker
// login -p, mysql -p) and to an Authorization scheme, each carrier fed to redaction as it is and
// inside a transcript line, then through the event scrub. Clean: hashes, UUIDs, ids, base64
// data, placeholders and published example keys in the same kinds of text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qt::testsupport {

struct PlantedResult {
  std::string ruleID;
  std::string format;     // env, yaml, json, url-encoded, alone, ...
  int depth = 0;          // levels of JSON escaping around the secret: 0 plain, 1, 2
  bool prefixed = false;  // the token itself names its kind
  bool keptOut = false;
  std::string output;  // the buffered event's JSON, for the report of leaks
};

struct CorpusReport {
  std::vector<PlantedResult> planted;
  std::map<std::string, int> cleanMarkers;  // scanner markers on clean text, by rule
  size_t cleanItems = 0;
  size_t cleanBytes = 0;
  size_t brokenLines = 0;      // redacted transcript lines that no longer parse
  size_t droppedPayloads = 0;  // events whose redacted JSON did not parse

  // Share kept out among the planted results for which keep(result) holds; 1 when none.
  template <typename F>
  double recall(F keep) const {
    size_t n = 0, kept = 0;
    for (const auto& r : planted) {
      if (!keep(r)) continue;
      ++n;
      kept += r.keptOut ? 1 : 0;
    }
    return n == 0 ? 1.0 : static_cast<double>(kept) / static_cast<double>(n);
  }
  int totalCleanMarkers() const;
  // The tables: recall per context and depth, per rule (rules below 100% only), false markers.
  std::string format() const;
};

// Builds the corpus for seed and runs it through redactBytes and scrubEvent.
CorpusReport runSecretCorpus(uint64_t seed);

}  // namespace qt::testsupport
