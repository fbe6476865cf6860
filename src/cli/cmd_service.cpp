/*
 * Installs, removes, reports on and runs the background capture as a per-user service. Install
 * writes the repository list with absolute paths, then the service file (a launchd plist or a
 * systemd unit), and only then asks the manager to load and start it. `service run` runs this same
 * executable as `watch --repos-file`, with its output in a rotating log beside the list. Status
 * combines three sources: whether the service file exists, what the manager reports, and the
 * capture record in globalDir, whose pid is checked with kill -0. Every path comes from one
 * ServiceSetup.
 */
#include "cli/cmd_service.h"

#include <string_view>

#include "cli/flags.h"
#include "cli/output.h"
#include "cli/tui.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/log_writer.h"
#include "platform/process.h"
#include "state/state_dir.h"

namespace qt::cli {

namespace {

// These two values are passed to RotatingLog::open as the size limit (5 × 1024 × 1024 = 5,242,880
// bytes) and the keep count.
constexpr int64_t kLogMaxBytes = 5 * 1024 * 1024;
constexpr int kLogKeep = 5;

constexpr std::string_view kServiceUsage =
    "Usage: quorlin-teams service <command>\n"
    "\n"
    "Commands:\n"
    "  install [--repo PATH]... [--root DIR]...\n"
    "               Capture these repositories (default: every repository under your home)\n"
    "               from login on, restarted after a crash\n"
    "  uninstall    Stop the background capture and remove it\n"
    "  status       Show whether it runs, since when, and what it captures\n";

std::string trimmed(std::string_view s) { return std::string(platform::trimSpace(s)); }

// Runs a service-manager command; a failure carries the command and what it printed.
Status manage(const std::vector<std::string>& argv) {
  std::string shown;
  // Joins argv with single spaces for messages; for example {"systemctl","--user","restart","u"}
  // becomes "systemctl --user restart u".
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  auto r = platform::runCommandWithErrors(argv);
  // A command that cannot be run at all wraps the launch error. A nonzero exit reports the
  // command's trimmed output, or "exit status N" when it printed nothing.
  if (!r) return wrap(shown, r.error());
  if (r->exitStatus == 0) return ok();
  std::string why = trimmed(r->out);
  if (why.empty()) why = "exit status " + std::to_string(r->exitStatus);
  return Error(ErrorKind::kGeneric, shown + ": " + why);
}

std::vector<std::string> systemctl(std::initializer_list<std::string> args) {
  // Every systemctl call goes to the user's manager through --user.
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args);
  return argv;
}

// With uid 501 and label L, the domain is "gui/501" and the target "gui/501/L".
std::string launchdDomain(const ServiceSetup& s) { return "gui/" + std::to_string(s.uid); }
std::string launchdTarget(const ServiceSetup& s) { return launchdDomain(s) + "/" + s.label; }

// Absolute, cleaned, and an existing directory.
Result<std::string> existingDir(const std::string& path) {
  // Absolute paths, and the empty path, are cleaned; relative ones are joined to the current
  // directory, so "repo" from /home/a becomes "/home/a/repo".
  std::string abs = path.empty() || path[0] == '/'
                        ? platform::cleanPath(path)
                        : platform::joinPath(platform::currentDir(), path);
  if (!platform::isDirectory(abs)) {
    // The error quotes the path as the user gave it, not the resolved one.
    return Error(ErrorKind::kInvalidArgument, "not a directory: " + path);
  }
  return abs;
}

// Stops at the first path that is not a directory, so one bad flag value fails the whole install
// before anything is written.
Result<std::vector<std::string>> existingDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    QT_TRY_ASSIGN(std::string abs, existingDir(p));
    out.push_back(std::move(abs));
  }
  return out;
}

Status writeReposFile(const ServiceSetup& setup, const std::vector<std::string>& repos,
                      std::vector<std::string> roots) {
  QT_TRY_ASSIGN(auto absRepos, existingDirs(repos));
  QT_TRY_ASSIGN(auto absRoots, existingDirs(roots));
  // Home becomes the single root only when both lists are empty; giving --repo alone adds no root.
  if (absRepos.empty() && absRoots.empty()) {
    std::string home = platform::homeDir();
    if (home.empty()) return Error(ErrorKind::kInvalidArgument, "no home directory: pass --root");
    absRoots.push_back(home);
  }
  // The text is built before any directory is made, so a reposFileText error leaves the disk
  // untouched.
  QT_TRY_ASSIGN(std::string text, reposFileText(absRepos, absRoots));
  QT_TRY(platform::makeDirs(setup.globalDir, 0700));
  QT_TRY(platform::makeDirs(platform::dirName(setup.logPath()), 0700));
  return platform::writeFileAtomic(setup.reposFile(), text, 0644);
}

Status loadSystemd(const ServiceSetup& setup) {
  // daemon-reload makes systemd read the newly written unit before enable and restart refer to it.
  QT_TRY(manage(systemctl({"daemon-reload"})));
  QT_TRY(manage(systemctl({"enable", setup.unitName})));
  // A restart, not a start: a new install must replace a capture running the old unit.
  return manage(systemctl({"restart", setup.unitName}));
}

Status loadLaunchd(const ServiceSetup& setup) {
  // Unload an earlier copy first (failing when there is none), so the new file takes effect.
  (void)platform::runCommandWithErrors({"launchctl", "bootout", launchdTarget(setup)});
  return manage({"launchctl", "bootstrap", launchdDomain(setup), setup.serviceFile()});
}

Status writeServiceFile(const ServiceSetup& setup) {
  ServiceProgram program = setup.program();
  // Either generator's error stops the install before the directory is made.
  auto text = setup.macOS ? launchAgentPlist(program) : systemdUserUnit(program);
  if (!text) return text.error();
  QT_TRY(platform::makeDirs(platform::dirName(setup.serviceFile()), 0755));
  return platform::writeFileAtomic(setup.serviceFile(), *text, 0644);
}

Status stopService(const ServiceSetup& setup) {
  // On systemd, `disable --now` both stops the unit and removes it from login start.
  if (!setup.macOS) return manage(systemctl({"disable", "--now", setup.unitName}));
  auto printed = platform::runCommand({"launchctl", "print", launchdTarget(setup)});
  // When print runs and exits nonzero, the agent is taken as not loaded. If print cannot run at
  // all, bootout is tried anyway.
  if (printed && printed->exitStatus != 0) return ok();  // not loaded: nothing to stop
  return manage({"launchctl", "bootout", launchdTarget(setup)});
}

// When the manager cannot be asked, this fills error and returns an empty ManagerState. For
// launchd, a nonzero exit is handed to parseLaunchctlPrint, whereas for systemd it becomes the
// error text.
ManagerState askManager(const ServiceSetup& setup, std::string& error) {
  std::vector<std::string> argv =
      setup.macOS ? std::vector<std::string>{"launchctl", "print", launchdTarget(setup)}
                  : systemctl({"show", setup.unitName,
                               "--property=LoadState,ActiveState,SubState,MainPID,"
                               "ActiveEnterTimestamp"});
  auto r = platform::runCommandWithErrors(argv);
  if (!r) {
    error = r.error().message();
    return {};
  }
  if (setup.macOS) return parseLaunchctlPrint(r->out, r->exitStatus);
  if (r->exitStatus != 0) {
    error = trimmed(r->out);
    return {};
  }
  return parseSystemdShow(r->out);
}

bool processAlive(int64_t pid) {
  // kill -0 sends no signal and succeeds only for an existing process it may signal. Pids of 0 or
  // below would address process groups, so they are refused first.
  if (pid <= 0) return false;
  auto r = platform::runCommand({"kill", "-0", std::to_string(pid)});
  return r && r->exitStatus == 0;
}

std::vector<std::string> listedEntries(const std::string& reposFile) {
  std::vector<std::string> out;
  auto text = platform::readFile(reposFile);
  if (!text) return out;
  std::string_view rest = *text;
  // Lines are trimmed, and blank ones or those starting with '#' are skipped; a missing file gives
  // an empty list.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string line = trimmed(rest.substr(0, end));
    // On a last line without a newline, find gives npos, substr takes the rest and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

}  // namespace

std::string ServiceSetup::reposFile() const {
  return platform::joinPath(globalDir, "service-repos");
}
// The log sits in logs/ beside the list, so runServiceCapture, given only the list path, writes
// the same log that status shows.
std::string ServiceSetup::logPath() const { return serviceLogPath(reposFile()); }
std::string ServiceSetup::captureRecordPath() const {
  return platform::joinPath(globalDir, "capture.json");
}
std::string ServiceSetup::serviceFile() const {
  // macOS uses the plist under agentsDir; any other system uses the unit under unitDir.
  if (macOS) return platform::joinPath(agentsDir, label + ".plist");
  return platform::joinPath(unitDir, unitName);
}
ServiceProgram ServiceSetup::program() const {
  return ServiceProgram{binary, reposFile(), environment, label};
}

std::string serviceLogPath(const std::string& reposFile) {
  // For example, "/home/a/.q/service-repos" gives "/home/a/.q/logs/capture.log".
  return platform::joinPath(platform::dirName(reposFile), "logs", "capture.log");
}

Result<ServiceSetup> defaultServiceSetup() {
  ServiceSetup setup;
  setup.macOS = platform::isMacOS();
  setup.uid = platform::userId();
  QT_TRY_ASSIGN(setup.binary, platform::executablePath());
  std::string home = platform::homeDir();
  if (home.empty()) return Error(ErrorKind::kNotFound, "HOME is not set");
  setup.globalDir = state::globalQuorlinDir();
  // systemd looks for user units under $XDG_CONFIG_HOME when it is set.
  std::string config = platform::getEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated like an unset one, and ~/.config is used.
  if (config.empty() || config[0] != '/') config = platform::joinPath(home, ".config");
  setup.unitDir = platform::joinPath(config, "systemd", "user");
  // Both directories are filled on every platform; serviceFile picks the one that applies.
  setup.agentsDir = platform::joinPath(home, "Library", "LaunchAgents");
  return setup;
}

Status installService(const ServiceSetup& setup, const std::vector<std::string>& repos,
                      const std::vector<std::string>& roots) {
  // The order is list, service file, then load, and any failure stops the remaining steps. A load
  // failure leaves both files in place, which the wrapped message says.
  QT_TRY(writeReposFile(setup, repos, roots));
  QT_TRY(writeServiceFile(setup));
  Status loaded = setup.macOS ? loadLaunchd(setup) : loadSystemd(setup);
  if (!loaded)
    return wrap("the files are written, but the service manager did not start it", loaded.error());
  return ok();
}

Status uninstallService(const ServiceSetup& setup) {
  // With no service file there is nothing to stop: only a leftover list is removed, and a list
  // that is already gone is not an error.
  if (!platform::pathExists(setup.serviceFile())) {
    Status gone = platform::removeFile(setup.reposFile());
    if (!gone && !gone.error().is(ErrorKind::kNotFound)) return gone;
    return ok();
  }
  Status stopped = stopService(setup);
  // The files go even when the manager cannot be reached, so nothing starts it at next login.
  Status removed = platform::removeFile(setup.serviceFile());
  (void)platform::removeFile(setup.reposFile());
  if (!setup.macOS) (void)manage(systemctl({"daemon-reload"}));
  // A stop error is reported ahead of a removal error; the results of the list removal and
  // daemon-reload are never reported.
  if (!stopped) return stopped;
  return removed;
}

ServiceReport serviceStatus(const ServiceSetup& setup) {
  ServiceReport report;
  report.installed = platform::pathExists(setup.serviceFile());
  // The manager is asked even when no file exists, so a service loaded without its file still
  // shows.
  report.manager = askManager(setup, report.managerError);
  report.listed = listedEntries(setup.reposFile());
  if (auto text = platform::readFile(setup.captureRecordPath())) {
    if (auto record = parseCaptureRecord(*text)) {
      report.capture = std::move(*record);
      // An unreadable or unparsable record leaves captureRunning false; a parsed one counts as
      // running only when its pid passes kill -0.
      report.captureRunning = processAlive(report.capture.pid);
    }
  }
  return report;
}

int runServiceCapture(const std::string& reposFile) {
  std::string logPath = serviceLogPath(reposFile);
  Status made = platform::makeDirs(platform::dirName(logPath), 0700);
  auto log = platform::RotatingLog::open(logPath, kLogMaxBytes, kLogKeep);
  auto self = platform::executablePath();
  // All three steps run before any is checked, and the first failure in the order directory, log,
  // executable is the one reported.
  if (!made || !log || !self) {
    const Error& e = !made ? made.error() : !log ? log.error() : self.error();
    err("service run: " + e.message() + "\n");
    return 1;
  }
  // The capture is this same executable run as `watch --repos-file`, with its output sent to the
  // log through runLogged.
  std::vector<std::string> argv = {*self, "watch", "--repos-file", reposFile};
  (void)log->write("quorlin-teams: service starting capture at " +
                   platform::formatRFC3339(platform::now()) + ": " + *self +
                   " watch --repos-file " + reposFile + "\n");
  auto status = platform::runLogged(argv, *log);
  // When the child cannot be run, the exit code is 1 and the error is appended to the end line.
  int code = status ? *status : 1;
  (void)log->write("quorlin-teams: capture ended with status " + std::to_string(code) + " at " +
                   platform::formatRFC3339(platform::now()) +
                   (status ? "" : ": " + status.error().message()) + "\n");
  return code;
}

namespace {

std::string managerName(const ServiceSetup& setup) {
  return setup.macOS ? "launchd agent " + setup.label : "systemd user unit " + setup.unitName;
}

std::string stateText(const ServiceReport& r) {
  if (!r.managerError.empty()) return "unknown (" + r.managerError + ")";
  // When the manager does not have the service loaded, the file's presence tells "installed, not
  // loaded" from "not installed".
  if (!r.manager.loaded) return r.installed ? "installed, not loaded" : "not installed";
  std::string text = r.manager.running ? "running" : "not running";
  // The sub-state is added only when it is something other than "running", giving for example "not
  // running — failed" or "running (pid 42)".
  if (!r.manager.state.empty() && r.manager.state != "running") text += " — " + r.manager.state;
  if (r.manager.pid > 0) text += " (pid " + std::to_string(r.manager.pid) + ")";
  return text;
}

void printCaptured(const ServiceReport& r) {
  // Without a live capture, the configured list entries are shown instead of the repositories a
  // capture reported.
  if (!r.captureRunning) {
    out("  " + warnMark() + " no running capture has reported its repositories yet\n");
    out("  listed for capture:\n");
    for (const auto& entry : r.listed) out("    " + entry + "\n");
    return;
  }
  out("  " + okMark() + " capturing " + std::to_string(r.capture.repos.size()) +
      (r.capture.repos.size() == 1 ? " repository" : " repositories") + " since " +
      r.capture.startedAt + "\n");
  for (const auto& repo : r.capture.repos) out("    " + repo + "\n");
}

int printStatus(const ServiceSetup& setup) {
  ServiceReport r = serviceStatus(setup);
  out("\n" + brandBar("service") + "\n\n");
  std::vector<std::string> pairs = {"service", managerName(setup), "state", stateText(r)};
  // "since" is shown only while the manager reports the service running.
  if (r.manager.running && !r.manager.since.empty()) {
    pairs.insert(pairs.end(), {"since", r.manager.since});
  }
  pairs.insert(pairs.end(), {"list", setup.reposFile(), "log", setup.logPath()});
  out(indent(kvPanel("background capture", pairs)) + "\n\n");
  // With neither a file nor a loaded service, only the install hint is printed and the capture
  // section is skipped.
  if (!r.installed && !r.manager.loaded) {
    out(hintLine("Run ", "quorlin-teams service install", " to capture from login on.") + "\n\n");
    return 0;
  }
  printCaptured(r);
  out("\n");
  return 0;
}

int fail(std::string_view what, const Error& e) {
  err("service " + std::string(what) + ": " + e.message() + "\n");
  return 1;
}

int install(const ServiceSetup& setup, const std::vector<std::string>& args) {
  FlagSet flags("service install");
  const auto* repos = flags.listFlag("repo", "capture the git repository at `path` (repeatable)");
  const auto* roots =
      flags.listFlag("root", "capture every git repository below `dir` (repeatable)");
  // A help request exits 0; any other flag error exits 1.
  if (Status st = flags.parse(args); !st) return isHelpRequest(st.error()) ? 0 : 1;
  if (!flags.args().empty())
    return fail("install", Error("unexpected argument: " + flags.args()[0]));
  if (Status st = installService(setup, *repos, *roots); !st) return fail("install", st.error());
  out("\n  " + okMark() + " repository list  " + setup.reposFile() + "\n");
  // The list is read back from disk, so it shows the absolute paths and the home default as
  // written.
  for (const auto& entry : listedEntries(setup.reposFile())) out("      " + entry + "\n");
  out("  " + okMark() + " " + managerName(setup) + "  " + setup.serviceFile() + "\n");
  out("  " + okMark() + " started; it starts again at login and after a crash\n");
  out("  " + okMark() + " log  " + setup.logPath() + "\n\n");
  out(hintLine("Check it with ", "quorlin-teams service status", ".") + "\n\n");
  return 0;
}

int uninstall(const ServiceSetup& setup) {
  // This is checked before uninstallService removes the file, so the message can tell a removal
  // from a no-op.
  bool present = platform::pathExists(setup.serviceFile());
  if (Status st = uninstallService(setup); !st) return fail("uninstall", st.error());
  if (present) {
    out("\n  " + okMark() + " stopped and removed " + setup.serviceFile() + "\n");
    out("  logs stay in " + platform::dirName(setup.logPath()) + "\n\n");
  } else {
    out("\n  " + okMark() + " the background capture is not installed; nothing to remove\n\n");
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  FlagSet flags("service run");
  const auto* reposFile = flags.stringFlag("repos-file", "", "repository list `file` to capture");
  if (Status st = flags.parse(args); !st) return isHelpRequest(st.error()) ? 0 : 1;
  // An empty --repos-file is refused, since the log path and the watch command both derive from
  // it.
  if (reposFile->empty()) return fail("run", Error("--repos-file is required"));
  return runServiceCapture(*reposFile);
}

}  // namespace

int cmdService(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args[0];
  // rest holds the words after the subcommand and is empty when args is.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (sub.empty() || sub == "help" || sub == "-h" || sub == "--help") {
    out(kServiceUsage);
    return 0;
  }
  // run is dispatched before defaultServiceSetup, so the process the service starts needs only the
  // list path, not HOME.
  if (sub == "run") return run(rest);
  if (sub != "install" && sub != "uninstall" && sub != "status") {
    err("service: unknown command: " + sub + "\n\n" + std::string(kServiceUsage));
    return 1;
  }
  auto setup = defaultServiceSetup();
  // A setup failure, such as an unset HOME or no executable path, is reported under the
  // subcommand's name.
  if (!setup) return fail(sub, setup.error());
  if (sub == "install") return install(*setup, rest);
  if (sub == "uninstall") return uninstall(*setup);
  // Only status is left here, since every other word has already returned.
  return printStatus(*setup);
}

}  // namespace qt::cli
