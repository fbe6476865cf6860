// `service` run as a user would, in a scratch home. Where no service manager can be reached
// (the case here: the bus variables are cleared), install must still write its files and then
// fail loudly; with a real systemd user manager the whole cycle runs against it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/cmd_service.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/isolated_state.h"
#include "support/run_binary.h"

namespace qt {
namespace {

using testing::IsolatedState;
using testing::readText;
using testing::runBinary;
using testing::RunOptions;
using testing::writeText;

std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// The scratch home, with no way to reach the session's service manager.
RunOptions offline(const IsolatedState& state) {
  RunOptions o;
  o.cwd = state.home();
  o.env["XDG_RUNTIME_DIR"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  return o;
}

TEST(ServiceE2E, SubcommandRouting) {
  IsolatedState state;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string outStart, errStart;
  } kCases[] = {
      {{"service"}, 0, "Usage: quorlin-teams service <command>\n", ""},
      {{"service", "--help"}, 0, "Usage: quorlin-teams service <command>\n", ""},
      {{"service", "frob"},
       1,
       "",
       "service: unknown command: frob\n\nUsage: quorlin-teams service"},
      {{"service", "install", "--bogus"}, 1, "", "flag provided but not defined: -bogus\n"},
      {{"service", "install", "--repo", "/no/such/dir"},
       1,
       "",
       "service install: not a directory: /no/such/dir\n"},
      {{"service", "install", "extra"}, 1, "", "service install: unexpected argument: extra\n"},
      {{"service", "run"}, 1, "", "service run: --repos-file is required\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runBinary(QT_BINARY, c.args, offline(state));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
  }
  // A refused install leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(state.home() + "/.quorlin-teams/service-repos"));
  EXPECT_FALSE(std::filesystem::exists(state.home() + "/.config"));
}

TEST(ServiceE2E, InstallWritesTheFilesAndReportsAnUnreachableManager) {
  if (platform::isMacOS()) GTEST_SKIP() << "would load an agent into this login session";
  IsolatedState state;
  std::filesystem::create_directories(state.home() + "/src/shop");
  std::filesystem::create_directories(state.root() + "/work");
  const std::string home = canonical(state.home());
  const struct {
    std::vector<std::string> flags;
    std::string listed;
  } kCases[] = {
      {{}, "root " + home + "\n"},
      {{"--repo", "src/shop", "--root", state.root() + "/work/", "--repo",
        home + "/src/../src/shop"},
       "repo " + home + "/src/shop\nrepo " + home + "/src/shop\nroot " + canonical(state.root()) +
           "/work\n"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"service", "install"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runBinary(QT_BINARY, args, offline(state));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("service install: the files are written, but the service manager did "
                          "not start it: systemctl --user daemon-reload: ",
                          0),
              0u)
        << r.err;
    std::string list = readText(state.home() + "/.quorlin-teams/service-repos");
    EXPECT_EQ(list.substr(list.find("\nr") + 1), c.listed);
    std::string unit = readText(state.home() + "/.config/systemd/user/quorlin-teams.service");
    EXPECT_NE(unit.find("\nExecStart=\"" + canonical(QT_BINARY) +
                        "\" \"service\" \"run\" "
                        "\"--repos-file\" \"" +
                        state.home() + "/.quorlin-teams/service-repos\"\n"),
              std::string::npos)
        << unit;
  }
}

TEST(ServiceE2E, StatusShowsTheListAndTheRunningCapture) {
  IsolatedState state;
  const std::string global = state.home() + "/.quorlin-teams";
  writeText(global + "/service-repos", "# list\nrepo /a\n\nroot /b\n");
  auto r = runBinary(QT_BINARY, {"service", "status"}, offline(state));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  ▍quorlin-teams · service\n"), std::string::npos);
  EXPECT_NE(r.out.find("  Run quorlin-teams service install to capture from login on.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("│  log      " + global + "/logs/capture.log"), std::string::npos) << r.out;

  // A capture record whose process is alive (this test's) is shown with its repositories.
  writeText(global + "/capture.json",
            "{\"pid\":" + std::to_string(platform::currentPid()) +
                ",\"startedAt\":\"2026-01-04T10:00:00Z\",\"repos\":[\"/a\",\"/c\"]}");
  writeText(state.home() + "/.config/systemd/user/quorlin-teams.service", "x");
  writeText(state.home() + "/Library/LaunchAgents/example.quorlin.teams.plist", "x");
  r = runBinary(QT_BINARY, {"service", "status"}, offline(state));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" capturing 2 repositories since 2026-01-04T10:00:00Z\n    /a\n    /c\n"),
            std::string::npos)
      << r.out;

  // A record left by a process that is gone counts as no capture; the list is shown instead.
  writeText(global + "/capture.json", "{\"pid\":999999999,\"startedAt\":\"x\",\"repos\":[\"/a\"]}");
  r = runBinary(QT_BINARY, {"service", "status"}, offline(state));
  EXPECT_NE(r.out.find(" no running capture has reported its repositories yet\n"
                       "  listed for capture:\n    repo /a\n    root /b\n"),
            std::string::npos)
      << r.out;
}

TEST(ServiceE2E, UninstallRemovesTheFilesEvenWithoutAManager) {
  if (platform::isMacOS()) GTEST_SKIP() << "would unload an agent from this login session";
  IsolatedState state;
  const std::string unit = state.home() + "/.config/systemd/user/quorlin-teams.service";
  const std::string list = state.home() + "/.quorlin-teams/service-repos";
  auto r = runBinary(QT_BINARY, {"service", "uninstall"}, offline(state));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("not installed; nothing to remove"), std::string::npos) << r.out;

  writeText(unit, "[Unit]\n");
  writeText(list, "root /\n");
  writeText(state.home() + "/.quorlin-teams/logs/capture.log", "kept\n");
  r = runBinary(QT_BINARY, {"service", "uninstall"}, offline(state));
  // Stopping could not be confirmed, so it is not reported as success.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind("service uninstall: systemctl --user disable --now quorlin-teams.service: ", 0),
      0u)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(list));
  EXPECT_TRUE(std::filesystem::exists(state.home() + "/.quorlin-teams/logs/capture.log"));
}

// The program the service starts: watch's output and exit status end up in the log.
TEST(ServiceE2E, RunLogsTheCaptureAndPassesOnItsStatus) {
  IsolatedState state;
  const std::string list = state.root() + "/cfg/service-repos";
  writeText(list, "repo " + state.root() + "\n");
  auto r = runBinary(QT_BINARY, {"service", "run", "--repos-file", list}, offline(state));
  // No developer key in the scratch home: watch refuses to start.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string log = readText(state.root() + "/cfg/logs/capture.log");
  EXPECT_EQ(log.rfind("quorlin-teams: service starting capture at ", 0), 0u) << log;
  EXPECT_NE(log.find(" watch --repos-file " + list + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nwatch error: "), std::string::npos) << log;
  EXPECT_NE(log.find("\nquorlin-teams: capture ended with status 1 at "), std::string::npos) << log;
}

bool userManagerRuns() {
  auto r = platform::runCommand({"systemctl", "--user", "is-system-running"});
  if (!r) return false;
  std::string s = r->out.substr(0, r->out.find('\n'));
  return s == "running" || s == "degraded" || s == "starting";
}

bool waitFor(const std::function<bool()>& cond, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The real cycle against this user's systemd manager, under a unit name of its own and with
// the capture's home pointed at a scratch directory, so nothing of a real install is touched.
TEST(ServiceSystemd, InstallRunsRestartsAndUninstalls) {
  if (platform::isMacOS()) GTEST_SKIP() << "systemd only";
  if (!userManagerRuns()) {
    GTEST_SKIP() << "no systemd user manager on this machine (systemctl --user is-system-running)";
  }
  IsolatedState scratch;
  auto setup = cli::defaultServiceSetup();
  ASSERT_TRUE(setup.has_value());
  setup->binary = canonical(QT_BINARY);
  setup->globalDir = scratch.root() + "/global";
  setup->unitName = "quorlin-teams-test-" + std::to_string(platform::currentPid()) + ".service";
  setup->environment = {{"HOME", scratch.home()}, {"QUORLIN_STATE_DIR", scratch.stateDir()}};
  ASSERT_TRUE(cli::installService(*setup, {scratch.root()}, {}).has_value());
  EXPECT_TRUE(cli::serviceStatus(*setup).manager.loaded);
  // Without a developer key the capture fails at start; the manager starts it again.
  bool restarted = waitFor(
      [&] {
        std::string log = readText(setup->logPath());
        size_t first = log.find("service starting capture");
        return first != std::string::npos &&
               log.find("service starting capture", first + 1) != std::string::npos;
      },
      40);
  std::string log = readText(setup->logPath());
  auto enabled = platform::runCommand({"systemctl", "--user", "is-enabled", setup->unitName});
  EXPECT_TRUE(cli::uninstallService(*setup).has_value());
  EXPECT_TRUE(restarted) << log;
  EXPECT_NE(log.find("watch error: "), std::string::npos) << log;
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(enabled->out, "enabled\n");
  EXPECT_FALSE(std::filesystem::exists(setup->serviceFile()));
  EXPECT_FALSE(cli::serviceStatus(*setup).manager.loaded);
}

}  // namespace
}  // namespace qt
