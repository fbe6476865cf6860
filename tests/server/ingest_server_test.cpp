/*
 * Drives the ingest server over HTTP and HTTPS and checks both the status codes it answers and the
 * rows it stores. Device signs events into one chain by carrying its last signature forward, and
 * Poster sends a body with the API key and, optionally, the device's public key as headers. Tests
 * then read the stored events back, often through chainByID, and compare each event's chain
 * status: "new chain", "linked", "gap", "unsigned" or "unverified". Several tests depend on the
 * order of their posts, because the server judges each event against what it has already stored.
 */
#include "server/ingest_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <thread>

#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/ingest_server.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

using testing::kTestDeveloperKey;
using testing::TestIngestOptions;
using testing::TestIngestServer;

// A device with its own key that signs events into one chain, as the tool's buffer does.
struct Device {
  // Each Device draws a fresh random seed, so a temporary Device() is a second signer whose public
  // key matches no other device's signatures.
  platform::Ed25519PrivateKey key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  std::string pub = pipeline::publicKeyB64(key);
  std::string lastSig;

  // Every event shares one session and carries a text, a number and an array holding true and
  // null, so the stored body covers several JSON value types.
  pipeline::Event next(std::string_view kind) {
    pipeline::Event e = pipeline::newEvent(kind, "dev-0123456789abcdef");
    e.Source = "claude-code";
    e.Data = json::map({{"text", "a <b> & c"}, {"n", 2.0}, {"list", json::Array{true, nullptr}}});
    return sign(std::move(e));
  }
  // PrevSig is set before signEvent runs, so the event being signed already names its predecessor.
  // lastSig then advances even if the event is never posted, which is how a test makes a lost
  // link. If signing fails, the test is marked failed and Sig is left empty.
  pipeline::Event sign(pipeline::Event e) {
    e.PrevSig = lastSig;
    auto sig = pipeline::signEvent(lastSig, key, e);
    EXPECT_TRUE(sig) << sig.error().message();
    e.Sig = sig.value_or("");
    lastSig = e.Sig;
    return e;
  }
};

// Assumes marshalling succeeds; the result is the exact text the server is expected to store as
// Body.
std::string body(const pipeline::Event& e) { return pipeline::marshalEvent(e).value(); }

struct Poster {
  // Keep-alive reuses one connection for every post from this Poster, and no-delay sends each
  // small request at once instead of holding it back.
  explicit Poster(const std::string& url) : client(url) {
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
  }

  // Returns the HTTP status, or -1 when no answer came. An empty key leaves out X-API-Key, which
  // the "no key" case relies on, and an empty pub leaves out the device key header.
  int post(const std::string& text, const std::string& pub = "",
           const std::string& key = kTestDeveloperKey) {
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("X-API-Key", key);
    if (!pub.empty()) headers.emplace("X-Quorlin-Device-Pubkey", pub);
    auto res = client.Post(std::string(kIngestPath), headers, text, "application/json");
    return res ? res->status : -1;
  }
  int post(const pipeline::Event& e, const Device& d) { return post(body(e), d.pub); }

  httplib::Client client;
};

// Missing ids read back as "" through operator[], so a lookup of an unstored event fails the
// comparison rather than throwing.
std::map<std::string, std::string> chainByID(TestIngestServer& server) {
  std::map<std::string, std::string> out;
  for (const auto& e : server.events()) out[e.ID] = e.ChainStatus;
  return out;
}

// A 4096-byte body limit lets the 5000-space padded case exceed it. The cases share one server and
// run in order, so "new event" must come before "same id again".
TEST(IngestServer, AnswersEachStatus) {
  TestIngestOptions small;
  small.MaxBodyBytes = 4096;
  TestIngestServer server(small);
  Poster p(server.url());
  Device d;
  pipeline::Event signedEvent = d.next("prompt");
  pipeline::Event tampered = signedEvent;
  // The tampered event keeps signedEvent's signature but gets a new id and new data, so
  // verification against d.pub fails with 422 rather than being treated as a duplicate.
  tampered.ID = pipeline::newUUID();
  tampered.Data = json::map({{"text", "changed"}});
  const std::string good = body(d.next("command"));
  const struct {
    const char* name;
    std::string body;
    std::string pub;
    std::string key;
    int want;
  } kCases[] = {
      {"wrong key", good, "", "QLE-WRNG-KEYS", 401},
      {"no key", good, "", "", 401},
      {"key with a prefix", good, "", std::string(kTestDeveloperKey) + "X", 401},
      {"not JSON", "{\"id\":", "", kTestDeveloperKey, 400},
      {"not an object", "[1,2]", "", kTestDeveloperKey, 400},
      {"no id", R"({"sessionId":"s","ts":"2025-01-01T00:00:00Z","kind":"k","source":"s","v":1})",
       "", kTestDeveloperKey, 400},
      {"bad ts", R"({"id":"x","sessionId":"s","ts":"today","kind":"k","source":"s","v":1})", "",
       kTestDeveloperKey, 400},
      {"v as text",
       R"({"id":"x","sessionId":"s","ts":"2025-01-01T00:00:00Z","kind":"k",)"
       R"("source":"s","v":"1"})",
       "", kTestDeveloperKey, 400},
      {"over the size limit", std::string(5000, ' ') + good, "", kTestDeveloperKey, 400},
      {"device key not base64", good, "not-a-key", kTestDeveloperKey, 400},
      {"tampered payload", body(tampered), d.pub, kTestDeveloperKey, 422},
      {"signed by another device", body(signedEvent), Device().pub, kTestDeveloperKey, 422},
      {"new event", body(signedEvent), d.pub, kTestDeveloperKey, 201},
      {"same id again", body(signedEvent), d.pub, kTestDeveloperKey, 200},
      {"unsigned event", body(pipeline::newEvent("presence", "dev-1")), "", kTestDeveloperKey, 201},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.post(c.body, c.pub, c.key), c.want);
  }
  EXPECT_EQ(httplib::Client(server.url()).Get("/")->status, 200);
  // Only the two 201 cases stored anything; every refused request, including each post of good,
  // left no row.
  ASSERT_EQ(server.events().size(), 2u);
  EXPECT_EQ(server.events()[0].ID, signedEvent.ID);
}

// The first event has an empty PrevSig and starts a chain, and each later one names the previous
// signature and links to it.
TEST(IngestServer, StoresASignedChainLinkedWithItsColumns) {
  TestIngestServer server;
  Poster p(server.url());
  Device d;
  std::vector<pipeline::Event> sent;
  for (const char* kind : {"prompt", "ai_response", "file_diff"}) sent.push_back(d.next(kind));
  for (const auto& e : sent) EXPECT_EQ(p.post(e, d), 201);

  auto stored = server.events();
  ASSERT_EQ(stored.size(), 3u);
  const char* want[] = {"new chain", "linked", "linked"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].ChainStatus, want[i]);
    EXPECT_EQ(stored[i].ID, sent[i].ID);
    EXPECT_EQ(stored[i].DeviceKey, d.pub);
    EXPECT_EQ(stored[i].SessionID, sent[i].SessionID);
    EXPECT_EQ(stored[i].Kind, sent[i].Kind);
    EXPECT_EQ(stored[i].Source, "claude-code");
    EXPECT_EQ(stored[i].Ts, sent[i].Ts);
    EXPECT_EQ(stored[i].Sig, sent[i].Sig);
    EXPECT_EQ(stored[i].PrevSig, sent[i].PrevSig);
    EXPECT_EQ(stored[i].Body, body(sent[i]));
    // The received time is compared by length only, against a UTC timestamp with milliseconds: 24
    // characters.
    EXPECT_EQ(stored[i].ReceivedAt.size(), std::string("2025-01-01T00:00:00.000Z").size());
  }
}

TEST(IngestServer, RecordsAGapAndClosesItWhenTheMissingEventArrives) {
  TestIngestServer server;
  Poster p(server.url());
  Device d;
  // All three are signed in order, but third is posted before second so that it arrives with an
  // unseen predecessor.
  pipeline::Event first = d.next("prompt"), second = d.next("command"), third = d.next("command");
  EXPECT_EQ(p.post(first, d), 201);
  EXPECT_EQ(p.post(third, d), 201);
  EXPECT_EQ(chainByID(server)[third.ID], "gap");

  // Two senders of one device may race; the late event links and mends the gap.
  EXPECT_EQ(p.post(second, d), 201);
  auto chain = chainByID(server);
  EXPECT_EQ(chain[first.ID], "new chain");
  EXPECT_EQ(chain[second.ID], "linked");
  EXPECT_EQ(chain[third.ID], "linked");

  // A missed event that never comes stays a gap, and an unsigned one says so.
  d.next("lost");
  pipeline::Event after = d.next("command");
  EXPECT_EQ(p.post(after, d), 201);
  // An unsigned event sent with a device key and a signed event sent with none both count toward
  // the six stored rows.
  EXPECT_EQ(p.post(body(pipeline::newEvent("presence", "dev-1")), d.pub), 201);
  pipeline::Event unverified = Device().next("prompt");
  EXPECT_EQ(p.post(body(unverified)), 201);
  chain = chainByID(server);
  EXPECT_EQ(chain[after.ID], "gap");
  EXPECT_EQ(chain[unverified.ID], "unverified");
  EXPECT_EQ(server.events().size(), 6u);
}

TEST(IngestServer, ChainsAreFollowedPerDevice) {
  TestIngestServer server;
  Poster p(server.url());
  Device a, b;
  pipeline::Event a1 = a.next("prompt"), b1 = b.next("prompt");
  pipeline::Event a2 = a.next("command"), b2 = b.next("command");
  // Posting a1, b1, a2, b2 interleaves the two devices, so links must be found per device key and
  // not by arrival order.
  for (auto [e, d] : {std::pair{&a1, &a}, {&b1, &b}, {&a2, &a}, {&b2, &b}}) {
    EXPECT_EQ(p.post(*e, *d), 201);
  }
  // An event of device a that names b's last signature as its predecessor links to nothing.
  pipeline::Event cross = pipeline::newEvent("command", "dev-0123456789abcdef");
  cross.Source = "codex";
  cross.PrevSig = b2.Sig;
  cross.Sig = pipeline::signEvent(b2.Sig, a.key, cross).value();
  EXPECT_EQ(p.post(cross, a), 201);
  auto chain = chainByID(server);
  EXPECT_EQ(chain[a2.ID], "linked");
  EXPECT_EQ(chain[b2.ID], "linked");
  EXPECT_EQ(chain[cross.ID], "gap");
}

TEST(IngestServer, StoresADuplicateOnce) {
  TestIngestServer server;
  Poster p(server.url());
  Device d;
  pipeline::Event e = d.next("prompt");
  EXPECT_EQ(p.post(e, d), 201);
  EXPECT_EQ(p.post(e, d), 200);
  // The same body without a device key is still a duplicate, and it does not demote the stored row
  // to "unverified".
  EXPECT_EQ(p.post(body(e)), 200);
  ASSERT_EQ(server.events().size(), 1u);
  EXPECT_EQ(server.events()[0].ChainStatus, "new chain");
}

TEST(IngestServer, AttributesAnEventToADeviceOnlyByAVerifiedSignature) {
  TestIngestServer server;
  Poster p(server.url());
  Device real, other;
  pipeline::Event unsignedEvent = pipeline::newEvent("presence", "dev-1");
  pipeline::Event signedNoKey = real.next("prompt");
  pipeline::Event verified = real.next("command");
  pipeline::Event forged = real.next("command");
  // A device key on an unsigned event attributes nothing: the row keeps an empty DeviceKey and the
  // status "unsigned".
  EXPECT_EQ(p.post(body(unsignedEvent), real.pub), 201);
  EXPECT_EQ(p.post(body(signedNoKey)), 201);
  EXPECT_EQ(p.post(verified, real), 201);
  // real's signature checked against other's key is refused with 422 and never stored, so only
  // three ids remain.
  EXPECT_EQ(p.post(body(forged), other.pub), 422);

  using Owner = std::pair<std::string, std::string>;  // device key, chain status
  std::map<std::string, Owner> byID;
  for (const auto& e : server.events()) byID[e.ID] = {e.DeviceKey, e.ChainStatus};
  ASSERT_EQ(byID.size(), 3u);
  EXPECT_EQ(byID[unsignedEvent.ID], Owner("", "unsigned"));
  EXPECT_EQ(byID[signedNoKey.ID], Owner("", "unverified"));
  EXPECT_EQ(byID[verified.ID].first, real.pub);
}

TEST(IngestServer, RefusesBodiesOfAShapeNoEventHas) {
  // Cuts the closing brace off a marshalled event and splices a data member in before it.
  auto withData = [](const std::string& data) {
    std::string e = body(pipeline::newEvent("command", "dev-1"));
    return e.substr(0, e.size() - 1) + ",\"data\":" + data + "}";
  };
  // Yields n values; for example, numbers(3) gives "[0,1,1]".
  auto numbers = [](int n) {
    std::string a = "[0";
    for (int i = 1; i < n; ++i) a += ",1";
    return a + "]";
  };
  // Values are refused at 10001 and accepted at 5000, and nesting is refused at 65 and accepted at
  // 60. The comma case hides 50000 commas and brackets inside one string, so counting must skip
  // string contents.
  const struct {
    const char* name;
    std::string body;
    int want;
  } kCases[] = {
      {"a top-level array of numbers", numbers(20000), 400},
      {"data with too many values", withData(numbers(10001)), 400},
      {"data nested 65 deep", withData(std::string(65, '[') + std::string(65, ']')), 400},
      {"commas inside strings do not count",
       withData("{\"diff\":\"" + std::string(50000, ',') + "[{\"}"), 201},
      {"data with 5000 values", withData(numbers(5000)), 201},
      {"data nested 60 deep", withData(std::string(60, '[') + std::string(60, ']')), 201},
      {"a 1 MiB text", withData("\"" + std::string(1 << 20, 'x') + "\""), 201},
  };
  // A default server, whose body limit admits the 1 MiB text case.
  TestIngestServer server;
  Poster p(server.url());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.post(c.body), c.want);
  }
  // Only the four 201 cases were stored.
  EXPECT_EQ(server.events().size(), 4u);
}

TEST(IngestServer, StoresEveryEventPostedConcurrently) {
  TestIngestServer server;
  constexpr int kThreads = 6, kPerThread = 40;
  std::vector<Device> devices(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread posts for its own Device through its own connection, so every device yields one
    // "new chain" and 39 "linked" events, 240 rows in all.
    threads.emplace_back([&, t] {
      Poster p(server.url());
      for (int i = 0; i < kPerThread; ++i) {
        if (p.post(devices[t].next("command"), devices[t]) == 201) ++created;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created, kThreads * kPerThread);
  std::map<std::string, int> statuses;
  for (const auto& e : server.events()) ++statuses[e.ChainStatus];
  EXPECT_EQ(statuses["new chain"], kThreads);
  EXPECT_EQ(statuses["linked"], kThreads * (kPerThread - 1));
  EXPECT_EQ(server.events().size(), size_t{kThreads * kPerThread});
}

TEST(IngestServer, ServesHTTPSWithACertificate) {
  testing::TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  auto made = platform::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", key, "-out", cert});
  ASSERT_TRUE(made && made->exitStatus == 0) << "openssl could not make a test certificate";
  TestIngestOptions tls;
  tls.CertPath = cert;
  tls.KeyPath = key;
  TestIngestServer server(tls);
  ASSERT_EQ(server.url().substr(0, 8), "https://");
  httplib::Client client(server.url());
  // The self-signed certificate serves as its own CA, which lets verification stay enabled.
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  httplib::Headers headers = {{"X-API-Key", kTestDeveloperKey}};
  auto res = client.Post(std::string(kIngestPath), headers,
                         body(pipeline::newEvent("presence", "dev-1")), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  // A plain HTTP request to the TLS port gets no usable answer, so Get returns an empty result.
  EXPECT_FALSE(httplib::Client("http://127.0.0.1:" + std::to_string(server.port())).Get("/"));
}

}  // namespace
}  // namespace qt::server
