/*
 * Posts events to the team's ingest service and classifies its answers. postEvent marshals the
 * event and ingestEventWithClient calls it with the default base URL; both end in
 * ingestBodyWithClient, which builds the URL from environment variables, checks that it has a host
 * and sends the key headers. A status of 300 or more becomes a kIngestHTTP error carrying the
 * status as its code, and isIngestRejection finds that error even when it has been wrapped.
 */
#include "pipeline/ingest.h"

#include <fmt/format.h>

#include "pipeline/signing.h"
#include "platform/env.h"
#include "state/credentials.h"

namespace qt::pipeline {

Error ingestHTTPError(int status, std::string_view body) {
  Error e(ErrorKind::kIngestHTTP, fmt::format("ingest failed: HTTP {}: {}", status, body));
  e.setCode(status);
  return e;
}

bool isIngestRejection(const Error& error) {
  const Error* http = error.find(ErrorKind::kIngestHTTP);
  // Only 400 and 422 count as final refusals; any other status, such as 500, is not one.
  return http != nullptr && (http->code() == 400 || http->code() == 422);
}

HttpClient& sharedIngestClient() {
  // Never destroyed: heartbeat and census threads may still use it while the process exits.
  static HttpClient* client =
      new HttpClient(kSharedClientTimeout, std::make_unique<versionTransport>(newCurlTransport()));
  return *client;
}

HttpClient newWatcherIngestClient() { return HttpClient(kWatcherClientTimeout); }

std::string ingestBaseURL() {
  // An empty variable is treated the same as an unset one.
  std::string base = platform::getEnv("QUORLIN_API_URL");
  return base.empty() ? std::string(state::kHostedBaseURL) : base;
}

namespace {

std::string baseOrDefault(std::string_view baseURL) {
  return baseURL.empty() ? ingestBaseURL() : std::string(baseURL);
}

// Every post of a watcher goes to the same URL: it is parsed once, not per event.
bool hasHost(const std::string& url) {
  // Each thread caches the last URL it checked and the result, so the usual single watcher URL is
  // parsed once per thread without a lock; a different URL replaces the cache.
  thread_local std::string checked;
  thread_local bool valid = false;
  if (url != checked) {
    valid = !parseUrlParts(url).Host.empty();
    checked = url;
  }
  return valid;
}

}  // namespace

std::string ingestURL(std::string_view baseURL) {
  std::string path = platform::getEnv("QUORLIN_TEAMS_INGEST_PATH");
  return baseOrDefault(baseURL) + (path.empty() ? std::string(kDefaultIngestPath) : path);
}

std::string apiHost(std::string_view baseURL) {
  std::string base = baseOrDefault(baseURL);
  UrlParts parts = parseUrlParts(base);
  return parts.Host.empty() ? base : parts.Host;
}

Status ingestEventWithClient(HttpClient& client, std::string_view key, const Event& event) {
  return postEvent(client, {}, key, event);
}

Status postEvent(HttpClient& client, std::string_view baseURL, std::string_view key,
                 const Event& event) {
  auto body = marshalEvent(event);
  if (!body) return wrap("marshal event", body.error());
  // The device key comes from devicePubKeyB64; when it is empty, ingestBodyWithClient sends no
  // device header.
  return ingestBodyWithClient(client, baseURL, key, std::move(*body), devicePubKeyB64());
}

Status ingestBodyWithClient(HttpClient& client, std::string_view baseURL, std::string_view key,
                            std::string body, std::string_view devicePub) {
  HttpRequest request;
  request.Method = "POST";
  request.URL = ingestURL(baseURL);
  if (!hasHost(request.URL)) {
    return wrap("build request",
                Error(ErrorKind::kInvalidArgument, "invalid URL \"" + request.URL + "\""));
  }
  request.Body = std::move(body);
  request.setHeader("Content-Type", "application/json");
  request.setHeader("X-API-Key", key);
  if (!devicePub.empty()) request.setHeader("X-Quorlin-Device-Pubkey", devicePub);
  auto response = client.send(std::move(request));
  if (!response) return wrap("ingest request failed", response.error());
  // Any status below 300 counts as success.
  if (response->Status < 300) return ok();
  // White space around the response body is trimmed before it goes into the error text.
  return ingestHTTPError(response->Status, platform::trimSpace(response->Body));
}

}  // namespace qt::pipeline
