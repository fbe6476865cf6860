/*
 * Tests posting one event to an ingest endpoint over HTTP: the headers and body sent, how the URL
 * is built from the environment, how status codes become success, rejection or other failure, how
 * redirects are followed, how transport faults are reported, and how the API host is derived. Each
 * test keeps its environment inside `IsolatedState`. The base URL and ingest path are read on
 * every call, which is why tests can change them between posts with the same client, or set them
 * after the client exists. `RecordingServer` records parsed requests, while `RawCapture` keeps the
 * raw bytes of the one request that parser would alter.
 */
#include "pipeline/ingest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pipeline/signing.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"

namespace qt::pipeline {
namespace {

using namespace std::chrono_literals;
using qt::testing::IsolatedState;
using qt::testing::RecordingServer;

// One request read off a raw socket, for what the test server's parser drops (a header with an
// empty value). Answers 201 and closes.
class RawCapture {
 public:
  // The zeroed address leaves the port 0, so the kernel picks a free loopback port; `getsockname`
  // then reads it back, and one thread serves a single exchange.
  RawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOnce(); });
  }
  // `finish` has to run before `close`, so that the serving thread is woken and joined while the
  // descriptor is still valid.
  ~RawCapture() {
    finish();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request's bytes, once the exchange is over.
  const std::string& text() {
    // Joining first means `text_` is never read while the thread may still be appending to it;
    // later calls are harmless because `finish` returns once the thread is joined.
    finish();
    return text_;
  }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept when no client came
    // Shutting down the listening socket makes a pending `accept` return, so this join cannot hang
    // when no client connected.
    thread_.join();
  }

  void serveOnce() {
    // Reads until the header block has ended and the whole body has arrived, then answers once and
    // closes the connection.
    int c = ::accept(fd_, nullptr, nullptr);
    char buf[4096];
    while (true) {
      size_t end = text_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = text_.find("Content-Length: ");
        // The value starts 16 bytes after the match, which is the length of "Content-Length: ";
        // for example, headers ending at offset 100 with a length of 40 mean stopping once 144
        // bytes are held.
        size_t want = cl == std::string::npos ? 0 : std::stoul(text_.substr(cl + 16));
        if (text_.size() >= end + 4 + want) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    // The `sizeof - 1` leaves out the array's terminating NUL.
    const char kAnswer[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_GT(::write(c, kAnswer, sizeof kAnswer - 1), 0);
    ::close(c);
  }

  // The listening socket, which stays open until the destructor.
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Only the serving thread appends to this until it is joined.
  std::string text_;
};

Event sampleEvent() {
  Event e = newEvent("prompt", "dev-0123456789abcdef");
  // Data carries <, >, & and a multi-byte character, so the body tests escaping on the way out.
  e.Data = json::map({{"text", "hello <world> & \xE2\x80\xA8"}, {"n", 2.5}});
  e.Actor = humanDeveloper();
  return e;
}

// Answers /status/<code> with that code and a body; /redirect/<code> redirects to /landing.
void statusHandler(const httplib::Request& req, httplib::Response& res) {
  // The `rfind(..., 0) == 0` checks are prefix tests, and the `substr` offsets 8 and 10 skip
  // "/status/" and "/redirect/".
  std::string path = req.path;
  if (path.rfind("/status/", 0) == 0) {
    res.status = std::stoi(path.substr(8));
    if (res.status < 300) return;  // a 204 must not carry a body
    // Only 500 gets a 10240-byte body, so the error message's cut to 4096 bytes shows up; the
    // padded text for the other codes shows the surrounding whitespace being trimmed.
    std::string body = res.status == 500 ? std::string(10240, 'x') : "  refused: bad event \n";
    res.set_content(body, "text/plain");
  } else if (path.rfind("/redirect/", 0) == 0) {
    res.set_redirect("/landing", std::stoi(path.substr(10)));
  } else {
    // Any other path answers 200, including /landing, where the redirects end.
    res.status = 200;
  }
}

TEST(Ingest, RequestCarriesHeadersAndTheBufferLine) {
  IsolatedState st;
  RecordingServer server;
  st.env().set("QUORLIN_API_URL", server.baseURL());
  HttpClient client = newWatcherIngestClient();
  Event event = sampleEvent();

  // The first post runs before any keypair exists, and the second runs after one has been
  // generated.
  ASSERT_TRUE(ingestEventWithClient(client, "", event).has_value());  // no key file, empty key
  ASSERT_TRUE(generateSessionKeypair().has_value());
  ASSERT_TRUE(ingestEventWithClient(client, "QLE-ABCD-2345", event).has_value());

  // Both posts carry the same marshalled text as JSON, neither carries the version header (only
  // the shared client adds it), and neither carries an Expect header.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/teams/ingest");
    EXPECT_EQ(r.body, *marshalEvent(event));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has("X-Quorlin-CLI-Version"));
    EXPECT_FALSE(r.has("Expect"));
  }
  // Without a keypair no device public key is sent; once a keypair exists, its base64 form goes
  // beside the key.
  EXPECT_FALSE(reqs[0].has("X-Quorlin-Device-Pubkey"));
  EXPECT_EQ(reqs[1].header("X-API-Key"), "QLE-ABCD-2345");
  EXPECT_EQ(reqs[1].header("X-Quorlin-Device-Pubkey"), devicePubKeyB64());
  // An equal client port shows that the second post reused the first post's connection.
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);  // one kept-alive connection
}

TEST(Ingest, EmptyKeyIsStillSent) {
  IsolatedState st;
  HttpClient client = newWatcherIngestClient();
  RawCapture raw;
  st.env().set("QUORLIN_API_URL", raw.baseURL());
  ASSERT_TRUE(ingestEventWithClient(client, "", sampleEvent()).has_value());
  // A header line with an empty value is still written, which is why the raw bytes are searched
  // instead of the recording server's parsed headers.
  EXPECT_NE(raw.text().find("\r\nX-API-Key:\r\n"), std::string::npos) << raw.text();
}

TEST(Ingest, SharedClientAddsTheVersionHeader) {
  IsolatedState st;
  // The shared client lives as long as the process; closing its connection lets the server stop.
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("Connection", "close");
  });
  // A trailing slash on the base joined with a path that lacks a leading slash gives a single
  // slash, "/v1/other".
  st.env().set("QUORLIN_API_URL", server.baseURL() + "/");
  st.env().set("QUORLIN_TEAMS_INGEST_PATH", "v1/other");
  // The shared client waits 15 seconds and the watcher client 5 seconds.
  EXPECT_EQ(sharedIngestClient().timeout(), 15000ms);
  EXPECT_EQ(newWatcherIngestClient().timeout(), 5000ms);
  ASSERT_TRUE(ingestEventWithClient(sharedIngestClient(), "k", sampleEvent()).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/other");
  EXPECT_EQ(reqs[0].header("X-Quorlin-CLI-Version"), QT_VERSION_TEXT);
}

// Unlike the previous test, the default path already starts with a slash, so a base ending in a
// slash gives "//", and it is kept as written.
TEST(Ingest, DoubleSlashIsKept) {
  IsolatedState st;
  RecordingServer server;
  st.env().set("QUORLIN_API_URL", server.baseURL() + "/");
  HttpClient client = newWatcherIngestClient();
  ASSERT_TRUE(ingestEventWithClient(client, "k", sampleEvent()).has_value());
  EXPECT_EQ(server.requests().at(0).path, "//v1/teams/ingest");
}

TEST(Ingest, StatusClassification) {
  IsolatedState st;
  RecordingServer server(statusHandler);
  st.env().set("QUORLIN_API_URL", server.baseURL());
  HttpClient client = newWatcherIngestClient();
  const struct {
    std::string path;
    bool success, rejection;
    std::string message;
  } kCases[] = {
      {"/status/201", true, false, ""},
      {"/status/204", true, false, ""},
      {"/redirect/302", true, false, ""},
      {"/redirect/307", true, false, ""},
      {"/status/400", false, true, "ingest failed: HTTP 400: refused: bad event"},
      {"/status/422", false, true, "ingest failed: HTTP 422: refused: bad event"},
      {"/status/401", false, false, "ingest failed: HTTP 401: refused: bad event"},
      {"/status/404", false, false, "ingest failed: HTTP 404: refused: bad event"},
      {"/status/429", false, false, "ingest failed: HTTP 429: refused: bad event"},
      {"/status/500", false, false, "ingest failed: HTTP 500: " + std::string(4096, 'x')},
  };
  // 2xx answers and followed redirects, which land on /landing with 200, succeed. Only 400 and 422
  // count as rejections, while 401, 404, 429 and 500 are plain failures. The message is "ingest
  // failed: HTTP <code>: " followed by the trimmed body, cut to 4096 bytes.
  for (const auto& c : kCases) {
    st.env().set("QUORLIN_TEAMS_INGEST_PATH", c.path);
    Status got = ingestEventWithClient(client, "k", sampleEvent());
    ASSERT_EQ(got.has_value(), c.success) << c.path << (got ? "" : got.error().message());
    if (c.success) continue;
    EXPECT_EQ(got.error().message(), c.message) << c.path;
    EXPECT_EQ(isIngestRejection(got.error()), c.rejection) << c.path;
    // The rejection mark has to survive being wrapped with extra context.
    EXPECT_EQ(isIngestRejection(wrap("post event", got.error())), c.rejection) << c.path;
  }
}

TEST(Ingest, RedirectsFollowBrowserRulesAndKeepTheKeyHome) {
  IsolatedState st;
  RecordingServer target;
  RecordingServer server([&target](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/p302") res.set_redirect("/landing", 302);
    if (req.path == "/p307") res.set_redirect("/landing", 307);
    // "localhost" names the same machine but another host than 127.0.0.1.
    if (req.path == "/away") {
      res.set_redirect("http://localhost:" + std::to_string(target.port()) + "/landing", 307);
    }
  });
  st.env().set("QUORLIN_API_URL", server.baseURL());
  HttpClient client = newWatcherIngestClient();
  Event event = sampleEvent();
  // Each post reaches this server twice, once at its own path and once at /landing, so the two
  // posts make four requests.
  for (const char* path : {"/p302", "/p307"}) {
    st.env().set("QUORLIN_TEAMS_INGEST_PATH", path);
    ASSERT_TRUE(ingestEventWithClient(client, "QLE-ABCD-2345", event).has_value()) << path;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "GET");  // a 302 after a POST ends in a GET without body
  EXPECT_EQ(reqs[1].body, "");
  // A redirect on the same host keeps the key header.
  EXPECT_EQ(reqs[1].header("X-API-Key"), "QLE-ABCD-2345");
  EXPECT_EQ(reqs[3].method, "POST");  // a 307 repeats the request
  EXPECT_EQ(reqs[3].body, *marshalEvent(event));
  EXPECT_EQ(reqs[3].header("X-API-Key"), "QLE-ABCD-2345");

  st.env().set("QUORLIN_TEAMS_INGEST_PATH", "/away");
  // A 307 to another host repeats the POST body there but drops the key header.
  ASSERT_TRUE(ingestEventWithClient(client, "QLE-ABCD-2345", event).has_value());
  auto away = target.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].body, *marshalEvent(event));
  EXPECT_FALSE(away[0].has("X-API-Key"));
}

TEST(Ingest, RedirectLoopStops) {
  IsolatedState st;
  RecordingServer server(
      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/again", 302); });
  st.env().set("QUORLIN_API_URL", server.baseURL());
  HttpClient client = newWatcherIngestClient();
  // Every answer redirects again, so the first request plus ten followed redirects make 11
  // requests before the error is returned.
  Status got = ingestEventWithClient(client, "k", sampleEvent());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(Ingest, TransportFailures) {
  IsolatedState st;
  RecordingServer slow([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.status = 201;
  });
  // A 150 ms timeout against a 600 ms handler makes the request time out; the result is a
  // network-kind error and not a rejection.
  HttpClient quick(150ms);
  st.env().set("QUORLIN_API_URL", slow.baseURL());
  Status late = ingestEventWithClient(quick, "k", sampleEvent());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message().rfind("ingest request failed: ", 0), 0u);
  EXPECT_TRUE(late.error().is(ErrorKind::kNetwork));
  EXPECT_FALSE(isIngestRejection(late.error()));

  // The test expects nothing to listen on loopback port 1, so the connection fails and the error
  // carries the same "ingest request failed: " prefix.
  st.env().set("QUORLIN_API_URL", "http://127.0.0.1:1");
  Status refused = ingestEventWithClient(quick, "k", sampleEvent());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("ingest request failed: ", 0), 0u);

  st.env().set("QUORLIN_API_URL", "not a url");
  // An unparsable base URL fails while the request is being built, before anything is sent.
  Status bad = ingestEventWithClient(quick, "k", sampleEvent());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("build request: ", 0), 0u);

  Event unencodable = sampleEvent();
  unencodable.Data = json::map({{"x", std::nan("")}});
  // A NaN in Data fails at marshalling, before any request is built.
  Status marshal = ingestEventWithClient(quick, "k", unencodable);
  ASSERT_FALSE(marshal.has_value());
  EXPECT_EQ(marshal.error().message().rfind("marshal event: ", 0), 0u);
}

TEST(Ingest, RejectionNeedsTheTypedError) {
  // A rejection is decided by the error's type from `ingestHTTPError`, not by its text: a plain
  // error with matching text is not one, and neither is a network-kind error.
  EXPECT_TRUE(isIngestRejection(ingestHTTPError(400, "x")));
  EXPECT_FALSE(isIngestRejection(Error("ingest failed: HTTP 400: looks like one")));
  EXPECT_FALSE(isIngestRejection(wrap("ctx", Error(ErrorKind::kNetwork, "HTTP 422"))));
}

TEST(Ingest, ApiHost) {
  IsolatedState st;
  const struct {
    std::string base, want;
  } kCases[] = {
      {"", "ingest.quorlin.invalid"},
      {"https://Ingest.Example.com:8443/base/", "Ingest.Example.com:8443"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"http://user:pw@host.test/x", "host.test"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"not a url", "not a url"},
      {"host.test:8080", "host.test:8080"},
  };
  // An empty base gives a default host. Scheme, user info and path are stripped, while case, port
  // and IPv6 brackets are kept. Text without a scheme comes back as given.
  for (const auto& c : kCases) {
    st.env().set("QUORLIN_API_URL", c.base);
    EXPECT_EQ(apiHost(), c.want) << c.base;
  }
}

}  // namespace
}  // namespace qt::pipeline
