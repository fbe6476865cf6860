/*
 * Tests the ingest server's command layer: parseServeArgs fills ServeOptions and an ApiKeys set
 * from flags and a keys file, IngestServer::create rejects incomplete configuration, buildReport
 * with its text and JSON renderers summarises stored events, and the built binary runs as a child
 * process for one request. Each test builds its own options, keys, directory or server, so no
 * state passes between tests. Error checks compare only a message prefix, so the code may append
 * detail after it.
 */
#include "server/commands.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/report.h"
#include "support/ingest_server.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

TEST(ApiKeys, ReadsAFileAndFlagsAndMatchesWholeKeysOnly) {
  testing::TempDir dir;
  std::string file = dir.file("keys");
  // The file mixes a comment line, a blank line and a key padded with spaces and a CRLF ending.
  // The count of 3 means the comment and the blank are skipped and the padded key is trimmed,
  // while the flag supplies the third key.
  std::ofstream(file) << "# team keys\nQLE-AAAA-BBBB\n\n  QLE-CCCC-DDDD \r\n";
  ServeOptions options;
  ApiKeys keys;
  // Both flag spellings are accepted: a double dash with a separate value, and a single dash with
  // "=value".
  ASSERT_TRUE(parseServeArgs({"--keys-file", file, "-api-key=QLE-EEEE-FFFF"}, options, keys));
  EXPECT_EQ(keys.size(), 3u);
  // Each miss probes exact matching: one character short, one extra, lowercase, empty, and the
  // skipped comment text. So contains is neither a prefix test nor case-insensitive.
  const struct {
    const char* key;
    bool want;
  } kCases[] = {{"QLE-AAAA-BBBB", true},
                {"QLE-CCCC-DDDD", true},
                {"QLE-EEEE-FFFF", true},
                {"QLE-AAAA-BBB", false},
                {"QLE-AAAA-BBBBB", false},
                {"qle-aaaa-bbbb", false},
                {"", false},
                {"# team keys", false}};
  for (const auto& c : kCases) EXPECT_EQ(keys.contains(c.key), c.want) << c.key;
}

TEST(ServeArgs, ReadsOptionsAndRefusesBadOnes) {
  ServeOptions options;
  ApiKeys keys;
  ASSERT_TRUE(parseServeArgs({"--addr",
                              "0.0.0.0",
                              "-port=0",
                              "--db",
                              "x/e.db",
                              "--api-key",
                              "K",
                              "--cert",
                              "c.pem",
                              "--key",
                              "k.pem",
                              "--max-body",
                              "100",
                              "--quiet",
                              "--max-connections",
                              "50",
                              "--max-client-connections",
                              "5",
                              "--request-timeout",
                              "3",
                              "--idle-timeout",
                              "9"},
                             options, keys));
  EXPECT_EQ(options.Addr, "0.0.0.0");
  EXPECT_EQ(options.Port, 0);
  EXPECT_EQ(options.DBPath, "x/e.db");
  EXPECT_EQ(options.CertPath, "c.pem");
  EXPECT_EQ(options.KeyPath, "k.pem");
  EXPECT_EQ(options.MaxBodyBytes, 100u);
  EXPECT_TRUE(options.Quiet);
  EXPECT_EQ(options.Limits.MaxConnections, 50u);
  EXPECT_EQ(options.Limits.MaxConnectionsPerClient, 5u);
  // Timeouts are given in seconds and stored in milliseconds, so "3" becomes 3000 and "9" becomes
  // 9000.
  EXPECT_EQ(options.Limits.RequestTimeoutMs, 3000);
  EXPECT_EQ(options.Limits.IdleTimeoutMs, 9000);

  // Each case pairs arguments with the expected start of the error. Messages name flags with a
  // single dash, whichever form was passed.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {{}, "no API keys: pass --api-key KEY or --keys-file FILE"},
      {{"--api-key", " "}, "empty API key"},
      {{"--api-key", "K", "--port", "65536"}, "invalid value \"65536\" for flag -port"},
      {{"--api-key", "K", "--port", "8x"}, "invalid value \"8x\" for flag -port"},
      {{"--api-key", "K", "--max-body", "0"}, "invalid value \"0\" for flag -max-body"},
      {{"--api-key", "K", "--request-timeout", "0"},
       "invalid value \"0\" for flag -request-timeout"},
      {{"--api-key", "K", "--max-client-connections", "-1"},
       "invalid value \"-1\" for flag -max-client-connections"},
      {{"--api-key"}, "flag needs an argument: -api-key"},
      {{"--api-key", "K", "--nope"}, "flag provided but not defined: -nope"},
      {{"--quiet=yes"}, "flag -quiet takes no value"},
      {{"--keys-file", "/nonexistent/keys"}, "read keys file: "},
  };
  // Fresh options and keys per case keep a partial parse from an earlier case out of the next one.
  for (const auto& c : kCases) {
    ServeOptions o;
    ApiKeys k;
    auto st = parseServeArgs(c.args, o, k);
    ASSERT_FALSE(st) << c.want;
    // Only the prefix is compared, because the keys-file failure continues with detail after "read
    // keys file: ".
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST(ServeArgs, RepeatsListsAndAnswersHelpWithTheUsage) {
  ServeOptions o;
  ApiKeys k;
  // Repeating --api-key adds to the set rather than replacing it, giving 2. The viewer key goes
  // into options.ViewerKeys and is not counted in k.
  ASSERT_TRUE(parseServeArgs({"--api-key", "K1", "-api-key=K2", "--viewer-key", "V"}, o, k));
  EXPECT_EQ(k.size(), 2u);
  EXPECT_FALSE(o.ViewerKeys.empty());
  // Both help spellings come back as a failed status whose message is the usage text, not as a
  // success.
  for (const char* help : {"-h", "--help"}) {
    auto st = parseServeArgs({help}, o, k);
    ASSERT_FALSE(st);
    const std::string head = "usage: quorlin-ingest serve [flags]\n  --addr value\n";
    EXPECT_EQ(st.error().message().substr(0, head.size()), head);
    EXPECT_NE(st.error().message().find("  --quiet\n        no line per request"),
              std::string::npos);
  }
}

TEST(IngestServer, RefusesToStartWithoutKeysOrWithHalfATLSPair) {
  ServeOptions o;
  o.DBPath = ":memory:";
  // The checks fire in order: missing keys first, then a certificate without a key, then loading
  // the pair.
  EXPECT_EQ(IngestServer::create(o, ApiKeys()).error().message(), "no API keys configured");
  ApiKeys keys;
  ASSERT_TRUE(keys.add("K"));
  o.CertPath = "cert.pem";
  EXPECT_EQ(IngestServer::create(o, keys).error().message(),
            "--cert and --key must be given together");
  // With both paths set, the error comes from trying to load files that do not exist.
  o.KeyPath = "key.pem";
  EXPECT_EQ(IngestServer::create(o, keys).error().message(),
            "cannot load TLS certificate cert.pem with key key.pem");
}

TEST(IngestReport, CountsKindsSourcesChainAndDevices) {
  testing::TestIngestServer server;
  const char* rows[][4] = {{"a", "prompt", "codex", "K1"},
                           {"b", "prompt", "claude-code", "K1"},
                           {"c", "command", "claude-code", ""}};
  for (auto& r : rows) {
    // The second field comes from the fourth column. Row c leaves it empty and is left out of the
    // devices section, so K1 shows only events a and b.
    StoredEvent e{r[0],       r[3],
                  "dev-1",    r[1],
                  r[2],       "2025-01-01T00:00:00Z",
                  "",         "",
                  "unsigned", "2025-01-01T00:00:01.000Z",
                  "{}"};
    ASSERT_TRUE(server.store().insert(e));
  }
  auto report = buildReport(server.store(), "demo.db");
  ASSERT_TRUE(report);
  // Kinds and sources are listed in alphabetical order in padded columns. First and last received
  // times match because every row shares one received timestamp.
  EXPECT_EQ(renderReportText(*report),
            "quorlin-ingest report: demo.db\n\n"
            "  events  3\n\n"
            "  by kind\n    command       1\n    prompt        2\n\n"
            "  by source\n    claude-code       2\n    codex             1\n\n"
            "  by chain status\n    unsigned       3\n\n"
            "  devices\n    K1  2 events, 1 sessions, 2025-01-01T00:00:01.000Z .. "
            "2025-01-01T00:00:01.000Z\n");
  // The JSON keeps the same ordering and counts, indents by two spaces and ends with a newline.
  EXPECT_EQ(renderReportJSON(*report).value(),
            "{\n  \"database\": \"demo.db\",\n  \"events\": 3,\n"
            "  \"kinds\": {\n    \"command\": 1,\n    \"prompt\": 2\n  },\n"
            "  \"sources\": {\n    \"claude-code\": 2,\n    \"codex\": 1\n  },\n"
            "  \"chain\": {\n    \"unsigned\": 3\n  },\n"
            "  \"devices\": [\n    {\n      \"key\": \"K1\",\n      \"events\": 2,\n"
            "      \"sessions\": 1,\n      \"firstReceived\": \"2025-01-01T00:00:01.000Z\",\n"
            "      \"lastReceived\": \"2025-01-01T00:00:01.000Z\"\n    }\n  ]\n}\n");
}

// The binary prints where it listens, logs one line per request without the key or terminal
// controls, and stops cleanly on SIGTERM.
TEST(IngestBinary, ServesOnAFreePortUntilTerminated) {
  testing::TempDir dir;
  std::string db = dir.file("sub/e.db");
  // quiet is false so the per-request line is captured. The database sits under a "sub" directory
  // that does not exist yet.
  testing::ServeProcess serve(QT_INGEST_BINARY, {"--db", db, "--api-key", "QLE-AAAA-BBBB"},
                              /*quiet=*/false);
  ASSERT_TRUE(serve.listening()) << serve.output();
  httplib::Client client("127.0.0.1", serve.port());
  // The kind holds an escaped ESC character; the expected log prints it as "?", and the API key
  // never appears in the output.
  auto res = client.Post(std::string(kIngestPath), {{"X-API-Key", "QLE-AAAA-BBBB"}},
                         R"({"id":"e1","sessionId":"s","ts":"2025-01-01T00:00:00Z",)"
                         R"("kind":"a\u001b[2Jb","source":"codex","v":1})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  // stop must yield exit status 0 before the full output is compared.
  EXPECT_EQ(serve.stop(), 0);
  EXPECT_EQ(serve.output(), "quorlin-ingest: listening on http://127.0.0.1:" +
                                std::to_string(serve.port()) + " (database " + db + ")" +
                                "\nquorlin-ingest: 201 unsigned a?[2Jb codex e1\n"
                                "quorlin-ingest: stopped\n");
  // The database file exists after shutdown, so its missing parent directory was created.
  EXPECT_TRUE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace qt::server
