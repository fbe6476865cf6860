// Starts or stops the scratch PostgreSQL cluster the store tests share:
//   pg_scratch start STATE_FILE   start one and record it (says why and succeeds when it cannot)
//   pg_scratch stop STATE_FILE    stop the recorded cluster and remove it
#include <cstdio>
#include <string>

#include "support/postgres_cluster.h"

int main(int argc, char** argv) {
  std::string command = argc == 3 ? argv[1] : "";
  if (command == "stop") {
    qt::testing::PgCluster::stopSaved(argv[2]);
    return 0;
  }
  if (command != "start") {
    std::fprintf(stderr, "usage: pg_scratch start|stop STATE_FILE\n");
    return 2;
  }
  qt::testing::PgCluster::stopSaved(argv[2]);  // one left over from an interrupted run
  std::string why;
  auto cluster = qt::testing::PgCluster::start(&why);
  if (!cluster) {
    // The tests that need it skip and say why; nothing to fail here.
    std::printf("pg_scratch: no cluster: %s\n", why.c_str());
    return 0;
  }
  if (!cluster->save(argv[2])) {
    std::fprintf(stderr, "pg_scratch: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("pg_scratch: cluster at %s\n", cluster->uri("postgres").c_str());
  return 0;
}
