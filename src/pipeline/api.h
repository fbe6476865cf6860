// A small HTTP client over libcurl: one reused connection per client, an overall time limit
// per request (redirects included), a cap on the response body read, and a transport seam so
// that tests and wrappers (the version header) can stand between the client and the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qt::pipeline {

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Set by the client from its time limit: the whole exchange, redirects included.
  std::chrono::milliseconds Timeout{0};
  // At most this many body bytes are read; the rest is not downloaded.
  size_t MaxBodyBytes = 4096;

  // Replaces a header of the same name (compared without regard to case) or adds it.
  void setHeader(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;
  void removeHeader(std::string_view name);
};

struct HttpResponse {
  int Status = 0;
  std::string Body;  // the first MaxBodyBytes bytes
};

// Carries one request to a server and returns its answer. An error means no answer arrived.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> roundTrip(HttpRequest& request) = 0;
};

// The platform transport: one libcurl handle whose connection is kept alive between requests.
// Redirects are followed the way browsers do (at most 10; 301/302/303 turn a POST into a GET
// without body; 307/308 repeat it) and the developer key never follows a redirect to another
// origin. Safe for concurrent use: requests through one transport take turns.
std::unique_ptr<HttpTransport> newCurlTransport();

// Adds "X-Quorlin-CLI-Version" to every request, then hands it to the base transport.
class versionTransport : public HttpTransport {
 public:
  explicit versionTransport(std::unique_ptr<HttpTransport> base) : base_(std::move(base)) {}
  Result<HttpResponse> roundTrip(HttpRequest& request) override;

 private:
  std::unique_ptr<HttpTransport> base_;
};

class HttpClient {
 public:
  // Without a transport the client uses its own curl transport.
  explicit HttpClient(std::chrono::milliseconds timeout,
                      std::unique_ptr<HttpTransport> transport = nullptr);
  Result<HttpResponse> send(HttpRequest request);
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<HttpTransport> transport_;
};

// "scheme", "host" (with a port when one is given) of a URL; nullopt-like empty host when the
// text is not an absolute URL.
struct UrlParts {
  std::string Scheme;
  std::string Host;
};
UrlParts parseUrlParts(std::string_view url);

}  // namespace qt::pipeline
