/*
 * Configures an in-process ingest server with a database in the temporary directory, registers the
 * developer keys, binds, and runs the serve loop on a background thread until destruction stops
 * and joins it. orThrow turns each failed Result into a std::runtime_error that names the step.
 */
#include "support/ingest_server.h"

#include <csignal>
#include <stdexcept>

namespace qt::testing {
namespace {

template <typename T>
T orThrow(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

}  // namespace

TestIngestServer::TestIngestServer(TestIngestOptions options) : dbPath_(dir_.file("ingest.db")) {
  server::ServeOptions serve;
  // Port 0 leaves the choice of a free port to bind(), whose result becomes port_.
  serve.Port = 0;
  serve.DBPath = dbPath_;
  serve.MaxBodyBytes = options.MaxBodyBytes;
  serve.CertPath = options.CertPath;
  serve.KeyPath = options.KeyPath;
  serve.Limits = options.Limits;
  serve.Quiet = true;
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  server::ApiKeys keys;
  for (const auto& k : options.Keys) {
    if (auto st = keys.add(k); !st) throw std::runtime_error("api key: " + st.error().message());
  }
  server_ = orThrow(server::IngestServer::create(serve, std::move(keys)), "create ingest server");
  port_ = orThrow(server_->bind(), "bind ingest server");
  url_ = server_->url();
  thread_ = std::thread([this] { (void)server_->run(); });
}

// Stop comes first so the join has an end to wait for, and the server is destroyed only after the
// thread that uses it has ended.
TestIngestServer::~TestIngestServer() {
  server_->stop();
  thread_.join();
  server_.reset();
}

std::vector<server::StoredEvent> TestIngestServer::events() {
  return orThrow(server_->store().events(), "read stored events");
}

}  // namespace qt::testing
