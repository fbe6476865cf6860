// Loads every line of the agent log samples, for the throughput benchmarks.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qt::bench {

// All non-empty lines of the .jsonl files below QT_SAMPLES_DIR/<sub>, in path order. The
// environment variable QT_SAMPLES_DIR names another samples directory (a worktree has no
// ../shared beside it).
inline std::vector<std::string> sampleLines(const std::string& sub = "") {
  std::vector<std::filesystem::path> files;
  const char* dir = std::getenv("QT_SAMPLES_DIR");
  std::filesystem::path root =
      std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : QT_SAMPLES_DIR) / sub;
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

}  // namespace qt::bench
