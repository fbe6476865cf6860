// The decision for one ingest request, apart from the HTTP plumbing: key check, event form,
// signature, duplicate and chain status, and the answer to give.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/event.h"
#include "server/api_keys.h"
#include "server/event_store.h"
#include "util/result.h"

namespace qt::server {

struct IngestRequest {
  std::string_view ApiKey;        // X-API-Key
  std::string_view DevicePubKey;  // X-Quorlin-Device-Pubkey; empty when absent
  std::string_view Body;
};

struct IngestReply {
  int Status = 500;
  std::string Body;     // a small JSON object
  std::string LogLine;  // what the service reports about the request; never holds the key
};

// Bounds on a body's shape, checked before it is decoded. Real events hold a few dozen values
// (long texts such as diffs are single strings) and nest a few levels.
inline constexpr size_t kMaxEventValues = 10000;
inline constexpr size_t kMaxEventDepth = 64;

// Reads a body as one event in the tool's JSON form: an object with a non-empty id, session id,
// kind and source, an RFC 3339 ts and a positive integer v; sig and prevSig, when present, text.
Result<pipeline::Event> parseEventBody(std::string_view body);

IngestReply handleIngest(const IngestRequest& request, const ApiKeys& keys, EventStore& store);

// The time an event was received, UTC with milliseconds always present so that texts sort in
// time order.
std::string receivedTimestamp();

}  // namespace qt::server
