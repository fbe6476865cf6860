// Transcript and rollout lines for the watcher black-box tests.
#pragma once

#include <string>

#include "json/value.h"
#include "json/writer.h"
#include "pipeline/event.h"
#include "platform/clock.h"

namespace qt::testing {

// The time is shifted by offsetSeconds and formatted as RFC 3339. As a default argument it is
// evaluated afresh on each call.
inline std::string nowText(double offsetSeconds = 0) {
  return platform::formatRFC3339(platform::addSeconds(platform::now(), offsetSeconds));
}

// The trailing newline makes consecutive results form a JSONL file when concatenated. The written
// text is dereferenced without a check.
inline std::string jsonLine(json::Object o) {
  return *json::write(json::Value(std::move(o))) + "\n";
}

// The session id is always "cc-1", so every prompt from this helper belongs to one session.
inline std::string claudePrompt(const std::string& cwd, const std::string& text,
                                const std::string& ts = nowText()) {
  return jsonLine(json::map({{"type", "user"},
                             {"cwd", cwd},
                             {"sessionId", "cc-1"},
                             {"timestamp", ts},
                             {"message", json::map({{"role", "user"}, {"content", text}})}}));
}

// A line that yields no event (a progress record) padded to about the given size.
inline std::string claudeQuietLine(const std::string& cwd, size_t size) {
  return jsonLine(json::map({{"type", "progress"},
                             {"cwd", cwd},
                             {"timestamp", nowText()},
                             {"data", std::string(size, 'p')}}));
}

// The sidechain flag marks a subagent message; msgID becomes the message id alongside fixed token
// usage.
inline std::string claudeSubagentLine(const std::string& cwd, const std::string& msgID) {
  json::Object usage = json::map({{"input_tokens", 10}, {"output_tokens", 5}});
  return jsonLine(json::map(
      {{"type", "assistant"},
       {"isSidechain", true},
       {"cwd", cwd},
       {"timestamp", nowText()},
       {"message", json::map({{"id", msgID}, {"model", "m"}, {"usage", std::move(usage)}})}}));
}

// A rollout is expected to start with this line before any codexPrompt lines.
inline std::string codexMeta(const std::string& cwd, const std::string& ts = nowText()) {
  return jsonLine(json::map({{"type", "session_meta"},
                             {"timestamp", ts},
                             {"payload", json::map({{"id", "cx-1"}, {"cwd", cwd}})}}));
}

inline std::string codexPrompt(const std::string& text, const std::string& ts = nowText()) {
  return jsonLine(
      json::map({{"type", "event_msg"},
                 {"timestamp", ts},
                 {"payload", json::map({{"type", "user_message"}, {"message", text}})}}));
}

// "kind:text" of a buffer line, the text being the prompt text or the agent id.
inline std::string eventSummary(const std::string& line) {
  auto ev = pipeline::unmarshalEvent(line);
  // A line that doesn't parse yields a marker instead of failing the caller.
  if (!ev) return "unparsable";
  std::string detail(ev->Data["text"].asString());
  // This falls back to agentId only when the text is empty or absent.
  if (detail.empty()) detail = std::string(ev->Data["agentId"].asString());
  return ev->Kind + ":" + detail;
}

}  // namespace qt::testing
