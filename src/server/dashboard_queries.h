// Every query the dashboard and its JSON API read with: plain result rows, filters and
// keyset cursors (pages are found through an index, never by skipping rows). The SQL is plain
// enough for both store backends.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/dashboard_db.h"
#include "server/event_store.h"
#include "util/result.h"

namespace qt::server {

// An empty text matches everything; times are milliseconds since the epoch, bounds included.
struct DashboardFilter {
  std::string Device;  // a deviceLabel
  std::string Source;
  std::string Kind;
  int64_t FromMs = std::numeric_limits<int64_t>::min();
  int64_t ToMs = std::numeric_limits<int64_t>::max();
};

// A position in a listing: the time and the id of the last row of the previous page.
struct PageCursor {
  bool Set = false;
  int64_t Ms = 0;
  int64_t ID = 0;
};

struct SessionRow {
  int64_t ID = 0;
  std::string Device;
  std::string Source;
  std::string Conversation;
  int64_t FirstMs = 0, LastMs = 0;
  int64_t Events = 0, Prompts = 0, Responses = 0, Commands = 0, Failures = 0, Diffs = 0, Files = 0;
  int64_t InputTokens = 0, OutputTokens = 0, CacheTokens = 0;
};

struct EventRow {
  int64_t Seq = 0;
  int64_t TsMs = 0;
  int64_t SessionID = 0;
  std::string Device;
  std::string ChainStatus;
  std::string Body;
};

struct DayRow {
  std::string Day;
  std::string Device;
  int64_t Events = 0, InputTokens = 0, OutputTokens = 0, CacheTokens = 0;
};

struct FileRow {
  std::string Path;
  int64_t Changes = 0, Added = 0, Removed = 0;
};

struct ChainRow {
  std::string DeviceKey;
  std::string Status;
  int64_t N = 0;
};

struct GapRow {
  std::string DeviceKey;
  std::string ID;
  std::string Ts;
  std::string ReceivedAt;
};

struct DeviceRow {
  std::string Device;
  int64_t Sessions = 0, Events = 0, FirstMs = 0, LastMs = 0;
};

// Sessions active in the time range (and holding an event of the kind), latest activity first.
Result<std::vector<SessionRow>> listSessions(DashboardDb& db, const DashboardFilter& filter,
                                             const PageCursor& after, int64_t limit);
Result<std::optional<SessionRow>> findSession(DashboardDb& db, int64_t id);
// Events of the session by kind, in name order.
Result<std::vector<Count>> sessionKinds(DashboardDb& db, int64_t id);
// The session's events in time order, optionally of one kind.
Result<std::vector<EventRow>> sessionEvents(DashboardDb& db, int64_t id, const std::string& kind,
                                            const PageCursor& after, int64_t limit);
// Events across sessions, latest first.
Result<std::vector<EventRow>> listEvents(DashboardDb& db, const DashboardFilter& filter,
                                         const PageCursor& after, int64_t limit);

// Per day and device, over the days fromDay..toDay ("YYYY-MM-DD", empty: unbounded).
Result<std::vector<DayRow>> dailyTotals(DashboardDb& db, const DashboardFilter& filter,
                                        const std::string& fromDay, const std::string& toDay);
Result<std::vector<Count>> agentMix(DashboardDb& db, const DashboardFilter& filter,
                                    const std::string& fromDay, const std::string& toDay);
Result<std::vector<FileRow>> topFiles(DashboardDb& db, const DashboardFilter& filter,
                                      const std::string& fromDay, const std::string& toDay,
                                      int64_t limit);

// Event counts per device key of every chain status but linked; all events per device label
// (linked = total - the others); the newest events whose predecessor is missing.
Result<std::vector<ChainRow>> chainCounts(DashboardDb& db);
Result<std::vector<Count>> deviceTotals(DashboardDb& db);
Result<std::vector<GapRow>> chainGaps(DashboardDb& db, int64_t limit);

Result<std::vector<DeviceRow>> listDevices(DashboardDb& db);

}  // namespace qt::server
