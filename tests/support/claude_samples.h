// The real Claude Code transcripts under the samples folder, split into the lines the tailing
// hands to a processor (trimmed, empty lines skipped), with each file's subagent status decided
// the way the discovery decides it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/samples.h"

namespace qt::testing {

struct SampleTranscript {
  std::string path;  // relative to the projects directory
  bool sidechain = false;
  std::string agentID;
  std::vector<std::string> lines;
  size_t bytes = 0;  // of the lines as handed over
};

inline std::string claudeProjectsSampleDir() {
  return (samplesRoot() / "claude" / "projects").string();
}

// A subagent transcript: "agent-*" base name, or a file in a "subagents" directory.
inline bool sampleIsSidechainFile(const std::filesystem::path& p) {
  return p.filename().string().starts_with("agent-") || p.parent_path().filename() == "subagents";
}

// The base name less ".jsonl" and less "agent-".
inline std::string sampleAgentIDFromPath(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  if (name.starts_with("agent-")) name.erase(0, 6);
  return name;
}

inline std::vector<std::string> splitTranscriptLines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  std::string line;
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (std::getline(in, line)) {
    size_t b = 0, e = line.size();
    while (b < e && blank(line[b])) ++b;
    while (e > b && blank(line[e - 1])) --e;
    if (e > b) lines.push_back(line.substr(b, e - b));
  }
  return lines;
}

inline SampleTranscript loadSampleTranscript(const std::string& relPath) {
  std::filesystem::path full = std::filesystem::path(claudeProjectsSampleDir()) / relPath;
  std::ifstream in(full, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  SampleTranscript t;
  t.path = relPath;
  t.sidechain = sampleIsSidechainFile(full);
  if (t.sidechain) t.agentID = sampleAgentIDFromPath(full);
  t.lines = splitTranscriptLines(buf.str());
  for (const auto& l : t.lines) t.bytes += l.size();
  return t;
}

// Every transcript, in lexical order of path.
inline std::vector<SampleTranscript> loadClaudeSamples() {
  namespace fs = std::filesystem;
  std::vector<std::string> rel;
  std::error_code ec;
  fs::path root = claudeProjectsSampleDir();
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") {
      rel.push_back(fs::relative(it->path(), root).string());
    }
  }
  std::sort(rel.begin(), rel.end());
  std::vector<SampleTranscript> out;
  for (const auto& r : rel) out.push_back(loadSampleTranscript(r));
  return out;
}

}  // namespace qt::testing
