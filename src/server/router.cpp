/*
 * Chooses a route for a request and builds JSON error answers. find checks every registered route
 * against the method and the path and keeps the longest matching path. When routes match the path
 * but none matches the method, find reports that through methodAllowed.
 */
#include "server/router.h"

#include "json/value.h"
#include "json/writer.h"

namespace qt::server {
namespace {

// For a route "/api", the path "/api/x" passes because the character after the prefix is '/',
// while "/apix" fails. A route ending in '/' accepts any path below it.
bool matches(const Route& r, std::string_view path) {
  if (path == r.Path) return true;
  if (r.Match == RouteMatch::kExact || path.substr(0, r.Path.size()) != r.Path) return false;
  return r.Path.back() == '/' || path[r.Path.size()] == '/';
}

}  // namespace

const Route* Router::find(std::string_view method, std::string_view path,
                          bool& methodAllowed) const {
  const Route* best = nullptr;
  methodAllowed = false;
  for (const auto& r : routes_) {
    if (r.Path.empty() || !matches(r, path)) continue;
    if (r.Method != method) {
      methodAllowed = true;
      continue;
    }
    // The longest path wins; between equal paths, the later registration overrides.
    if (best == nullptr || r.Path.size() >= best->Path.size()) best = &r;
  }
  // methodAllowed stays true only when routes match the path but none matches the method.
  if (best != nullptr) methodAllowed = false;
  return best;
}

HttpResponse errorResponse(int status, std::string_view why) {
  HttpResponse res;
  res.Status = status;
  auto text = json::write(json::Value(json::record({{"error", std::string(why)}})));
  // If writing the JSON fails, the body falls back to "{}".
  res.Body = text ? *text : std::string("{}");
  return res;
}

}  // namespace qt::server
