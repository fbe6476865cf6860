// A real `quorlin-ingest serve` process on a free loopback port, for tests that run several
// service instances at once; terminated (SIGTERM, then waited for) when it goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qt::testing {

class ServeProcess {
 public:
  // Starts the binary with "serve --port 0 --quiet" (without --quiet when quiet is false) and
  // the extra arguments, its standard output and error into one file; waits until it prints
  // where it listens (up to 20 s).
  ServeProcess(const std::string& binary, const std::vector<std::string>& args, bool quiet = true);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Standard output and error so far, for failure messages.
  std::string output() const;
  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qt::testing
