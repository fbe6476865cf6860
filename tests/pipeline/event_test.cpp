/*
 * Exercises event construction, JSON marshalling, id generation, timestamp normalising and
 * previews. `marshalEvent` is held to a fixed member order and to leaving out optional members
 * that are unset. Its text must match writing the generic value from `eventToValue`, and it yields
 * no value when a number cannot be written as JSON. `newUUID` is checked for version-4 layout, for
 * uniqueness, and for giving a forked child ids other than its parent's. `parseCodexTs` either
 * turns a timestamp into UTC with a Z suffix or returns an empty string.
 */
#include "pipeline/event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include "json/writer.h"

namespace qt::pipeline {
namespace {

TEST(Event, FreshEventMarshalsWithoutOptionalMembers) {
  // An empty session id falls back to "unknown", while the next line shows that a non-empty one is
  // kept as given.
  Event e = newEvent("prompt", "");
  EXPECT_EQ(e.SessionID, "unknown");
  EXPECT_EQ(newEvent("prompt", "dev-1").SessionID, "dev-1");
  // ID and Ts are set by hand so the expected text is fixed; a fresh event writes v 1 and data
  // null and has no actor, provenance, rawPayload, sig or prevSig member.
  e.ID = "id1";
  e.Ts = "2025-03-01T09:05:07Z";
  EXPECT_EQ(*marshalEvent(e),
            R"({"id":"id1","sessionId":"unknown","ts":"2025-03-01T09:05:07Z","kind":"prompt",)"
            R"("source":"hook","v":1,"data":null})");
}

TEST(Event, FullEventKeepsMemberOrderAndEscapes) {
  Event e;
  e.ID = "i";
  e.SessionID = "s";
  e.Ts = "t";
  e.Kind = "command";
  e.Source = "codex";
  e.Data = json::map({{"z", "<a&b>"}, {"a", 1}});
  e.Actor = Actor{"ai", ""};
  // `aiProvenance` supplies the attribution, confidence 0.9 and observability seen in the expected
  // text, plus the methods passed in.
  e.Provenance = aiProvenance({"hook"});
  e.RawPayload = "raw";
  e.Sig = "ab";
  e.PrevSig = "cd";
  EXPECT_EQ(*marshalEvent(e),
            R"({"id":"i","sessionId":"s","ts":"t","kind":"command","source":"codex","v":1,)"
            R"("data":{"a":1,"z":"\u003ca\u0026b\u003e"},"actor":{"type":"ai"},)"
            R"("provenance":{"attribution":"likely_ai","confidence":0.9,"observability":"high",)"
            R"("methods":["hook"]},"rawPayload":"raw","sig":"ab","prevSig":"cd"})");
  // A reset Methods is written as null rather than dropped, and reading that text back with
  // `unmarshalEvent` must marshal to the same text.
  e.Provenance->Methods.reset();
  EXPECT_NE(marshalEvent(e)->find(R"("methods":null)"), std::string::npos);
  auto back = unmarshalEvent(*marshalEvent(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*marshalEvent(*back), *marshalEvent(e));
}

// The line is written member by member; it must stay the text of the event's record.
TEST(Event, MarshalledTextIsTheRecordsText) {
  // The session id ends in U+2028, so every case carries a character that the writer may escape.
  Event base = newEvent("file_diff", "s\u2028");
  // Case 0 is the plain base; cases 1 to 8 each vary it in one way, covering nested data, both
  // actor forms, provenance with and without methods, non-UTF-8 raw bytes, long signatures, and a
  // negative version.
  std::vector<Event> cases(9, base);
  cases[1].Data = json::map({{"path", "a\"b"}, {"n", 1.5}, {"list", json::Array{1, "x", nullptr}}});
  cases[2].Actor = Actor{"human", "developer"};
  cases[3].Actor = Actor{"ai", ""};
  cases[4].Provenance = promptProvenance({});
  cases[5].Provenance = Provenance{"likely_ai", 1.0, "high", std::nullopt};
  cases[6].RawPayload = "{\"x\":\"\xff\"}";
  cases[7].Sig = std::string(128, 'a');
  cases[7].PrevSig = std::string(128, 'b');
  cases[8].V = -3;
  cases[8].Provenance = Provenance{"", 1e-9, "", std::vector<std::string>{"a", "<b>"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    // The hand-written member-by-member output must equal the generic writer's output for the same
    // record.
    EXPECT_EQ(*marshalEvent(cases[i]), *json::write(eventToValue(cases[i]))) << "case " << i;
  }
  Event bad = base;
  // A NaN confidence cannot be written as JSON, so marshalling yields no value; an infinite number
  // inside Data fails the same way below.
  bad.Provenance = Provenance{"likely_ai", std::nan(""), "high", std::nullopt};
  EXPECT_FALSE(marshalEvent(bad).has_value());
  bad = base;
  bad.Data = json::map({{"x", std::numeric_limits<double>::infinity()}});
  EXPECT_FALSE(marshalEvent(bad).has_value());
}

TEST(Event, NewUUIDIsVersion4) {
  std::set<std::string> seen;
  // Each of 200 ids must be 36 characters, with '4' at index 14, one of 8, 9, a or b at index 19,
  // and hyphens at 8, 13, 18 and 23; the set check then demands that all of them are distinct.
  for (int i = 0; i < 200; ++i) {
    std::string id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a pool filled ahead; a forked child must not hand out what its parent will.
TEST(Event, ForkedChildDrawsOtherIds) {
  (void)newUUID();  // the pool now holds ids this process has not handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child writes its single id into the pipe and leaves through `_exit`, so no test teardown
  // runs twice; its exit code only says whether the whole id was written.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = newUUID();
    ::_exit(::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent draws after forking, so if the child had inherited the same pool the two ids would
  // be equal.
  std::string mine = newUUID();
  char buf[64];
  ssize_t got = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A single read is expected to return exactly the child's 36-byte id.
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(buf, 36), mine);
}

// Inputs with no time, no zone, a bare "." fraction, or a 29 February in a non-leap year give an
// empty string. Offsets are folded into Z, so +01:00 moves the hour back by one, and trailing
// fraction zeros are trimmed, so .120 becomes .12 and .000 disappears.
TEST(Event, ParseCodexTs) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", ""},
      {"yesterday", ""},
      {"2025-01-02", ""},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.000+01:00", "2025-01-02T02:04:05Z"},
      {"2025-01-02T10:00:00+02:00", "2025-01-02T08:00:00Z"},
      {"2025-01-02T03:04:05.120Z", "2025-01-02T03:04:05.12Z"},
      {"2025-01-01T00:30:00.123456789-01:00", "2025-01-01T01:30:00.123456789Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2023-02-29T23:59:59Z", ""},
      {"2025-01-02T03:04:05", ""},
      {"2025-01-02T03:04:05.Z", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(parseCodexTs(c.in), c.want) << c.in;
}

TEST(Event, JsonPreviewCutsByBytes) {
  // 92 bytes of x plus the 8 bytes of {"k":""} make exactly 100, so text whose length equals the
  // limit comes back whole.
  std::string ninetyTwo(92, 'x');  // {"k":"…"} adds 8 bytes
  json::Value exact = json::map({{"k", ninetyTwo}});
  ASSERT_EQ(json::write(exact)->size(), 100u);
  EXPECT_EQ(jsonPreview(exact, 100), *json::write(exact));
  json::Value longer = json::map({{"k", ninetyTwo + "y"}});
  // With one more byte the text is cut at 100 bytes and "..." is appended, giving 103; a NaN value
  // cannot be written at all, so its preview is empty.
  std::string cut = jsonPreview(longer, 100);
  EXPECT_EQ(cut.size(), 103u);
  EXPECT_EQ(cut.substr(100), "...");
  EXPECT_EQ(jsonPreview(json::Value(std::nan("")), 100), "");
}

}  // namespace
}  // namespace qt::pipeline
