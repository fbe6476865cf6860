// The dashboard's JSON API under /api/: sessions, a session's events, events across sessions,
// the team over time, chain integrity and devices. Request in, response out; the caller has
// checked the viewer key and brought the derived tables up to date.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "server/dashboard_db.h"
#include "server/http_message.h"

namespace qt::server {

inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 500;
// Longer texts in event data are cut, with a note, so that one huge payload cannot swamp a page.
inline constexpr size_t kMaxShownText = 20000;

HttpResponse handleDashboardApi(const HttpRequest& request, DashboardDb& db);

// "a=1&b=x%20y" into decoded pairs in order; '+' reads as a space.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

// An event's payload as the API shows it: passed through the same redaction the devices run,
// so nothing secret-looking is ever shown even when a sender skipped it, with long texts cut.
json::Value shownEventData(const json::Value& data);

}  // namespace qt::server
