#include "server/ingest_handler.h"

#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/signing.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace qt::server {
namespace {

Error badEvent(std::string message) {
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

// A member that must be text; required ones must also be non-empty.
Result<std::string> textMember(const json::Value& object, std::string_view key, bool required) {
  const json::Value* v = object.get(key);
  if (v == nullptr || v->isNull()) {
    if (required) return badEvent(fmt::format("missing \"{}\"", key));
    return std::string();
  }
  if (!v->isString()) return badEvent(fmt::format("\"{}\" is not a string", key));
  if (required && v->stringValue().empty()) return badEvent(fmt::format("empty \"{}\"", key));
  return v->stringValue();
}

Result<int> versionMember(const json::Value& object) {
  const json::Value* v = object.get("v");
  if (v == nullptr || !v->isNumber()) return badEvent("\"v\" is not a number");
  double d = v->asDouble();
  if (d < 1 || d > 1000000 || std::trunc(d) != d)
    return badEvent("\"v\" is not a positive integer");
  return static_cast<int>(d);
}

std::string replyJSON(std::initializer_list<json::Object::Member> members) {
  auto text = json::write(json::Value(json::record(members)));
  return text ? *text : std::string("{}");
}

IngestReply refuse(int status, std::string_view why) {
  return IngestReply{status, replyJSON({{"error", std::string(why)}}),
                     fmt::format("{} {}", status, why)};
}

// Counts a body's containers and elements and its nesting in one pass over the text, before
// any of it is decoded: a decoded value takes tens of bytes, so a body of small numbers would
// otherwise cost many times its size. Malformed text is left to the parser to report.
Status checkShape(std::string_view body) {
  size_t values = 0, depth = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxEventDepth) {
        return badEvent(fmt::format("nested deeper than {} levels", kMaxEventDepth));
      }
      ++values;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > kMaxEventValues) {
      return badEvent(fmt::format("more than {} JSON values", kMaxEventValues));
    }
  }
  return ok();
}

}  // namespace

Result<pipeline::Event> parseEventBody(std::string_view body) {
  QT_TRY(checkShape(body));
  auto parsed = json::parse(body);
  if (!parsed) return badEvent("body is not JSON: " + parsed.error().message());
  const json::Value& v = *parsed;
  if (!v.isObject()) return badEvent("body is not a JSON object");
  pipeline::Event e;
  QT_TRY_ASSIGN(e.ID, textMember(v, "id", true));
  QT_TRY_ASSIGN(e.SessionID, textMember(v, "sessionId", true));
  QT_TRY_ASSIGN(e.Ts, textMember(v, "ts", true));
  QT_TRY_ASSIGN(e.Kind, textMember(v, "kind", true));
  QT_TRY_ASSIGN(e.Source, textMember(v, "source", true));
  QT_TRY_ASSIGN(e.V, versionMember(v));
  QT_TRY_ASSIGN(e.Sig, textMember(v, "sig", false));
  QT_TRY_ASSIGN(e.PrevSig, textMember(v, "prevSig", false));
  if (!platform::parseRFC3339(e.Ts)) return badEvent("\"ts\" is not an RFC 3339 time");
  e.Data = v["data"];
  return e;
}

std::string receivedTimestamp() {
  platform::Time t = platform::now();
  std::string whole = platform::formatRFC3339(platform::Time{t.sec, 0});
  whole.pop_back();  // the "Z"
  return fmt::format("{}.{:03d}Z", whole, t.nsec / 1000000);
}

namespace {

bool isDeviceKey(std::string_view b64) {
  auto raw = platform::base64Decode(b64);
  return raw && raw->size() == 32;
}

// Checks the signature when there is one to check. On success, the chain status the event
// enters the store with (empty: the store decides); on failure, the refusal.
std::variant<std::string, IngestReply> checkSignature(const IngestRequest& request,
                                                      const pipeline::Event& event) {
  if (!request.DevicePubKey.empty() && !isDeviceKey(request.DevicePubKey)) {
    return refuse(400, "X-Quorlin-Device-Pubkey is not a base64 Ed25519 public key");
  }
  // A key sent beside an unsigned event proves nothing: the event is kept without a device
  // (see toStored), so that nobody can add events to another device's record.
  if (event.Sig.empty()) return std::string(kChainUnsigned);
  if (request.DevicePubKey.empty()) return std::string(kChainUnverified);
  if (auto st = pipeline::verifyEventSignature(request.DevicePubKey, event); !st) {
    return refuse(422, "bad signature: " + st.error().message());
  }
  return std::string();
}

StoredEvent toStored(const IngestRequest& request, pipeline::Event& event, std::string status) {
  // Only a verified signature ties an event to the device whose key was sent.
  bool verified = status.empty();
  std::string device = verified ? std::string(request.DevicePubKey) : std::string();
  return StoredEvent{std::move(event.ID),   std::move(device),        std::move(event.SessionID),
                     std::move(event.Kind), std::move(event.Source),  std::move(event.Ts),
                     std::move(event.Sig),  std::move(event.PrevSig), std::move(status),
                     receivedTimestamp(),   std::string(request.Body)};
}

// The answer for what the store made of the event.
IngestReply storeReply(InsertOutcome outcome, const StoredEvent& stored) {
  std::string summary = fmt::format("{} {} {}", stored.Kind, stored.Source, stored.ID);
  switch (outcome) {
    case InsertOutcome::kStored:
      return IngestReply{201, replyJSON({{"id", stored.ID}, {"chain", stored.ChainStatus}}),
                         fmt::format("201 {} {}", stored.ChainStatus, summary)};
    case InsertOutcome::kDuplicate:
      return IngestReply{200, replyJSON({{"id", stored.ID}, {"duplicate", true}}),
                         "200 duplicate " + summary};
    case InsertOutcome::kConflict:
      return IngestReply{
          409,
          replyJSON({{"id", stored.ID}, {"error", "id already stored with a different event"}}),
          "409 conflict " + summary};
    case InsertOutcome::kStoredDespiteClash:
      // Stored for its device all the same; the sender learns that the id is contested.
      return IngestReply{
          409,
          replyJSON({{"id", stored.ID},
                     {"error", "id already stored for another sender"},
                     {"stored", true},
                     {"chain", stored.ChainStatus}}),
          fmt::format("409 stored {} despite a clash {}", stored.ChainStatus, summary)};
    case InsertOutcome::kInvalid:
      break;
  }
  return refuse(400, "bad event: a field holds a NUL character");
}

}  // namespace

IngestReply handleIngest(const IngestRequest& request, const ApiKeys& keys, EventStore& store) {
  if (!keys.contains(request.ApiKey)) return refuse(401, "unknown API key");
  auto event = parseEventBody(request.Body);
  if (!event) return refuse(400, "bad event: " + event.error().message());
  auto checked = checkSignature(request, *event);
  if (auto* refusal = std::get_if<IngestReply>(&checked)) return std::move(*refusal);
  StoredEvent stored = toStored(request, *event, std::get<std::string>(std::move(checked)));
  auto outcome = store.insert(stored);
  if (!outcome) return refuse(500, "store event: " + outcome.error().message());
  return storeReply(*outcome, stored);
}

}  // namespace qt::server
