// Entry point of the local ingest service.
#include <string>
#include <vector>

#include "server/commands.h"

int main(int argc, char** argv) {
  return qt::server::ingestMain(std::vector<std::string>(argv + 1, argv + argc));
}
