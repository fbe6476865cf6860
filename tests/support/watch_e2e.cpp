/*
 * Gives the watcher tests a child process and a sandbox to run it in. BackgroundProcess forks the
 * binary with the inherited environment plus overrides, and standard error goes to a file that err
 * and waitForErr poll. wait reaps the child once and caches its status, and the destructor kills
 * and reaps only a child that was never reaped. WatchSandbox lays out the directories, makes a git
 * repository with one commit, and builds the watcher environment. start ties the two together, and
 * stopWatcher and waitForPoll check a run through waitUntil's 50 ms polling.
 */
#include "support/watch_e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "pipeline/signing.h"
#include "support/run_binary.h"
#include "support/watch_fixture.h"

extern char** environ;

namespace qt::testing {

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     const std::string& errPath)
    : errPath_(errPath) {
  // The child's environment starts as a copy of this process's environment; an entry without '='
  // is skipped.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // A value replaces the inherited one, and nullopt removes the variable altogether.
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv = execArgs(program, args);
  std::vector<char*> envp = execEnv(envStrings);
  pid_ = ::fork();
  if (pid_ == 0) {
    // In the child: standard input and output go to /dev/null, and standard error goes to errPath,
    // truncated.
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  // status_ below 0 means the child was never reaped, so it is killed and reaped here. This stops
  // a test that fails early from leaving the watcher running.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void BackgroundProcess::interrupt() { ::kill(pid_, SIGINT); }

int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  waitUntil(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A child ended by a signal is reported as 128 plus the signal; for example, SIGKILL (9)
        // gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  // This is still -1 when the timeout passes before the child ends.
  return status_;
}

std::string BackgroundProcess::err() const { return readText(errPath_); }

bool BackgroundProcess::waitForErr(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return err().find(needle) != std::string::npos; }, timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so even a zero timeout tests it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

void git(const std::string& repo, const std::vector<std::string>& args) {
  // The identity is given on the command line so that the commit works without any user git
  // configuration.
  std::vector<std::string> argv = {"-C", repo,           "-c", "user.email=dev@example.com",
                                   "-c", "user.name=dev"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs git through /usr/bin/env, so git is found on PATH.
  RunResult r = runBinary("/usr/bin/env", [&] {
    std::vector<std::string> a{"git"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  }());
  if (r.status != 0) throw std::runtime_error("git failed: " + r.err);
}

}  // namespace

WatchSandbox::WatchSandbox() {
  // The root path has its links resolved, and every sandbox path is derived from it.
  root = realDir(tmp);
  home = root + "/home";
  claudeDir = root + "/claude";
  projects = claudeDir + "/projects";
  codexDir = root + "/codex";
  sessions = codexDir + "/sessions";
  stateDir = root + "/state";
  repo = root + "/repo";
  for (const auto& d : {home, projects, sessions, stateDir, repo}) {
    std::filesystem::create_directories(d);
  }
  git(repo, {"init", "-q"});
  // The empty commit gives the repository a HEAD, which a worktree needs.
  git(repo, {"commit", "-q", "--allow-empty", "-m", "init"});
}

std::map<std::string, std::optional<std::string>> WatchSandbox::env(
    const std::string& apiURL) const {
  // The nullopt entries remove these variables from the inherited environment, so the developer's
  // own settings cannot reach the watcher.
  return {{"HOME", home},
          {"CLAUDE_CONFIG_DIR", claudeDir},
          {"CODEX_HOME", codexDir},
          {"QUORLIN_STATE_DIR", stateDir},
          {"QUORLIN_TEAMS_WATCH_DIR", repo},
          {"QUORLIN_TEAMS_TOKEN", "QLE-TEST-KEYS"},
          {"QUORLIN_API_URL", apiURL},
          {"QUORLIN_TEAMS_API_URL", std::nullopt},
          {"QUORLIN_BUFFER_PATH", std::nullopt},
          {"QUORLIN_TEAMS_INGEST_PATH", std::nullopt},
          {"QUORLIN_DEBUG", std::nullopt},
          {"GIT_DIR", std::nullopt},
          {"GIT_WORK_TREE", std::nullopt}};
}

void WatchSandbox::addWorktree(const std::string& path) const {
  git(repo, {"worktree", "add", "-q", path});
}

void WatchSandbox::createSigningKey() const {
  // The state directory points at the sandbox only for the duration of this call and is restored
  // afterwards.
  ScopedEnv env("QUORLIN_STATE_DIR", stateDir);
  if (!pipeline::generateSessionKeypair()) throw std::runtime_error("cannot create the key");
}

std::vector<std::string> WatchSandbox::bufferLines() const {
  std::vector<std::string> lines;
  std::istringstream in(readText(stateDir + "/buffer.jsonl"));
  // A missing buffer reads as empty and gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void stopWatcher(BackgroundProcess& watcher, int signal) {
  if (signal == SIGINT) {
    watcher.interrupt();
    // SIGINT is expected to be a clean exit with status 0.
    EXPECT_EQ(watcher.wait(), 0);
  } else {
    ::kill(watcher.pid(), signal);
    // Any other signal is expected to kill the watcher, which wait reports as 128 plus the signal.
    EXPECT_EQ(watcher.wait(), 128 + signal);
  }
}

void waitForPoll(const WatchSandbox& box, const std::string& state) {
  std::string path = box.statePath(state);
  // The state record must change twice. The first change may come from a poll already running at
  // the call, so only the second proves a whole poll began afterwards. Empty content is ignored,
  // covering a record that is missing or being rewritten.
  std::string before = readText(path);
  ASSERT_TRUE(waitUntil([&] {
    std::string now = readText(path);
    return !now.empty() && now != before;
  })) << "no poll";
  before = readText(path);
  ASSERT_TRUE(waitUntil([&] {
    std::string now = readText(path);
    return !now.empty() && now != before;
  })) << "no second poll";
}

BackgroundProcess WatchSandbox::start(const std::string& command, const std::string& apiURL,
                                      const std::string& errName) const {
  // The command is the only argument, and the standard error file lies under the sandbox root.
  return BackgroundProcess(QT_BINARY, {command}, env(apiURL), root + "/" + errName);
}

}  // namespace qt::testing
