// Loads every line of the agent log samples, for the throughput benchmarks.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/clock.h"

namespace qt::bench {

// QT_SAMPLES_DIR from the environment (a worktree has no ../shared beside it), else the
// directory the build was configured with.
inline std::filesystem::path samplesRoot() {
  const char* dir = std::getenv("QT_SAMPLES_DIR");
  return dir != nullptr && *dir != '\0' ? dir : QT_SAMPLES_DIR;
}

// All non-empty lines of the .jsonl files below QT_SAMPLES_DIR/<sub>, in path order (none when
// the samples are missing). The
// environment variable QT_SAMPLES_DIR names another samples directory (a worktree has no
// ../shared beside it).
inline std::vector<std::string> sampleLines(const std::string& sub = "") {
  std::vector<std::filesystem::path> files;
  std::filesystem::path root = samplesRoot() / sub;
  std::error_code missing;
  if (!std::filesystem::is_directory(root, missing)) return {};  // a clone without ../shared
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}

inline size_t totalBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

// Where the Claude Code sample transcripts are; a clone without ../shared has no such directory.
inline std::filesystem::path sampleTranscriptsDir() {
  return samplesRoot() / "claude" / "projects";
}

// The Claude Code sample transcripts, each as one text, with their times moved to now and their
// working directory to ws: real-shaped input that a watcher of ws takes as current. None when
// the samples are missing.
inline std::vector<std::string> sampleTranscripts(const std::string& ws) {
  std::vector<std::string> files;
  std::filesystem::path root = sampleTranscriptsDir();
  std::error_code missing;
  if (!std::filesystem::is_directory(root, missing)) return files;  // a clone without ../shared
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    std::ifstream file(e.path(), std::ios::binary);
    std::string out;
    for (std::string line; std::getline(file, line);) {
      auto doc = json::parse(line);
      if (doc && doc->isObject()) {
        if (doc->objectValue().contains("cwd")) doc->objectValue().set("cwd", ws);
        if (doc->objectValue().contains("timestamp")) {
          doc->objectValue().set("timestamp", platform::formatRFC3339(platform::now()));
        }
        line = *json::write(*doc);
      }
      out += line + "\n";
    }
    files.push_back(std::move(out));
  }
  return files;
}

}  // namespace qt::bench
