// What the store holds, summed up: counts per kind, per source and per chain status, and the
// devices seen; as aligned plain text or as JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "server/event_store.h"
#include "util/result.h"

namespace qt::server {

struct Report {
  std::string DBPath;
  int64_t Events = 0;
  std::vector<Count> Kinds;
  std::vector<Count> Sources;
  std::vector<Count> Chain;
  std::vector<DeviceSummary> Devices;
};

Result<Report> buildReport(EventStore& store, std::string dbPath);
std::string renderReportText(const Report& report);
// A JSON object: {"database", "events", "kinds", "sources", "chain", "devices"} followed by a
// line feed.
Result<std::string> renderReportJSON(const Report& report);

}  // namespace qt::server
