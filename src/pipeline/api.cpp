/*
 * Carries HTTP requests over one reused libcurl easy handle per transport and follows redirects
 * itself instead of leaving them to curl. roundTrip holds the transport's mutex for the whole
 * exchange and loops over hops. Each hop calls perform, which reuses or rebuilds the cached header
 * list, resets and sets the handle's options, and reads the body through writeBody up to the
 * request's cap. Between hops, followRedirect rewrites the request in place, checked against one
 * shared deadline and the origin of the first URL.
 */
#include "pipeline/api.h"

#include <curl/curl.h>
#include <strings.h>

#include "platform/env.h"
#include "util/version.h"

namespace qt::pipeline {

namespace {

// Hops are counted from 0, so 10 redirects are followed and the 11th redirect answer becomes an
// error; the error text writes the number out too.
constexpr int kMaxRedirects = 10;

// These deleters let unique_ptr free each curl object with its own cleanup call, including on
// early error returns.
struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps strncasecmp within both views, which need not end in a NUL.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Both the transport constructor and parseUrlParts call this before any other curl use, so the
// global init runs once per process.
void ensureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body received so far; a transfer stops once the cap is reached.
struct BodySink {
  std::string body;
  // cap is the largest body kept, and capped records that writeBody stopped the transfer because
  // of it.
  size_t cap = 0;
  bool capped = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * count;
  // body never grows past cap, so this never wraps. Example: cap 4096, 4000 bytes held and a
  // 200-byte chunk gives room 96; 96 bytes are kept and 0 is returned, so curl aborts with
  // CURLE_WRITE_ERROR.
  size_t room = sink->cap - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // ends the transfer; the rest of the body is not wanted
  }
  sink->body.append(data, len);
  return len;
}

// Header lines for curl. "Name;" is curl's way to send a header with an empty value, and an
// empty "Expect:" keeps it from waiting for a 100-continue before sending the body.
Result<CurlSlist> headerList(const HttpRequest& request) {
  CurlSlist list;
  auto add = [&list](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list alone, so list still owns
    // it and frees it.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // When the list is not empty, next is the same head, so a plain reset would free the list just
    // extended; release comes first.
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.Headers) {
    // Example: {"Accept","json"} becomes "Accept: json", and {"X-A",""} becomes "X-A;".
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return Error(ErrorKind::kIo, "out of memory building headers");
    }
  }
  if (!add("Expect:")) return Error(ErrorKind::kIo, "out of memory building headers");
  return list;
}

struct Hop {
  HttpResponse response;
  std::string location;  // absolute redirect target, when the answer names one
};

// Other 3xx codes, such as 304, are returned to the caller as answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlTransport : public HttpTransport {
 public:
  // curl_easy_init may return null; perform checks handle_ before every use.
  CurlTransport() {
    ensureCurlGlobal();
    handle_.reset(curl_easy_init());
  }
  Result<HttpResponse> roundTrip(HttpRequest& request) override;

 private:
  void setOptions(const HttpRequest& request, long timeoutMs, BodySink* sink, curl_slist* headers);
  Result<Hop> perform(const HttpRequest& request, long timeoutMs);

  Result<curl_slist*> headersFor(const HttpRequest& request);

  // mu_ makes requests take turns, because the handle, errbuf_ and the header cache are shared by
  // every request.
  std::mutex mu_;
  CurlEasy handle_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // The header list of the last request: a client posting events sends the same headers
  // every time, so the list is built again only when they change.
  std::vector<std::pair<std::string, std::string>> listedHeaders_;
  CurlSlist headerList_;
};

Result<curl_slist*> CurlTransport::headersFor(const HttpRequest& request) {
  // A successful build always holds "Expect:", so a null list means it was never built or the last
  // build failed. The vector comparison is exact, so a change in order or letter case also
  // rebuilds.
  if (!headerList_ || request.Headers != listedHeaders_) {
    headerList_.reset();
    QT_TRY_ASSIGN(headerList_, headerList(request));
    // This is updated only after a successful build, so a failed build is tried again next time.
    listedHeaders_ = request.Headers;
  }
  return headerList_.get();
}

void CurlTransport::setOptions(const HttpRequest& request, long timeoutMs, BodySink* sink,
                               curl_slist* headers) {
  CURL* h = handle_.get();
  // The reset also drops the previous request's method, body and header options, which is why
  // every option is set again here.
  curl_easy_reset(h);  // keeps the live connection for the next request
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A value of 0 means no limit to curl; roundTrip passes 0 when the request has no Timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // SSL_CERT_FILE wins over CURL_CA_BUNDLE; with neither set, curl keeps its default CA settings.
  if (std::string ca = platform::getEnv("SSL_CERT_FILE"); !ca.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());  // curl copies option strings
  } else if (std::string bundle = platform::getEnv("CURL_CA_BUNDLE"); !bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
  }
  if (std::string dir = platform::getEnv("SSL_CERT_DIR"); !dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
  }
  if (request.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  // Every method other than GET sends Body POST-style; names other than POST replace the verb.
  if (request.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  // Setting the size stops curl from measuring Body with strlen, so bytes after a NUL are still
  // sent.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
}

Result<Hop> CurlTransport::perform(const HttpRequest& request, long timeoutMs) {
  if (!handle_) return Error(ErrorKind::kNetwork, "curl: no handle");
  QT_TRY_ASSIGN(curl_slist * headers, headersFor(request));
  BodySink sink;
  sink.cap = request.MaxBodyBytes;
  // Cleared so that text left over from an earlier failure is never reported for this one.
  errbuf_[0] = '\0';
  setOptions(request, timeoutMs, &sink, headers);
  CURLcode rc = curl_easy_perform(handle_.get());
  // A write error caused by the cap is the intended stop, so the truncated answer counts as
  // success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped)) {
    std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
    return Error(ErrorKind::kNetwork, request.Method + " \"" + request.URL + "\": " + detail);
  }
  Hop hop;
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  hop.response.Status = static_cast<int>(status);
  hop.response.Body = std::move(sink.body);
  char* location = nullptr;
  // The string belongs to the handle and is copied before the next reset can invalidate it.
  curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) hop.location = location;
  return hop;
}

// The developer key stays with the origin it was meant for: another host, or a step down from
// HTTPS to plain HTTP, loses it.
bool keepsKey(const UrlParts& origin, const UrlParts& next) {
  if (!equalsIgnoreCase(origin.Host, next.Host)) return false;
  // Host carries any explicit port, so a port change also drops the key. https to http drops it,
  // and http to https keeps it.
  return !(equalsIgnoreCase(origin.Scheme, "https") && !equalsIgnoreCase(next.Scheme, "https"));
}

void followRedirect(HttpRequest& request, int status, const std::string& location,
                    const UrlParts& origin) {
  // 307 and 308 keep the method, body and Content-Type.
  bool getAfter = status == 301 || status == 302 || status == 303;
  if (getAfter && request.Method != "GET" && request.Method != "HEAD") {
    request.Method = "GET";
    request.Body.clear();
    request.removeHeader("Content-Type");
  }
  // A location that does not parse has an empty host, which differs from any origin that has one.
  if (!keepsKey(origin, parseUrlParts(location))) request.removeHeader("X-API-Key");
  request.URL = location;
}

Result<HttpResponse> CurlTransport::roundTrip(HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  using Clock = std::chrono::steady_clock;
  // All hops share one deadline. Example: with a 5000 ms Timeout and a first hop that took 3000
  // ms, the second hop gets about 2000 ms.
  const auto deadline = Clock::now() + request.Timeout;
  const std::string firstURL = request.URL;  // parsed only when an answer redirects
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (request.Timeout.count() > 0 && left.count() <= 0) {
      return Error(ErrorKind::kNetwork,
                   request.Method + " \"" + request.URL + "\": client time limit exceeded");
    }
    QT_TRY_ASSIGN(Hop hop, perform(request, request.Timeout.count() > 0 ? left.count() : 0));
    if (!isRedirect(hop.response.Status) || hop.location.empty()) return hop.response;
    if (redirects == kMaxRedirects) {
      return Error(ErrorKind::kNetwork,
                   request.Method + " \"" + hop.location + "\": stopped after 10 redirects");
    }
    // The origin is always the first URL, and a removed key is never added back on a later hop.
    followRedirect(request, hop.response.Status, hop.location, parseUrlParts(firstURL));
  }
}

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
  // Only the first matching header is replaced, and it keeps its position.
  for (auto& [n, v] : Headers) {
    if (equalsIgnoreCase(n, name)) {
      v = std::string(value);
      return;
    }
  }
  Headers.emplace_back(std::string(name), std::string(value));
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    // The pointer is valid only until Headers next changes.
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

void HttpRequest::removeHeader(std::string_view name) {
  // Every header matching the name in any letter case is removed.
  std::erase_if(Headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Each transport has its own handle, and so its own connection.
std::unique_ptr<HttpTransport> newCurlTransport() { return std::make_unique<CurlTransport>(); }

Result<HttpResponse> versionTransport::roundTrip(HttpRequest& request) {
  // setHeader replaces any version header the caller set.
  request.setHeader("X-Quorlin-CLI-Version", kVersion);
  return base_->roundTrip(request);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::unique_ptr<HttpTransport> transport)
    : timeout_(timeout), transport_(transport ? std::move(transport) : newCurlTransport()) {}

// The request is taken by value, so redirect rewrites never reach the caller's copy, and the
// client's timeout replaces any Timeout already set.
Result<HttpResponse> HttpClient::send(HttpRequest request) {
  request.Timeout = timeout_;
  return transport_->roundTrip(request);
}

UrlParts parseUrlParts(std::string_view url) {
  ensureCurlGlobal();
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                         CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // A URL that does not parse gives an empty Scheme and Host.
    return {};
  }
  auto part = [&u](CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK) return std::string();
    // The curl-allocated text is freed when the lambda returns, after the std::string copy is
    // made.
    CurlString owned(raw);
    return std::string(raw);
  };
  UrlParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
  std::string port = part(CURLUPART_PORT);
  if (!parts.Host.empty() && !port.empty()) parts.Host += ":" + port;
  return parts;
}

}  // namespace qt::pipeline
