// The commands of quorlin-ingest: `serve` runs the service until interrupted, `report` sums up
// a database. Each returns the process exit status.
#pragma once

#include <string>
#include <vector>

#include "server/api_keys.h"
#include "server/ingest_server.h"
#include "util/result.h"

namespace qt::server {

// Reads the serve flags into options and keys (keys file first, then each --api-key).
Status parseServeArgs(const std::vector<std::string>& args, ServeOptions& options, ApiKeys& keys);

int runServe(const std::vector<std::string>& args);
int runReport(const std::vector<std::string>& args);
// Dispatches on the first argument.
int ingestMain(const std::vector<std::string>& args);

}  // namespace qt::server
