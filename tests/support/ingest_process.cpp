#include "support/ingest_process.h"

#include <httplib.h>

#include <stdexcept>

namespace qt::testing {
namespace {

std::vector<std::string> serveArgs(const TempDir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--db",         dir.file("ingest.db"), "--api-key",
                                   kProcessDeveloperKey, "--viewer-key", kProcessViewerKey};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

IngestProcess::IngestProcess(const std::vector<std::string>& extraArgs)
    : serve_(QT_INGEST_BINARY, serveArgs(dir_, extraArgs)) {
  if (!serve_.listening()) {
    throw std::runtime_error("the ingest service did not start: " + serve_.output());
  }
  url_ = "http://127.0.0.1:" + std::to_string(serve_.port());
}

int IngestProcess::post(const std::string& body, const std::string& deviceKey) const {
  httplib::Client client("127.0.0.1", serve_.port());
  httplib::Headers headers = {{"X-API-Key", kProcessDeveloperKey}};
  if (!deviceKey.empty()) headers.emplace("X-Quorlin-Device-Pubkey", deviceKey);
  auto res = client.Post("/v1/teams/ingest", headers, body, "application/json");
  return res ? res->status : 0;
}

}  // namespace qt::testing
