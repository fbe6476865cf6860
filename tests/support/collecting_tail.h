// Tail handlers for tests that read a transcript through a processor and keep what it offers:
// every event counts as buffered, and with a progress path the reading is journaled beside it
// as a watcher's is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pipeline/event.h"
#include "watch/tail.h"

namespace qt::testing {

inline watch::TailHandlers collectingHandlers(
    std::function<std::vector<pipeline::Event>(const std::string&)> process,
    std::vector<pipeline::Event>& offered, const std::string& journal,
    std::function<bool()> holdsState = nullptr) {
  auto offer = [&offered](const pipeline::Event& e, pipeline::Event*) {
    offered.push_back(e);
    return watch::EventFate::kCounted;
  };
  auto retry = [](const pipeline::Event&) { return watch::EventFate::kCounted; };
  if (journal.empty()) {
    return watch::TailHandlers{std::move(process),   offer, retry, nullptr, nullptr,
                               std::move(holdsState)};
  }
  return watch::journaledTailHandlers("test", journal, std::move(process), offer, retry,
                                      std::move(holdsState));
}

}  // namespace qt::testing
