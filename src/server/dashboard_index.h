// The dashboard's own tables, derived from the stored events: which capture session each event
// belongs to, running totals per session, per day and per changed file. They are filled by
// reading the rows of `events` not indexed yet, so each body is parsed once, and every page
// then reads small, indexed rows instead of scanning and parsing bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/dashboard_db.h"
#include "util/result.h"

namespace qt::server {

// Two events of one device and agent further apart than this start separate sessions, unless
// the agent names its conversation.
inline constexpr int64_t kSessionGapMs = 30 * 60 * 1000;

// What the dashboard needs from one stored event, read from its columns and body.
struct EventFacts {
  std::string Device;  // deviceLabel of the device key
  std::string Source;
  std::string Kind;
  int64_t TsMs = 0;          // event time, milliseconds since the epoch (UTC)
  std::string Day;           // "YYYY-MM-DD" of TsMs
  std::string Conversation;  // the agent's own session id, when the event names it
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheTokens = 0;  // cache reads and writes
  std::string Path;         // the file a diff or deletion changed
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool Failed = false;  // a command that exited non-zero
};

// The short, stable name a device is shown by: its key is never shown. "d-" and the first 12
// hex digits of the SHA-256 of the key; "unkeyed" for events sent without one.
std::string deviceLabel(std::string_view deviceKey);

// Reads the facts of one event. ts and receivedAt are the stored columns; a body that does not
// parse still yields the facts the columns give.
EventFacts extractFacts(std::string_view deviceKey, std::string_view source, std::string_view kind,
                        std::string_view ts, std::string_view receivedAt, std::string_view body);

// Creates the derived tables and their indexes when missing.
Status createDashboardSchema(DashboardDb& db);

// Indexes up to maxEvents stored events not indexed yet, in seq order, in one transaction.
// Returns how many were indexed (0 when up to date).
Result<int64_t> indexNewEvents(DashboardDb& db, int64_t maxEvents);

}  // namespace qt::server
