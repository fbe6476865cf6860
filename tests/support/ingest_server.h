// Runs the local ingest service inside the test process: loopback, a free port, a fresh
// database in a temporary directory. For tests that need a real service to post events to and
// want to check afterwards what it stored.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/event_store.h"
#include "server/ingest_server.h"
#include "support/temp_dir.h"

namespace qt::testing {

// A developer key of the accepted form, configured by default.
inline constexpr const char* kTestDeveloperKey = "QLE-TEST-KEYS";

struct TestIngestOptions {
  std::vector<std::string> Keys = {kTestDeveloperKey};
  size_t MaxBodyBytes = server::kDefaultMaxBodyBytes;
  std::string CertPath;  // HTTPS when both are set
  std::string KeyPath;
  server::TransportLimits Limits;  // its MaxBodyBytes is replaced by the one above
};

class TestIngestServer {
 public:
  // Starts serving before it returns; throws std::runtime_error when it cannot.
  explicit TestIngestServer(TestIngestOptions options = {});
  ~TestIngestServer();
  TestIngestServer(const TestIngestServer&) = delete;
  TestIngestServer& operator=(const TestIngestServer&) = delete;

  // "http://127.0.0.1:PORT" (https with a certificate); the tool's --api-url.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& dbPath() const { return dbPath_; }
  // Every stored event in arrival order.
  std::vector<server::StoredEvent> events();
  server::EventStore& store() { return server_->store(); }
  server::TransportStats stats() const { return server_->stats(); }

 private:
  TempDir dir_;
  std::string dbPath_;
  std::string url_;
  int port_ = 0;
  std::unique_ptr<server::IngestServer> server_;
  std::thread thread_;
};

}  // namespace qt::testing
