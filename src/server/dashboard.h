// The team's dashboard on the ingest service: the page (HTML, CSS and script embedded in the
// binary) under /dashboard/ and its JSON API under /api/. Reading takes a viewer key, which is
// separate from the developer keys that may only post events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/api_keys.h"
#include "server/dashboard_db.h"
#include "server/event_store.h"
#include "server/http_message.h"
#include "util/result.h"

namespace qt::server {

// The header the page and API clients send the viewer key in ("Authorization: Bearer K" is
// accepted too).
inline constexpr std::string_view kViewerKeyHeader = "X-Viewer-Key";

class Dashboard {
 public:
  // Opens a connection of its own to the store's database (which must exist, its schema
  // current), creates the derived tables when missing and indexes what is already stored.
  static Result<std::unique_ptr<Dashboard>> open(const StoreLocation& where, ApiKeys viewerKeys);

  // True for the paths served here: /dashboard, /dashboard/... and /api/...
  static bool serves(std::string_view path);
  // Answers one request for such a path. Safe to call from any number of threads.
  HttpResponse handle(const HttpRequest& request);

 private:
  Dashboard(std::unique_ptr<DashboardDb> db, ApiKeys keys)
      : db_(std::move(db)), keys_(std::move(keys)) {}
  HttpResponse api(const HttpRequest& request);

  std::mutex mu_;
  std::unique_ptr<DashboardDb> db_;
  ApiKeys keys_;
};

// The static files of the page: name ("index.html", "app.js", ...) and content.
const std::vector<std::pair<std::string_view, std::string_view>>& embeddedDashboardAssets();

// The headers every dashboard and API answer carries: a strict Content-Security-Policy
// (scripts, styles and requests from this origin only, no framing), nosniff, no referrer.
void addSecurityHeaders(HttpResponse& response);

}  // namespace qt::server
