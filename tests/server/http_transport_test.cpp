// The service's transport over real loopback connections: framing, deadlines, connection caps,
// answers given from the head alone, keep-alive and the route table.
#include "server/http_transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pipeline/event.h"
#include "support/ingest_server.h"
#include "support/raw_http.h"

namespace qt::server {
namespace {

using testing::ingestRequest;
using testing::kTestDeveloperKey;
using testing::RawConnection;
using testing::TestIngestOptions;
using testing::TestIngestServer;

// A presence event from "dev-1", built and marshalled without signing.
std::string unsignedEvent() {
  return pipeline::marshalEvent(pipeline::newEvent("presence", "dev-1")).value();
}

// Polls every 10 ms until the condition holds, and returns false once timeoutMs passes. It is used
// for server counts that change asynchronously.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Default test options with only the transport limits changed by set.
TestIngestOptions withLimits(const std::function<void(TransportLimits&)>& set) {
  TestIngestOptions o;
  set(o.Limits);
  return o;
}

TEST(HttpTransport, RefusesAmbiguousFramingAndClosesTheConnection) {
  TestIngestServer server;
  const std::string body = unsignedEvent();
  const std::string len = std::to_string(body.size());
  const std::string head =
      "POST /v1/teams/ingest HTTP/1.1\r\nHost: h\r\nX-API-Key: " + std::string(kTestDeveloperKey) +
      "\r\n";
  const struct {
    const char* name;
    std::string request;
    int want;
  } kCases[] = {
      {"two lengths", head + "Content-Length: " + len + "\r\nContent-Length: 5\r\n\r\n" + body,
       400},
      {"blank before the colon",
       head + "Content-Length: " + len + "\r\nTransfer-Encoding : chunked\r\n\r\n" + body, 400},
      {"coding and length",
       head + "Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"bare line feeds",
       "POST /v1/teams/ingest HTTP/1.1\nHost: h\nX-API-Key: " + std::string(kTestDeveloperKey) +
           "\nContent-Length: " + len + "\n\n" + body,
       400},
  };
  // A fresh connection per case, because each one must be answered and then closed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_EQ(RawConnection::statusOf(conn.readAnswer(5000)), c.want);
    EXPECT_TRUE(conn.closedWithin(5000));
  }
  // None of the bodies reached the store.
  EXPECT_TRUE(server.events().empty());
}

TEST(HttpTransport, AnswersFromTheHeadWithoutWaitingForTheBody) {
  TestIngestOptions small;
  // Bodies are capped at 1000 bytes, so a length of 1001 is one over.
  small.MaxBodyBytes = 1000;
  TestIngestServer server(small);
  const struct {
    const char* name;
    std::string key;
    size_t length;
    int want;
  } kCases[] = {
      {"unknown key", "QLE-NOPE-NOPE", 500, 401},
      {"no key", "", 500, 401},
      {"body over the limit", kTestDeveloperKey, 1001, 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    std::string head = ingestRequest("", c.key);
    // Replaces the 17-character "Content-Length: 0" with the announced size; the body is never
    // sent.
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(c.length));
    ASSERT_TRUE(conn.send(head));  // the body never follows
    // An answer that arrives while the body is still missing shows that the key and the length are
    // judged from the head alone.
    EXPECT_EQ(RawConnection::statusOf(conn.readAnswer(5000)), c.want);
    EXPECT_TRUE(conn.closedWithin(5000));
  }
}

TEST(HttpTransport, CutsARequestThatIsNotCompleteByItsDeadline) {
  TestIngestServer server(withLimits([](TransportLimits& l) { l.RequestTimeoutMs = 300; }));
  // A byte every 20 ms keeps any per-read timer alive; only a deadline for the whole request
  // ends it.
  RawConnection trickle(server.port());
  std::string head = ingestRequest(unsignedEvent(), kTestDeveloperKey);
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  for (char c : head) {
    if (!trickle.send(std::string_view(&c, 1))) break;
    // Waits 20 ms for an answer after each byte, and stops once an answer arrives or a send fails.
    answer = trickle.readAnswer(20);
    if (!answer.empty()) break;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(RawConnection::statusOf(answer), 408);
  // The 408 must come within three seconds of the first byte.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(trickle.closedWithin(3000));

  // A connection that says nothing at all is closed too.
  RawConnection silent(server.port());
  EXPECT_TRUE(silent.closedWithin(3000));
  // At least one of the two connections is counted as timed out.
  EXPECT_GE(server.stats().TimedOut, 1u);
  EXPECT_TRUE(server.events().empty());
}

TEST(HttpTransport, KeepsAConnectionForPipelinedRequestsThenIdlesItOut) {
  TestIngestServer server(withLimits([](TransportLimits& l) { l.IdleTimeoutMs = 300; }));
  RawConnection conn(server.port());
  // Two requests sent in one write are answered in order, each with 201.
  ASSERT_TRUE(conn.send(ingestRequest(unsignedEvent(), kTestDeveloperKey) +
                        ingestRequest(unsignedEvent(), kTestDeveloperKey)));
  EXPECT_EQ(RawConnection::statusOf(conn.readAnswer(5000)), 201);
  EXPECT_EQ(RawConnection::statusOf(conn.readAnswer(5000)), 201);
  // An announced body is asked for once the head is accepted.
  std::string withExpect =
      ingestRequest(unsignedEvent(), kTestDeveloperKey, "Expect: 100-continue\r\n");
  size_t bodyAt = withExpect.find("\r\n\r\n") + 4;
  // Only the head is sent first; the server must answer 100 before the body is written.
  ASSERT_TRUE(conn.send(withExpect.substr(0, bodyAt)));
  EXPECT_EQ(RawConnection::statusOf(conn.readAnswer(5000)), 100);
  ASSERT_TRUE(conn.send(withExpect.substr(bodyAt)));
  EXPECT_EQ(RawConnection::statusOf(conn.readAnswer(5000)), 201);
  // After the third answer the connection sits idle, so the 300 ms idle limit closes it.
  EXPECT_TRUE(conn.closedWithin(3000));
  EXPECT_EQ(server.events().size(), 3u);
}

TEST(HttpTransport, CapsConnectionsPerClientAddressAndInTotal) {
  TestIngestServer server(withLimits([](TransportLimits& l) {
    l.MaxConnectionsPerClient = 3;
    l.MaxConnections = 6;
  }));
  std::vector<RawConnection> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(server.port(), "127.0.0.2");
    // Each held connection sends only a request line, so it stays open waiting for the rest of its
    // head.
    ASSERT_TRUE(held.back().send("POST /v1/teams/ingest HTTP/1.1\r\n"));
  }
  // Accepting is asynchronous, so the test waits until the server counts all three as open.
  ASSERT_TRUE(eventually([&] { return server.stats().Open == 3; }));
  RawConnection fourth(server.port(), "127.0.0.2");
  // A fourth connection from the same address gets 503 before sending anything.
  EXPECT_EQ(RawConnection::statusOf(fourth.readAnswer(5000)), 503);
  // Another address is still served.
  httplib::Client client(server.url());
  httplib::Headers key = {{"X-API-Key", kTestDeveloperKey}};
  auto res = client.Post("/v1/teams/ingest", key, unsignedEvent(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);

  for (int i = 0; i < 3; ++i) {
    // Three more addresses, one connection each, bring the total to six.
    held.emplace_back(server.port(), "127.0.0." + std::to_string(3 + i));
    ASSERT_TRUE(held.back().send("POST /v1/teams/ingest HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return server.stats().Open == 6; }));
  // A new address is refused as well: its own count is zero, but the total cap is reached.
  RawConnection over(server.port(), "127.0.0.9");
  EXPECT_EQ(RawConnection::statusOf(over.readAnswer(5000)), 503);

  // Freed places are taken again.
  held.clear();
  ASSERT_TRUE(eventually([&] { return server.stats().Open == 0; }));
  RawConnection again(server.port(), "127.0.0.2");
  ASSERT_TRUE(again.send(ingestRequest(unsignedEvent(), kTestDeveloperKey)));
  EXPECT_EQ(RawConnection::statusOf(again.readAnswer(5000)), 201);
  // Both 503 refusals are counted.
  EXPECT_GE(server.stats().Refused, 2u);
}

// A request refused from its head leaves its body to be taken in and dropped before the close;
// the client has its answer, and may reconnect at once without its old connections, still
// draining, counting against its limit.
TEST(HttpTransport, DrainingConnectionsDoNotCountAgainstTheirClient) {
  TestIngestServer server(withLimits([](TransportLimits& l) { l.MaxConnectionsPerClient = 3; }));
  // A one-megabyte body with an unknown key. Only the head is sent, so each refused connection
  // still has that whole body left to drain.
  std::string request = ingestRequest(std::string(1000000, ' '), "QLE-NONE-NONE");
  std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
  std::vector<RawConnection> refused;
  // Six refusals from one address, twice the cap, still each get their 401.
  for (int i = 0; i < 6; ++i) {
    refused.emplace_back(server.port(), "127.0.0.2");
    ASSERT_TRUE(refused.back().send(head));
    EXPECT_EQ(RawConnection::statusOf(refused.back().readAnswer(5000)), 401) << i;
  }
  // Connections that are still taking requests count as before.
  std::vector<RawConnection> held;
  // Requests that are only begun hold places against the cap of three.
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(server.port(), "127.0.0.2");
    ASSERT_TRUE(held.back().send("POST /v1/teams/ingest HTTP/1.1\r\n"));
  }
  // Accepted in the order they connected: the three are counted before this one.
  RawConnection fourth(server.port(), "127.0.0.2");
  EXPECT_EQ(RawConnection::statusOf(fourth.readAnswer(5000)), 503);
}

TEST(HttpTransport, RoutesByMethodAndLongestPathPrefix) {
  testing::TempDir dir;
  ServeOptions options;
  // Port 0 lets the system pick a free port, which is read back through url().
  options.Port = 0;
  options.DBPath = dir.file("ingest.db");
  options.Quiet = true;
  ApiKeys keys;
  ASSERT_TRUE(keys.add(kTestDeveloperKey));
  auto server = IngestServer::create(options, std::move(keys)).value();
  // Each handler echoes its tag, the method, path, query and peer address. It also sets a header
  // whose value holds CR LF followed by another header line.
  auto echo = [](std::string tag) {
    return [tag](const HttpRequest& req) {
      HttpResponse res;
      res.ContentType = "text/plain";
      res.Headers.emplace_back("X-Injected", "a\r\nSet-Cookie: b");
      res.Body = tag + " " + req.Method + " " + req.Path + " ?" + req.Query + " " + req.RemoteAddr;
      return res;
    };
  };
  server->addRoute("GET", "/api", echo("api"));
  // One prefix sits inside the other, so paths under the longer prefix must reach it.
  server->addRoute("GET", "/api/events/", echo("events"));
  ASSERT_TRUE(server->bind());
  // run blocks, so it serves on its own thread until stop.
  std::thread serving([&] { (void)server->run(); });

  httplib::Client client(server->url());
  // /apix does not fall under /api, so prefixes match whole segments. DELETE on a routed path and
  // GET on the ingest path both give 405, "/" answers the built-in service name, and other paths
  // give 404.
  const struct {
    const char* method;
    const char* path;
    int want;
    const char* body;
  } kCases[] = {
      {"GET", "/api", 200, "api GET /api ? 127.0.0.1"},
      {"GET", "/api/devices?x=1", 200, "api GET /api/devices ?x=1 127.0.0.1"},
      {"GET", "/api/events/7", 200, "events GET /api/events/7 ? 127.0.0.1"},
      {"GET", "/apix", 404, nullptr},
      {"DELETE", "/api", 405, nullptr},
      {"GET", "/", 200, R"({"service":"quorlin-ingest"})"},
      {"GET", "/other", 404, nullptr},
      {"GET", "/v1/teams/ingest", 405, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body);
    }
    // The injected CR LF never becomes a separate Set-Cookie header in any answer.
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // stop makes run return, so the join finishes.
  server->stop();
  serving.join();
}

}  // namespace
}  // namespace qt::server
