// The service's own view of one HTTP exchange, independent of the transport that parsed it, so
// that handlers (ingest, dashboard, JSON API) are plain functions from request to response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qt::server {

struct HttpRequest {
  std::string Method;  // "GET", "POST", ...
  std::string Path;    // without the query, as sent (not percent-decoded)
  std::string Query;   // the text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  std::string Body;
  std::string RemoteAddr;  // the peer's address, for per-client limits and logs

  // The first header of that name, compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        char a = k[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = a == b;
      }
      if (same) return v;
    }
    return {};
  }
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;  // beyond Content-Type/Length
  std::string Body;
};

}  // namespace qt::server
