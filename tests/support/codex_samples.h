// The real Codex rollouts under the shared samples folder, read as the watcher hands them to
// the processor: one trimmed line at a time, blank lines skipped.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/samples.h"

namespace qt::testsupport {

inline std::filesystem::path codexSamplesDir() {
  return qt::testing::samplesRoot() / "codex" / "sessions";
}

// Every rollout file, in lexical order.
inline std::vector<std::filesystem::path> codexRolloutFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(codexSamplesDir())) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::vector<std::string> readTrimmedLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  std::istringstream stream(buf.str());
  while (std::getline(stream, line)) {
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \t\r\n");
    lines.push_back(line.substr(b, e - b + 1));
  }
  return lines;
}

}  // namespace qt::testsupport
