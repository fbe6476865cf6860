// Runs the real quorlin-ingest binary as a separate process on a free loopback port, with a
// developer key and a viewer key, a fresh database, and stops it on destruction. For tests that
// talk to the service over HTTP exactly as a browser or a team's tool would.
#pragma once

#include <string>
#include <vector>

#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace qt::testing {

inline constexpr const char* kProcessDeveloperKey = "QLE-AAAA-BBBB";
inline constexpr const char* kProcessViewerKey = "viewer-test-key-7f3a";

class IngestProcess {
 public:
  // Starts the service and waits until it listens; throws std::runtime_error when it cannot.
  // extraArgs are appended to the serve command line.
  explicit IngestProcess(const std::vector<std::string>& extraArgs = {});

  const std::string& url() const { return url_; }
  int port() const { return serve_.port(); }
  const std::string& dir() const { return dir_.path(); }
  // Posts one event body with the developer key and, when given, a device key; returns the
  // HTTP status (0: no answer).
  int post(const std::string& body, const std::string& deviceKey = "") const;

 private:
  TempDir dir_;  // declared first: the database outlives the process
  ServeProcess serve_;
  std::string url_;
};

}  // namespace qt::testing
