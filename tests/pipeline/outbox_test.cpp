// The outbox against a real loopback server: a long backlog goes out over several kept-alive
// connections, and the delivery cursor never passes a line the service has not answered.
#include "pipeline/outbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pipeline/buffer.h"
#include "pipeline/signing.h"
#include "state/state_dir.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"
#include "support/watch_e2e.h"

namespace qt::pipeline {
namespace {

using qt::testing::IsolatedState;
using qt::testing::readText;
using qt::testing::RecordingServer;
using qt::testing::waitUntil;

struct Buffered {
  std::vector<std::string> lines;
  std::vector<int64_t> ends;  // the buffer offset just past each line
};

Buffered bufferEvents(int n) {
  Buffered b;
  for (int i = 0; i < n; ++i) {
    Event e = newEvent("command", "dev-0123456789abcdef");
    e.Data = json::map({{"command", "make test " + std::to_string(i)}, {"exitCode", 0}});
    int64_t end = 0;
    EXPECT_TRUE(appendEventToLocalBuffer(e, &end).has_value());
    b.ends.push_back(end);
  }
  std::string text = readText(state::hookBufferPath());
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    b.lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return b;
}

OutboxOptions optionsFor(const RecordingServer& server) {
  OutboxOptions o;
  o.Prefix = "test-watcher";
  o.Key = "QLE-ABCD-2345";
  o.BaseURL = server.baseURL();
  o.MinBackoff = std::chrono::milliseconds(20);
  o.MaxBackoff = std::chrono::milliseconds(100);
  return o;
}

int64_t answeredTotal(Outbox& outbox, std::chrono::milliseconds wait) {
  int64_t n = 0;
  for (const auto& [tag, count] : outbox.takeAnswered(wait)) n += count;
  return n;
}

// Waits until `want` tracked events in all have been answered, `answered` of them already.
bool answeredUpTo(Outbox& outbox, int64_t answered, int64_t want) {
  return waitUntil([&] {
    answered += answeredTotal(outbox, std::chrono::milliseconds(0));
    return answered == want;
  });
}

TEST(Outbox, LongBacklogGoesOverSeveralConnectionsOncePerLine) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  // Each answer takes a moment, so that the connections are in flight together.
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    res.status = 201;
  });
  Buffered b = bufferEvents(200);
  Outbox outbox(optionsFor(server));
  for (int64_t end : b.ends) outbox.track(end, "claude-code");
  ASSERT_TRUE(answeredUpTo(outbox, 0, 200));

  auto requests = server.requests();
  std::multiset<std::string> posted;
  std::set<int> ports;
  for (const auto& r : requests) {
    posted.insert(r.body);
    ports.insert(r.remotePort);
  }
  EXPECT_EQ(posted, std::multiset<std::string>(b.lines.begin(), b.lines.end()));
  EXPECT_GT(ports.size(), 1u);
  auto cursor = loadDeliveryCursor();
  ASSERT_TRUE(cursor && cursor->has_value());
  EXPECT_EQ((*cursor)->Offset, b.ends.back());
}

TEST(Outbox, CursorStopsBeforeTheFirstUnansweredLine) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  constexpr int kStuck = 40;
  std::string stuckId;
  std::atomic<bool> refusing{true};
  std::atomic<int> stuckTries{0};
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
    bool stuck = req.body.find(stuckId) != std::string::npos;
    if (stuck) ++stuckTries;
    res.status = stuck && refusing ? 503 : 201;
  });
  Buffered b = bufferEvents(100);
  stuckId = unmarshalEvent(b.lines[kStuck])->ID;
  Outbox outbox(optionsFor(server));
  for (int64_t end : b.ends) outbox.track(end, "claude-code");

  // Lines after the stuck one may be answered already; the cursor waits before it all the same.
  ASSERT_TRUE(waitUntil([&] { return stuckTries >= 3; }));
  EXPECT_EQ(answeredTotal(outbox, std::chrono::milliseconds(0)), kStuck);
  auto cursor = loadDeliveryCursor();
  ASSERT_TRUE(cursor && cursor->has_value());
  EXPECT_EQ((*cursor)->Offset, b.ends[kStuck - 1]);

  refusing = false;
  ASSERT_TRUE(answeredUpTo(outbox, kStuck, 100));
  std::set<std::string> posted;
  for (const auto& r : server.requests()) posted.insert(r.body);
  EXPECT_EQ(posted, std::set<std::string>(b.lines.begin(), b.lines.end()));
  cursor = loadDeliveryCursor();
  ASSERT_TRUE(cursor && cursor->has_value());
  EXPECT_EQ((*cursor)->Offset, b.ends.back());
}

// A buffer removed while the outbox runs (and made again by the next append) is posted from its
// start: the outbox holds the old file open between steps, and must not keep reading that.
TEST(Outbox, ReplacedBufferIsReadAfresh) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  RecordingServer server([](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  Buffered before = bufferEvents(5);
  Outbox outbox(optionsFor(server));
  for (int64_t end : before.ends) outbox.track(end, "claude-code");
  ASSERT_TRUE(answeredUpTo(outbox, 0, 5));

  ASSERT_EQ(::unlink(state::hookBufferPath().c_str()), 0);
  Buffered after = bufferEvents(3);
  outbox.wake();
  std::set<std::string> want(before.lines.begin(), before.lines.end());
  want.insert(after.lines.begin(), after.lines.end());
  std::set<std::string> posted;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : server.requests()) posted.insert(r.body);
    return posted.size() >= want.size();
  }));
  EXPECT_EQ(posted, want);
  EXPECT_TRUE(waitUntil([&] {
    auto now = loadDeliveryCursor();
    return now && now->has_value() && (*now)->Offset == after.ends.back();
  }));
}

// The service refuses an event whose signature the sent device key does not verify. A session key
// made afresh while the outbox runs signs the later events: they go out beside the new key.
TEST(Outbox, EventsSignedAfterTheKeyChangedGoOutBesideTheNewKey) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  std::atomic<int> refused{0};
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
    auto event = unmarshalEvent(req.body);
    bool verified =
        event && verifyEventSignature(req.get_header_value("X-Quorlin-Device-Pubkey"), *event);
    if (!verified) ++refused;
    res.status = verified ? 201 : 422;
  });
  Buffered before = bufferEvents(3);
  Outbox outbox(optionsFor(server));
  for (int64_t end : before.ends) outbox.track(end, "claude-code");
  ASSERT_TRUE(answeredUpTo(outbox, 0, 3));

  const std::string oldKey = devicePubKeyB64();
  ASSERT_TRUE(generateSessionKeypair().has_value());
  ASSERT_NE(devicePubKeyB64(), oldKey);
  Buffered after = bufferEvents(4);
  for (int64_t end : after.ends) outbox.track(end, "claude-code");
  outbox.wake();
  ASSERT_TRUE(answeredUpTo(outbox, 0, 4));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(server.requests().size(), 7u);
}

// Lines appended before the key changed but posted after it are signed with the old key: the
// service verifies them by that one.
TEST(Outbox, LinesSignedBeforeTheKeyChangedGoOutBesideTheKeyThatSignedThem) {
  IsolatedState st;
  ASSERT_TRUE(generateSessionKeypair().has_value());
  std::atomic<bool> open{false};
  std::mutex mu;
  std::set<std::string> stored;
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (!open) {
      res.status = 503;
      return;
    }
    auto event = unmarshalEvent(req.body);
    bool verified =
        event && verifyEventSignature(req.get_header_value("X-Quorlin-Device-Pubkey"), *event);
    res.status = verified ? 201 : 422;
    std::lock_guard lock(mu);
    if (verified) stored.insert(req.body);
  });
  Buffered before = bufferEvents(3);
  Outbox outbox(optionsFor(server));
  for (int64_t end : before.ends) outbox.track(end, "claude-code");
  // A step has posted them beside the first key (and the service was away).
  ASSERT_TRUE(waitUntil([&] { return !server.requests().empty(); }));

  ASSERT_TRUE(generateSessionKeypair().has_value());
  Buffered after = bufferEvents(4);
  for (int64_t end : after.ends) outbox.track(end, "claude-code");
  open = true;
  outbox.wake();
  ASSERT_TRUE(answeredUpTo(outbox, 0, 7));
  std::lock_guard lock(mu);
  EXPECT_EQ(stored, std::set<std::string>(after.lines.begin(), after.lines.end()));
}

}  // namespace
}  // namespace qt::pipeline
