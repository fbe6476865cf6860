// Tailing the agents' JSON-lines files: the complete lines appended since the recorded offset,
// prepared (trimmed, redacted) for a processor, and one processor kept per file for the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qt::watch {

// Per file path: bytes already consumed, always the end of a complete line.
using FileOffsets = std::map<std::string, int64_t>;

// The recorded offset of the path, 0 when there is none.
int64_t recordedOffset(const FileOffsets& offsets, const std::string& path);

struct TailCounts {
  int64_t events = 0;  // as counted by the line handler
  int64_t bytes = 0;   // bytes consumed
};

// Reads the complete lines after the path's recorded offset, hands every non-blank prepared
// line to onLine (which returns the events it counted) and moves the offset past them. Logs
// "<watcher>: sent N event(s) from <file>" when any counted. Nothing when the file cannot be
// read or has nothing new.
TailCounts tailFile(std::string_view watcher, const std::string& path, FileOffsets& offsets,
                    const std::function<int64_t(const std::string&)>& onLine);

// The processor kept for the path, made by make() at its first use.
template <typename Processor, typename Make>
Processor& processorFor(std::map<std::string, std::unique_ptr<Processor>>& table,
                        const std::string& path, Make make) {
  auto& slot = table[path];
  if (!slot) slot = make();
  return *slot;
}

}  // namespace qt::watch
