// Entry point: hands the arguments to the dispatcher and exits with its status.
#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qt::cli::dispatch(args);
}
