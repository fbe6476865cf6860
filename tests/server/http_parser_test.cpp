/*
 * Tests parseRequestHead, which takes the text of a request head and returns either a RequestHead,
 * holding the request line, headers and framing flags, or a HeadError carrying the HTTP status to
 * answer with. One test reads a well-formed HTTP/1.1 head and an HTTP/1.0 one. The other feeds
 * ambiguous or malformed heads and checks the status each one gets.
 */
#include "server/http_parser.h"

#include <gtest/gtest.h>

namespace qt::server {
namespace {

// A valid request line with its one Host header; each case appends lines to it.
constexpr const char* kLine = "POST /v1/teams/ingest HTTP/1.1\r\nHost: h\r\n";

TEST(RequestHead, ReadsMethodPathQueryHeadersAndFraming) {
  // The head repeats Content-Length with the same value in different case, pads the key's value
  // with blanks and spells Close with a capital.
  auto parsed = parseRequestHead(
      "GET /api/events?since=1&x=%20 HTTP/1.1\r\nHost: h\r\nX-API-Key:  QLE-A  \r\n"
      "Content-Length: 12\r\ncontent-length: 12\r\nConnection: Close\r\n"
      "Expect: 100-continue\r\n");
  ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
  const auto& h = std::get<RequestHead>(parsed);
  EXPECT_EQ(h.Request.Method, "GET");
  EXPECT_EQ(h.Request.Path, "/api/events");
  EXPECT_EQ(h.Request.Query, "since=1&x=%20");
  // Lookup ignores the header name's case and trims the value.
  EXPECT_EQ(h.Request.header("x-api-key"), "QLE-A");
  EXPECT_EQ(h.ContentLength, 12u);
  // Connection: Close turns keep-alive off even on HTTP/1.1.
  EXPECT_FALSE(h.KeepAlive);
  EXPECT_TRUE(h.ExpectContinue);

  // HTTP/1.0 needs no Host, defaults to no keep-alive, and treats a missing length as an empty
  // body.
  auto old = parseRequestHead("GET / HTTP/1.0\r\n");
  ASSERT_TRUE(std::holds_alternative<RequestHead>(old));
  EXPECT_FALSE(std::get<RequestHead>(old).KeepAlive);
  EXPECT_EQ(std::get<RequestHead>(old).ContentLength, 0u);
}

TEST(RequestHead, RefusesAmbiguousOrMalformedHeads) {
  const std::string line = kLine;
  // Most faults give 400. A chunked body with no length gives 411, a version other than 1.x gives
  // 505, an unknown Expect gives 417, and too many header lines give 431.
  const struct {
    const char* name;
    std::string head;
    int want;
  } kCases[] = {
      {"two different lengths", line + "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"a list of lengths", line + "Content-Length: 5, 5\r\n", 400},
      {"a signed length", line + "Content-Length: +5\r\n", 400},
      {"an empty length", line + "Content-Length: \r\n", 400},
      {"a length beyond 64 bits", line + "Content-Length: 99999999999999999999999\r\n", 400},
      {"coding and length", line + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"blank before the colon", line + "Transfer-Encoding : chunked\r\n", 400},
      {"tab before the colon", line + "Content-Length\t: 5\r\n", 400},
      {"chunked alone", line + "Transfer-Encoding: chunked\r\n", 411},
      {"folded line", line + "X-A: 1\r\n  2\r\n", 400},
      {"no colon", line + "X-A 1\r\n", 400},
      {"empty name", line + ": 1\r\n", 400},
      {"control in a value", line + "X-A: 1\x01\r\n", 400},
      {"bare line feed", "POST / HTTP/1.1\nHost: h\r\n", 400},
      {"bare carriage return", line + "X-A: 1\r2\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n", 400},
      {"two Hosts", line + "Host: h2\r\n", 400},
      {"absolute target", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", 400},
      {"extra blank in the line", "GET  / HTTP/1.1\r\nHost: h\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: h\r\n", 505},
      {"unknown expectation", line + "Expect: later\r\n", 417},
      {"too many lines",
       line +
           [] {
             std::string many;
             // 101 extra lines, plus the Host line in kLine, exceed the allowed count.
             for (int i = 0; i < 101; ++i) many += "X-N: 1\r\n";
             return many;
           }(),
       431},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseRequestHead(c.head);
    // The ASSERT ends the test at the first head that parses, so later cases are not reached.
    ASSERT_TRUE(std::holds_alternative<HeadError>(parsed));
    EXPECT_EQ(std::get<HeadError>(parsed).Status, c.want);
  }
}

}  // namespace
}  // namespace qt::server
