// The one record for everything captured or reported, its compact JSON form (the buffer line
// and the request body) and the helpers every producer uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace qt::pipeline {

struct Actor {
  std::string Type;  // "human", "ai", "system"
  std::string Role;  // left out of the JSON when empty
};

struct Provenance {
  std::string Attribution;  // "likely_human", "likely_ai"
  double Confidence = 0;
  std::string Observability;                        // "medium", "high"
  std::optional<std::vector<std::string>> Methods;  // null when absent
};

struct Event {
  std::string ID;
  std::string SessionID;
  std::string Ts;
  std::string Kind;
  std::string Source;
  int V = 1;
  json::Value Data;  // null when absent
  std::optional<::qt::pipeline::Actor> Actor;
  std::optional<::qt::pipeline::Provenance> Provenance;
  std::string RawPayload;
  std::string Sig;
  std::string PrevSig;
};

// Attribution presets.
Actor humanDeveloper();  // "human" / "developer"
Actor aiAssistant();     // "ai" / "assistant"
Actor systemSession();   // "system" / "session"
// likely_human, 0.8, medium (a prompt).
Provenance promptProvenance(std::vector<std::string> methods);
// likely_human, 0.6, medium (a plan decision).
Provenance planDecisionProvenance(std::vector<std::string> methods);
// likely_ai, 0.9, high (AI actions).
Provenance aiProvenance(std::vector<std::string> methods);

// A fresh version-4 UUID from the CSPRNG: 36 lowercase hex characters in 8-4-4-4-12 groups.
std::string newUUID();
// The current UTC time as an event timestamp.
std::string nowTs();
// A new event: fresh id, sessionID or "unknown", current time, source "hook", v 1.
Event newEvent(std::string_view kind, std::string_view sessionID);
// Normalizes an RFC 3339 time from an agent's log to UTC event form; "" when it is not one.
std::string parseCodexTs(std::string_view text);
// Compact JSON of value cut to limit bytes with "..." appended; "" when it cannot be encoded.
std::string jsonPreview(const json::Value& value, size_t limit);
// A text longer than limit bytes becomes its first limit bytes followed by "...".
std::string cutPreview(std::string_view text, size_t limit);

// The event as a JSON record with its members in declared order.
json::Value eventToValue(const Event& event);
// The compact JSON form of an event (the buffer line without its line feed).
Result<std::string> marshalEvent(const Event& event);
// Reads an event back from its JSON form. Unknown members are ignored.
Result<Event> unmarshalEvent(std::string_view text);

}  // namespace qt::pipeline
