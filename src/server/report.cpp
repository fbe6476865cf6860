/*
 * Gathers what the store holds into a Report and renders it in two ways: buildReport asks the
 * store for the total, counts by the kind, source and chain_status columns, and the device
 * summaries. renderReportText lays the Report out as aligned text through appendCounts.
 * renderReportJSON turns the same fields into an indented JSON object through countsValue and
 * devicesValue.
 */
#include "server/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/writer.h"

namespace qt::server {
namespace {

// Names are padded to the longest one and counts right-aligned in six columns: for names "a" and
// "beta" the width is 4, so "a" gets three trailing spaces. An empty list prints "(none)" and the
// loops add nothing.
void appendCounts(std::string& out, std::string_view title, const std::vector<Count>& counts) {
  out += fmt::format("\n  {}\n", title);
  if (counts.empty()) out += "    (none)\n";
  size_t width = 0;
  for (const auto& c : counts) width = std::max(width, c.Name.size());
  for (const auto& c : counts) out += fmt::format("    {:<{}}  {:>6}\n", c.Name, width, c.N);
}

// Turns the counts into one JSON object, with each name as a key and its count as the value.
json::Value countsValue(const std::vector<Count>& counts) {
  json::Object o = json::Object::map();
  for (const auto& c : counts) o.set(c.Name, json::Value(c.N));
  return o;
}

json::Value devicesValue(const std::vector<DeviceSummary>& devices) {
  json::Array a;
  for (const auto& d : devices) {
    a.emplace_back(json::record({{"key", d.DeviceKey},
                                 {"events", d.Events},
                                 {"sessions", d.Sessions},
                                 {"firstReceived", d.FirstReceived},
                                 {"lastReceived", d.LastReceived}}));
  }
  return a;
}

}  // namespace

Result<Report> buildReport(EventStore& store, std::string dbPath) {
  Report r;
  r.DBPath = std::move(dbPath);
  // The fields are filled one query at a time; if a query fails, its error is returned instead of
  // a Report.
  QT_TRY_ASSIGN(r.Events, store.total());
  QT_TRY_ASSIGN(r.Kinds, store.countBy("kind"));
  QT_TRY_ASSIGN(r.Sources, store.countBy("source"));
  QT_TRY_ASSIGN(r.Chain, store.countBy("chain_status"));
  QT_TRY_ASSIGN(r.Devices, store.devices());
  return r;
}

std::string renderReportText(const Report& r) {
  std::string out = fmt::format("quorlin-ingest report: {}\n\n  events  {}\n", r.DBPath, r.Events);
  appendCounts(out, "by kind", r.Kinds);
  appendCounts(out, "by source", r.Sources);
  appendCounts(out, "by chain status", r.Chain);
  out += "\n  devices\n";
  if (r.Devices.empty()) out += "    (none)\n";
  for (const auto& d : r.Devices) {
    out += fmt::format("    {}  {} events, {} sessions, {} .. {}\n", d.DeviceKey, d.Events,
                       d.Sessions, d.FirstReceived, d.LastReceived);
  }
  return out;
}

Result<std::string> renderReportJSON(const Report& r) {
  json::Value v = json::record({{"database", r.DBPath},
                                {"events", r.Events},
                                {"kinds", countsValue(r.Kinds)},
                                {"sources", countsValue(r.Sources)},
                                {"chain", countsValue(r.Chain)},
                                {"devices", devicesValue(r.Devices)}});
  // Writing the JSON can fail, so the error is passed on rather than the text.
  QT_TRY_ASSIGN(std::string text, json::writeIndented(v));
  return text + "\n";
}

}  // namespace qt::server
