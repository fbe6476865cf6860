/*
 * Builds the serve command line from a database path in the fresh temporary directory plus the two
 * fixed keys, then starts the binary. A failure to listen becomes an exception carrying the
 * process output. Posts go through postEvent with the developer key.
 */
#include "support/ingest_process.h"

#include <stdexcept>

#include "support/dashboard_client.h"

namespace qt::testing {
namespace {

std::vector<std::string> serveArgs(const TempDir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--db",         dir.file("ingest.db"),
                                   "--api-key",    kProcessDeveloperKey,
                                   "--viewer-key", kProcessViewerKey};
  // Extra arguments come after the defaults, so a test can add flags to the fixed set.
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
  return postEvent(serve_.port(), kProcessDeveloperKey, body, deviceKey);
}

}  // namespace qt::testing
