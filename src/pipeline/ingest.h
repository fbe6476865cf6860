// Posting one event to the team's ingest service and classifying the answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pipeline/api.h"
#include "pipeline/event.h"
#include "util/result.h"

namespace qt::pipeline {

inline constexpr std::chrono::milliseconds kWatcherClientTimeout{5000};
inline constexpr std::chrono::milliseconds kSharedClientTimeout{15000};
inline constexpr std::string_view kDefaultIngestPath = "/v1/teams/ingest";

// The error of a request the service answered with status 300 or above: kind kIngestHTTP, code
// the status, text "ingest failed: HTTP <status>: <body>".
Error ingestHTTPError(int status, std::string_view body);
// True when the error is or wraps an ingestHTTPError with status 400 or 422: the service has
// seen the event and refused it for good.
bool isIngestRejection(const Error& error);

// The process-wide client of the heartbeat and the census: 15 s limit, version header.
HttpClient& sharedIngestClient();
// A watcher's own client: 5 s limit, no version header, its own kept-alive connection.
HttpClient newWatcherIngestClient();

// QUORLIN_API_URL, else the hosted base URL: the base URL of a sender given none.
std::string ingestBaseURL();
// The base URL (ingestBaseURL() when empty) + QUORLIN_TEAMS_INGEST_PATH (else
// "/v1/teams/ingest"), concatenated as they are.
std::string ingestURL(std::string_view baseURL = {});
// The host (with any port) of the base URL (ingestBaseURL() when empty), or the base URL itself
// when it has none.
std::string apiHost(std::string_view baseURL = {});

// Posts the event's JSON form to the base URL (ingestBaseURL() when empty) with the developer
// key (sent even when empty) and the device public key when there is one. Success is any
// status below 300. The event is not changed.
Status postEvent(HttpClient& client, std::string_view baseURL, std::string_view key,
                 const Event& event);
// postEvent to the process's default base URL.
Status ingestEventWithClient(HttpClient& client, std::string_view key, const Event& event);
// Posts an event already in its JSON form (a buffer line) the same way, with the given device
// public key ("" sends none).
Status ingestBodyWithClient(HttpClient& client, std::string_view baseURL, std::string_view key,
                            std::string body, std::string_view devicePub);

}  // namespace qt::pipeline
