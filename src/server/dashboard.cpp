/*
 * Serves the team dashboard. handle sends GET and HEAD requests either to api or to asset. api
 * checks the viewer key, then under a mutex indexes new events and answers the query from the one
 * shared database connection. asset returns a page file embedded in the binary. Every answer then
 * gets the security headers. open builds the derived tables and indexes the whole backlog before
 * any request is handled.
 */
#include "server/dashboard.h"

#include "server/dashboard_api.h"
#include "server/dashboard_index.h"

namespace qt::server {
namespace {

// Events indexed per transaction, and per request at most: the store's writer waits while a
// batch holds the write lock, and a large backlog delays no answer for long (the rest follows
// with the next requests).
constexpr int64_t kIndexPerRequest = 5000;

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Chooses by file suffix alone; a name without a known suffix is sent as application/octet-stream.
std::string_view contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

HttpResponse plain(int status, std::string body) {
  HttpResponse res;
  res.Status = status;
  res.ContentType = "text/plain; charset=utf-8";
  res.Body = std::move(body);
  return res;
}

HttpResponse asset(std::string_view path) {
  if (path == "/dashboard") {
    // Without the trailing slash the path names no asset, so a 308 redirects to /dashboard/ and
    // keeps the request method.
    HttpResponse res = plain(308, "moved to /dashboard/\n");
    res.Headers.emplace_back("Location", "/dashboard/");
    return res;
  }
  constexpr std::string_view kPrefix = "/dashboard/";
  if (path.rfind(kPrefix, 0) != 0) return plain(404, "not found\n");
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) name = "index.html";
  // Only a name exactly equal to an embedded file's name is answered; every other path below
  // /dashboard/ gets 404.
  for (const auto& [file, content] : embeddedDashboardAssets()) {
    if (file != name) continue;
    HttpResponse res;
    res.ContentType = std::string(contentType(file));
    res.Body = std::string(content);
    res.Headers.emplace_back("Cache-Control", "no-cache");
    return res;
  }
  return plain(404, "not found\n");
}

// The viewer key header wins over Authorization. "Bearer " with nothing after it, or any other
// scheme, yields an empty key, which matches nothing because add refuses empty keys.
std::string_view presentedKey(const HttpRequest& request) {
  std::string_view key = request.header(kViewerKeyHeader);
  if (!key.empty()) return key;
  std::string_view auth = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() > kBearer.size() && auth.substr(0, kBearer.size()) == kBearer) {
    return auth.substr(kBearer.size());
  }
  return {};
}

}  // namespace

void addSecurityHeaders(HttpResponse& response) {
  response.Headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.Headers.emplace_back("X-Frame-Options", "DENY");
  response.Headers.emplace_back("Referrer-Policy", "no-referrer");
  response.Headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  response.Headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

Result<std::unique_ptr<Dashboard>> Dashboard::open(const StoreLocation& where, ApiKeys viewerKeys) {
  auto opened = where.Kind == StoreLocation::Backend::kPostgres
                    ? DashboardDb::openPostgres(where.Target)
                    : DashboardDb::openSqlite(where.Target);
  if (!opened) return wrap("dashboard: open " + where.display(), opened.error());
  std::unique_ptr<DashboardDb> db = std::move(*opened);
  QT_TRY(createDashboardSchema(*db));
  // Each pass indexes at most kIndexPerRequest events, and the loop ends on a pass that indexed
  // none. The whole backlog is therefore indexed before open returns, and any failure makes open
  // fail.
  for (;;) {
    auto indexed = indexNewEvents(*db, kIndexPerRequest);
    if (!indexed) return wrap("index stored events", indexed.error());
    if (*indexed == 0) break;
  }
  return std::unique_ptr<Dashboard>(new Dashboard(std::move(db), std::move(viewerKeys)));
}

bool Dashboard::serves(std::string_view path) {
  return path == "/dashboard" || path.rfind("/dashboard/", 0) == 0 || path.rfind("/api/", 0) == 0;
}

HttpResponse Dashboard::handle(const HttpRequest& request) {
  HttpResponse res;
  // HEAD passes this check, but handleDashboardApi answers any API request other than GET with 405
  // after the key check, so HEAD is served only for assets.
  if (request.Method != "GET" && request.Method != "HEAD") {
    res = plain(405, "only GET is served here\n");
  } else if (request.Path == "/api" || request.Path.rfind("/api/", 0) == 0) {
    res = api(request);
  } else {
    res = asset(request.Path);
  }
  addSecurityHeaders(res);
  return res;
}

HttpResponse Dashboard::api(const HttpRequest& request) {
  HttpResponse res;
  // No key configured refuses every request alike, so a misconfigured service shows nothing.
  if (keys_.empty() || !keys_.contains(presentedKey(request))) {
    res.Status = 401;
    res.Body = R"({"error":"viewer key required"})"
               "\n";
  } else {
    // One connection serves all threads, so indexing and the query both run under the lock.
    // Indexing goes first so that the answer includes the batch just indexed.
    std::lock_guard lock(mu_);
    // An indexing failure (the store busy for long) leaves the derived tables as they were;
    // the answer then shows what was indexed, and the next request catches up.
    (void)indexNewEvents(*db_, kIndexPerRequest);
    res = handleDashboardApi(request, *db_);
  }
  // Applied to refusals as well as data, so that caches keep no API answer.
  res.Headers.emplace_back("Cache-Control", "no-store");
  return res;
}

}  // namespace qt::server
