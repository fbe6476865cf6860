// The service's route table: which handler answers a method and path. Routes are added before
// the service starts and only read afterwards, from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"

namespace qt::server {

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;
// Looks at a request before its body is read (the body is empty then); a response refuses the
// request without reading the body, nullopt lets it through.
using RouteAdmission = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

enum class RouteMatch {
  kExact,   // the path alone
  kPrefix,  // the path and everything below it ("/api" matches "/api" and "/api/x", not "/apix")
};

struct Route {
  std::string Method;
  std::string Path;
  RouteMatch Match = RouteMatch::kPrefix;
  RouteHandler Handle;
  RouteAdmission Admit;  // optional
};

class Router {
 public:
  void add(Route route) { routes_.push_back(std::move(route)); }
  // The route for a method and path: the longest matching path wins. nullptr when none;
  // methodAllowed then says whether some route would take the path with another method.
  const Route* find(std::string_view method, std::string_view path, bool& methodAllowed) const;

 private:
  std::vector<Route> routes_;
};

// A small JSON error answer: {"error":"<why>"}.
HttpResponse errorResponse(int status, std::string_view why);

}  // namespace qt::server
