// Ids over HTTP: an id is held per verified device, so an id posted first by someone else
// cannot shut out the real device's event, and a changed body under a held id is refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include "json/reader.h"
#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "support/ingest_server.h"

namespace qt::server {
namespace {

using testing::kTestDeveloperKey;

struct Answer {
  int Status = -1;
  std::string Body;
};

Answer post(httplib::Client& client, const std::string& body, const std::string& pub) {
  httplib::Headers headers = {{"X-API-Key", kTestDeveloperKey}};
  if (!pub.empty()) headers.emplace("X-Quorlin-Device-Pubkey", pub);
  auto res = client.Post(std::string(kIngestPath), headers, body, "application/json");
  return res ? Answer{res->status, res->body} : Answer{};
}

TEST(IngestConflict, AnIdTakenFirstCannotShutOutTheRealEvent) {
  testing::TestIngestServer server;
  httplib::Client client(server.url());
  auto key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  const std::string pub = pipeline::publicKeyB64(key);
  pipeline::Event real = pipeline::newEvent("prompt", "dev-0123456789abcdef");
  real.Source = "claude-code";
  real.Sig = pipeline::signEvent("", key, real).value();
  const std::string realBody = pipeline::marshalEvent(real).value();
  // Someone who knows the id ahead of time posts it first, unsigned.
  pipeline::Event spoof = pipeline::newEvent("prompt", "other");
  spoof.ID = real.ID;
  spoof.Source = "claude-code";
  const std::string spoofBody = pipeline::marshalEvent(spoof).value();
  pipeline::Event changed = real;
  changed.Kind = "command";
  changed.Sig = pipeline::signEvent("", key, changed).value();

  const struct {
    const char* name;
    std::string body, pub;
    int want;
    const char* answer;  // a member the answer must hold, "" for none
  } kCases[] = {
      {"the id taken first", spoofBody, "", 201, "\"chain\":\"unsigned\""},
      {"the real event", realBody, pub, 409, "\"stored\":true"},
      {"the real event again", realBody, pub, 200, "\"duplicate\":true"},
      {"a changed body under the real id", pipeline::marshalEvent(changed).value(), pub, 409,
       "\"error\":\"id already stored with a different event\""},
      {"the spoof again", spoofBody, "", 200, "\"duplicate\":true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = post(client, c.body, c.pub);
    EXPECT_EQ(a.Status, c.want);
    EXPECT_NE(a.Body.find(c.answer), std::string::npos) << a.Body;
  }
  auto stored = server.events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].ChainStatus, "unsigned");
  EXPECT_EQ(stored[1].ChainStatus, "new chain");
  EXPECT_EQ(stored[1].Body, realBody);
}

}  // namespace
}  // namespace qt::server
