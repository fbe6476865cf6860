// A scratch PostgreSQL cluster for tests and benchmarks: initdb and pg_ctl from the installed
// server (found at run time), a temporary data directory, a free loopback port, run as an
// unprivileged user when the caller is root; stopped and removed afterwards. Tests that need
// it skip when the server binaries are absent.
#pragma once

#include <memory>
#include <string>

namespace qt::testing {

class PgCluster {
 public:
  // Starts a cluster, or returns null with the reason in *why.
  static std::unique_ptr<PgCluster> start(std::string* why, bool durable = false);
  // Adopts a cluster another process started (see save()); null when none answers.
  static std::unique_ptr<PgCluster> adopt(const std::string& stateFile);
  // Stops the cluster recorded in the state file and removes it.
  static void stopSaved(const std::string& stateFile);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Records the cluster in a file and leaves it running when this object goes away.
  bool save(const std::string& stateFile);
  // Creates a new empty database and returns its connection URI.
  std::string createDatabase();
  std::string uri(const std::string& database) const;

 private:
  PgCluster() = default;
  void stop();

  std::string bin_, dir_;
  int port_ = 0;
  bool owned_ = true;
};

// The directory holding initdb and pg_ctl, or "" when PostgreSQL is not installed.
std::string findPostgresBin();

// The cluster shared by the tests of one process: the one a test fixture started (its state
// file named by QT_PG_STATE), else one started on first use and stopped at exit. Null, with
// the reason in *why, when no cluster can run here.
PgCluster* sharedPgCluster(std::string* why);

}  // namespace qt::testing
