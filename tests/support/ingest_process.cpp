#include "support/ingest_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qt::testing {
namespace {

constexpr const char* kListening = "quorlin-ingest: listening on http://127.0.0.1:";

pid_t spawn(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

}  // namespace

IngestProcess::IngestProcess(std::vector<std::string> extraArgs) {
  std::vector<std::string> args = {QT_INGEST_BINARY, "serve",        "--port",
                                   "0",              "--db",         dir_.file("ingest.db"),
                                   "--api-key",      kProcessDeveloperKey,
                                   "--viewer-key",   kProcessViewerKey, "--quiet"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::string out = dir_.file("out");
  pid_ = spawn(args, out);
  std::string line;
  for (int i = 0; i < 200 && line.rfind(kListening, 0) != 0; ++i) {
    usleep(25000);
    std::ifstream in(out);
    std::getline(in, line);
  }
  if (line.rfind(kListening, 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the ingest service did not start: " + line);
  }
  std::string rest = line.substr(std::string(kListening).size());
  port_ = std::stoi(rest);
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

IngestProcess::~IngestProcess() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

int IngestProcess::post(const std::string& body, const std::string& deviceKey) const {
  httplib::Client client("127.0.0.1", port_);
  httplib::Headers headers = {{"X-API-Key", kProcessDeveloperKey}};
  if (!deviceKey.empty()) headers.emplace("X-Quorlin-Device-Pubkey", deviceKey);
  auto res = client.Post("/v1/teams/ingest", headers, body, "application/json");
  return res ? res->status : 0;
}

}  // namespace qt::testing
