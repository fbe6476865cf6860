/*
 * Builds events and turns them into their JSON forms and back. newEvent fills in a fresh id from
 * newUUID and the time from nowTs, and the preset helpers supply the Actor and Provenance values
 * producers attach. eventToValue builds a json::Object record, and marshalEvent writes the same
 * members in the same order straight into a string, so the two must change together.
 * unmarshalEvent reads that text back; it picks up actor and provenance only when they are JSON
 * objects.
 */
#include "pipeline/event.h"

#include "json/reader.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace qt::pipeline {

Actor humanDeveloper() { return Actor{"human", "developer"}; }
Actor aiAssistant() { return Actor{"ai", "assistant"}; }
Actor systemSession() { return Actor{"system", "session"}; }

Provenance promptProvenance(std::vector<std::string> methods) {
  return Provenance{"likely_human", 0.8, "medium", std::move(methods)};
}
Provenance planDecisionProvenance(std::vector<std::string> methods) {
  return Provenance{"likely_human", 0.6, "medium", std::move(methods)};
}
Provenance aiProvenance(std::vector<std::string> methods) {
  return Provenance{"likely_ai", 0.9, "high", std::move(methods)};
}

std::string newUUID() {
  unsigned char b[16];
  platform::identifierBytes(b, sizeof b);
  // The high nibble of byte 6 becomes 4 (version 4) and the top two bits of byte 8 become 10 (the
  // RFC 4122 variant); the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping: 32 hex digits plus 4
    // dashes is the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string nowTs() { return platform::formatRFC3339(platform::now()); }

Event newEvent(std::string_view kind, std::string_view sessionID) {
  Event e;
  e.ID = newUUID();
  // An empty session id is stored as "unknown", never as an empty string.
  e.SessionID = sessionID.empty() ? "unknown" : std::string(sessionID);
  e.Ts = nowTs();
  e.Kind = std::string(kind);
  e.Source = "hook";
  e.V = 1;
  return e;
}

// Parsing and formatting again puts an agent's timestamp in the same UTC form nowTs writes; empty
// or unparsable text gives "", not the input.
std::string parseCodexTs(std::string_view text) {
  if (text.empty()) return {};
  auto t = platform::parseRFC3339(text);
  if (!t) return {};
  return platform::formatRFC3339(*t);
}

std::string cutPreview(std::string_view text, size_t limit) {
  // The limit counts bytes, so the result is at most limit + 3 bytes: "abcdef" with limit 4
  // becomes "abcd...".
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += "...";
  return out;
}

std::string jsonPreview(const json::Value& value, size_t limit) {
  auto text = json::write(value);
  // A value the writer cannot encode gives an empty preview rather than an error.
  if (!text) return {};
  return cutPreview(*text, limit);
}

json::Value eventToValue(const Event& e) {
  json::Object o = json::Object::record();
  o.set("id", e.ID);
  o.set("sessionId", e.SessionID);
  o.set("ts", e.Ts);
  o.set("kind", e.Kind);
  o.set("source", e.Source);
  o.set("v", e.V);
  o.set("data", e.Data);
  if (e.Actor) {
    json::Object a = json::Object::record();
    a.set("type", e.Actor->Type);
    // An empty role is left out, the same as in appendActor, so both forms agree.
    if (!e.Actor->Role.empty()) a.set("role", e.Actor->Role);
    o.set("actor", std::move(a));
  }
  if (e.Provenance) {
    const Provenance& p = *e.Provenance;
    json::Object po = json::Object::record();
    po.set("attribution", p.Attribution);
    po.set("confidence", p.Confidence);
    po.set("observability", p.Observability);
    // Absent methods are written as an explicit null rather than omitted; marshalEvent does the
    // same, and unmarshalEvent turns a null back into an empty optional.
    if (p.Methods) {
      json::Array methods;
      for (const auto& m : *p.Methods) methods.emplace_back(m);
      po.set("methods", std::move(methods));
    } else {
      po.set("methods", nullptr);
    }
    o.set("provenance", std::move(po));
  }
  // These three members appear only when non-empty, so an unsigned event has no sig or prevSig
  // member.
  if (!e.RawPayload.empty()) o.set("rawPayload", e.RawPayload);
  if (!e.Sig.empty()) o.set("sig", e.Sig);
  if (!e.PrevSig.empty()) o.set("prevSig", e.PrevSig);
  return o;
}

namespace {

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out.append(",\"").append(key).append("\":");
  json::appendQuoted(out, value);
}

void appendActor(std::string& out, const Actor& actor) {
  out.append(",\"actor\":{\"type\":");
  json::appendQuoted(out, actor.Type);
  if (!actor.Role.empty()) appendMember(out, "role", actor.Role);
  out.push_back('}');
}

bool appendProvenance(std::string& out, const Provenance& p) {
  out.append(",\"provenance\":{\"attribution\":");
  json::appendQuoted(out, p.Attribution);
  out.append(",\"confidence\":");
  // The confidence goes through the JSON writer because it is the one number here that may fail to
  // encode; false tells marshalEvent to discard the text.
  if (!json::appendJson(out, json::Value(p.Confidence))) return false;
  appendMember(out, "observability", p.Observability);
  out.append(",\"methods\":");
  // The provenance object is closed here as well, because this branch returns early.
  if (!p.Methods) {
    out.append("null}");
    return true;
  }
  out.push_back('[');
  for (size_t i = 0; i < p.Methods->size(); ++i) {
    if (i > 0) out.push_back(',');
    json::appendQuoted(out, (*p.Methods)[i]);
  }
  out.append("]}");
  return true;
}

}  // namespace

// Written member by member rather than through eventToValue, which would copy the payload
// first; the text is the same as that record's.
Result<std::string> marshalEvent(const Event& e) {
  std::string out;
  out.reserve(256 + e.RawPayload.size() + e.Sig.size() + e.PrevSig.size());
  out.append("{\"id\":");
  json::appendQuoted(out, e.ID);
  appendMember(out, "sessionId", e.SessionID);
  appendMember(out, "ts", e.Ts);
  appendMember(out, "kind", e.Kind);
  appendMember(out, "source", e.Source);
  // The data member is written by appendJson, which returns false for a value it cannot encode.
  out.append(",\"v\":").append(std::to_string(e.V)).append(",\"data\":");
  bool written = json::appendJson(out, e.Data);
  // Actor and provenance are appended only while everything so far was written; after any failure
  // the partial text is dropped and an error returned.
  if (written && e.Actor) appendActor(out, *e.Actor);
  if (written && e.Provenance) written = appendProvenance(out, *e.Provenance);
  if (!written) {
    return Error(ErrorKind::kInvalidArgument, "json: unsupported value: NaN or infinity");
  }
  if (!e.RawPayload.empty()) appendMember(out, "rawPayload", e.RawPayload);
  if (!e.Sig.empty()) appendMember(out, "sig", e.Sig);
  if (!e.PrevSig.empty()) appendMember(out, "prevSig", e.PrevSig);
  out.push_back('}');
  return out;
}

Result<Event> unmarshalEvent(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const json::Value& v = *parsed;
  if (!v.isObject()) return Error(ErrorKind::kParse, "event: not a JSON object");
  Event e;
  e.ID = std::string(v["id"].asString());
  e.SessionID = std::string(v["sessionId"].asString());
  e.Ts = std::string(v["ts"].asString());
  e.Kind = std::string(v["kind"].asString());
  e.Source = std::string(v["source"].asString());
  // The version is read as a 64-bit integer and narrowed to int.
  e.V = static_cast<int>(v["v"].asInt());
  e.Data = v["data"];
  if (const json::Value* a = v.get("actor"); a && a->isObject()) {
    e.Actor = Actor{std::string((*a)["type"].asString()), std::string((*a)["role"].asString())};
  }
  if (const json::Value* p = v.get("provenance"); p && p->isObject()) {
    Provenance pv;
    pv.Attribution = std::string((*p)["attribution"].asString());
    pv.Confidence = (*p)["confidence"].asDouble();
    pv.Observability = std::string((*p)["observability"].asString());
    // Methods stay an empty optional unless they are an array, so a null written by marshalEvent
    // reads back as null.
    if (const json::Array* m = (*p)["methods"].asArray()) {
      pv.Methods.emplace();
      for (const auto& item : *m) pv.Methods->emplace_back(item.asString());
    }
    e.Provenance = std::move(pv);
  }
  e.RawPayload = std::string(v["rawPayload"].asString());
  e.Sig = std::string(v["sig"].asString());
  e.PrevSig = std::string(v["prevSig"].asString());
  return e;
}

}  // namespace qt::pipeline
