// The background service's files: escaping, both managers' formats read back by real parsers
// (Python's plist reader, systemd's own unit checker), and the readers of what comes back.
#include "cli/service_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qt::cli {
namespace {

using testing::runBinary;
using testing::TempDir;
using testing::writeText;

// Includes a space, ampersand, angle brackets, both kinds of quote, percent, dollar, backslash and
// a non-ASCII letter, so that XML escaping and systemd quoting both get exercised.
const std::string kNasty = "/tmp/My Repos & <more> \"quoted\" 'it' 100% $HOME \\ é";

// The absolute path of a program on PATH, or "" when it is not installed.
std::string findProgram(const std::string& name) {
  // `command -v` exits non-zero when the name is not found. Only the first line of its output is
  // kept, which drops the trailing newline.
  auto r = runBinary("/bin/sh", {"-c", "command -v " + name});
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

// `xmlEscape` replaces the five XML special characters and nothing else. `systemdExecWord` wraps
// the input in double quotes, backslash-escapes `"` and `\`, and doubles both `%` and `$`, so the
// empty string becomes `""`.
TEST(ServiceFiles, Escaping) {
  const struct {
    std::string in, xml, exec;
  } kCases[] = {
      {"/usr/bin/quorlin-teams", "/usr/bin/quorlin-teams", "\"/usr/bin/quorlin-teams\""},
      {"a & b", "a &amp; b", "\"a & b\""},
      {"<x>", "&lt;x&gt;", "\"<x>\""},
      {"say \"hi\"", "say &quot;hi&quot;", "\"say \\\"hi\\\"\""},
      {"it's", "it&apos;s", "\"it's\""},
      {"100%h", "100%h", "\"100%%h\""},
      {"$HOME ${X}", "$HOME ${X}", "\"$$HOME $${X}\""},
      {"back\\slash", "back\\slash", "\"back\\\\slash\""},
      {"", "", "\"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xmlEscape(c.in), c.xml);
    EXPECT_EQ(systemdExecWord(c.in), c.exec);
  }
  // An environment word quotes `NAME=value` and doubles only `%`, keeping `$` as it is.
  EXPECT_EQ(systemdEnvironmentWord("HOME", "/h/$x %y"), "\"HOME=/h/$x %%y\"");
  // The program's path is not subject to variable expansion, so its "$" stays as it is.
  auto line = systemdExecLine({"/opt/$x 100%/q", "$y"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "\"/opt/$x 100%%/q\" \"$$y\"");
  // A program path containing an apostrophe, a double quote or a backslash is refused by both the
  // exec line and the whole unit. Arguments with those characters are escaped instead.
  for (std::string bad : {"/opt/it's/q", "/opt/\"q\"/q", "/opt/back\\slash/q"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(systemdExecLine({bad}).has_value());
    EXPECT_FALSE(systemdUserUnit({bad, "/r", {}, ""}).has_value());
  }
}

TEST(ServiceFiles, SystemdUnitText) {
  ServiceProgram p{"/usr/bin/quorlin-teams", "/home/me/.quorlin-teams/service-repos", {}, ""};
  auto unit = systemdUserUnit(p);
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=quorlin-teams background capture\n"
            "Documentation=man:quorlin-teams-service(1)\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/bin/quorlin-teams\" \"service\" \"run\" \"--repos-file\" "
            "\"/home/me/.quorlin-teams/service-repos\"\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=30\n"
            "\n[Install]\n"
            "WantedBy=default.target\n");
}

// systemd's own checker resolves ExecStart's program, so a wrongly quoted path fails it.
TEST(ServiceFiles, SystemdAcceptsTheUnitWithAnAwkwardPath) {
  // The test is skipped rather than failed where systemd's tools are absent.
  const std::string analyze = findProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  // A directory name full of characters that need quoting. If the quoting were wrong, the checker
  // would look for a different path.
  std::string binDir = dir.path() + "/bin dir & 100% $HOME <x>";
  std::filesystem::create_directories(binDir);
  std::string binary = binDir + "/quorlin-teams";
  writeText(binary, "#!/bin/sh\n");
  // The script is made executable so that the valid case can pass the checker.
  std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
  // The checker's runtime directory is handed over through `XDG_RUNTIME_DIR` below and is kept
  // owner-only.
  std::filesystem::create_directories(dir.path() + "/run");
  std::filesystem::permissions(dir.path() + "/run", std::filesystem::perms::owner_all);

  // The existing script must verify and a missing one in the same directory must not. Together
  // they show the checker received exactly the quoted path.
  const struct {
    std::string binary;
    bool valid;
  } kCases[] = {{binary, true}, {binDir + "/missing", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.binary);
    // Both the repos file and `HOME` carry the awkward characters, so the argument and environment
    // quoting are checked as well.
    auto unit = systemdUserUnit({c.binary, kNasty, {{"HOME", kNasty}}, ""});
    ASSERT_TRUE(unit.has_value());
    writeText(dir.path() + "/quorlin-teams.service", *unit);
    testing::RunOptions options;
    options.env["XDG_RUNTIME_DIR"] = dir.path() + "/run";
    auto r = runBinary(
        analyze, {"verify", "--user", "--man=no", dir.path() + "/quorlin-teams.service"}, options);
    // Compares success against the expectation and prints both output streams on a mismatch.
    EXPECT_EQ(r.status == 0, c.valid) << r.out << r.err;
  }
}

// Python's `plistlib` parses the generated plist. Each value must come back byte for byte,
// including the non-ASCII letter and the XML-special characters.
TEST(ServiceFiles, PlistReadsBackUnchanged) {
  const std::string python = findProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  ServiceProgram p{kNasty + "/quorlin-teams",
                   kNasty + "/service-repos",
                   {{"HOME", kNasty}},
                   std::string(kLaunchdLabel)};
  auto plist = launchAgentPlist(p);
  ASSERT_TRUE(plist.has_value()) << plist.error().message();
  TempDir dir;
  writeText(dir.file("agent.plist"), *plist);
  // One line per fact, so the comparison below shows exactly what differs.
  const std::string script =
      "import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "print(d['Label'])\n"
      "for a in d['ProgramArguments']: print(a)\n"
      "print(d['EnvironmentVariables']['HOME'])\n"
      "print(d['RunAtLoad'], d['KeepAlive'], d['ProcessType'])\n";
  // The script is passed with `-c`, and the plist path becomes `sys.argv[1]`.
  auto r = runBinary(python, {"-c", script, dir.file("agent.plist")});
  ASSERT_EQ(r.status, 0) << r.err;
  // `KeepAlive` reads back as a dictionary with `SuccessfulExit` false, `RunAtLoad` as true and
  // `ProcessType` as `Background`.
  EXPECT_EQ(r.out, std::string(kLaunchdLabel) + "\n" + kNasty + "/quorlin-teams\nservice\nrun\n" +
                       "--repos-file\n" + kNasty + "/service-repos\n" + kNasty + "\n" +
                       "True {'SuccessfulExit': False} Background\n");
}

// A newline, tab or DEL is refused wherever it appears: the binary path, the repos-file path, a
// repo passed to `reposFileText`, or an environment value. A newline in a unit would otherwise
// start a new directive line.
TEST(ServiceFiles, ControlCharactersAreRefused) {
  const std::string bad[] = {"/tmp/a\nExecStartPre=/bin/rm", "/tmp/tab\there", "/tmp/\x7f"};
  for (const auto& path : bad) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(systemdUserUnit({path, "/r", {}, ""}).has_value());
    EXPECT_FALSE(launchAgentPlist({"/b", path, {}, "l"}).has_value());
    EXPECT_FALSE(reposFileText({path}, {}).has_value());
    EXPECT_FALSE(systemdUserUnit({"/b", "/r", {{"X", path}}, ""}).has_value());
  }
}

// Comment lines come first, then one `repo <path>` line per repo in order, then `root` lines.
// Paths containing spaces are written unquoted.
TEST(ServiceFiles, ReposFile) {
  auto text = reposFileText({"/a/one", "/b/two words"}, {"/home/me"});
  ASSERT_TRUE(text.has_value());
  // The body starts just after the newline that ends the header.
  std::string body = text->substr(text->find("\nrepo ") + 1);
  EXPECT_EQ(body, "repo /a/one\nrepo /b/two words\nroot /home/me\n");
  std::string head = text->substr(0, text->find("\nrepo ") + 1);
  // `at` walks the start of each header line. The header ends with a newline, so the final `find`
  // lands on it and `at` reaches `head.size()`, which ends the loop.
  for (size_t at = 0; at < head.size(); at = head.find('\n', at) + 1) EXPECT_EQ(head[at], '#');
}

// Non-string entries in `repos` (the `7`) are dropped rather than failing the record. Truncated
// JSON and a top-level array are both rejected.
TEST(ServiceFiles, CaptureRecord) {
  auto r = parseCaptureRecord(
      R"({"pid":4242,"startedAt":"2026-01-04T10:00:00Z","repos":["/a","/b",7]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pid, 4242);
  EXPECT_EQ(r->startedAt, "2026-01-04T10:00:00Z");
  EXPECT_EQ(r->repos, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(parseCaptureRecord("{\"pid\":").has_value());
  EXPECT_FALSE(parseCaptureRecord("[]").has_value());
}

// Lines are read as `key=value` in any order. Only `LoadState=loaded` marks the unit loaded, and
// only `SubState=running` marks it running, so `auto-restart` does not count. The state reads
// `Active (Sub)`, an empty timestamp gives an empty `since`, and empty input leaves every field at
// its default.
TEST(ServiceFiles, SystemdShow) {
  const struct {
    std::string text;
    bool loaded, running;
    int64_t pid;
    std::string state, since;
  } kCases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=77\n"
       "ActiveEnterTimestamp=Sun 2026-01-04 10:00:00 UTC\n",
       true, true, 77, "active (running)", "Sun 2026-01-04 10:00:00 UTC"},
      {"MainPID=0\nLoadState=loaded\nActiveState=activating\nSubState=auto-restart\n"
       "ActiveEnterTimestamp=\n",
       true, false, 0, "activating (auto-restart)", ""},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nMainPID=0\n", false, false, 0,
       "inactive (dead)", ""},
      {"", false, false, 0, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ManagerState st = parseSystemdShow(c.text);
    EXPECT_EQ(st.loaded, c.loaded);
    EXPECT_EQ(st.running, c.running);
    EXPECT_EQ(st.pid, c.pid);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.since, c.since);
  }
}

// Only top-level `pid` and `state` lines count. The nested `endpoints` block's `state = waiting`
// and `pid = 1` must not override `running` and 4242.
TEST(ServiceFiles, LaunchctlPrint) {
  const std::string running =
      "gui/501/example.quorlin.teams = {\n"
      "\tactive count = 1\n"
      "\tpath = /Users/me/Library/LaunchAgents/example.quorlin.teams.plist\n"
      "\tstate = running\n"
      "\n"
      "\tprogram = /opt/homebrew/bin/quorlin-teams\n"
      "\tendpoints = {\n"
      "\t\tstate = waiting\n"
      "\t\tpid = 1\n"
      "\t}\n"
      "\tpid = 4242\n"
      "\tlast exit code = (never exited)\n"
      "}\n";
  // With no `pid` line the pid stays 0 and the state is not running, although the service is
  // loaded.
  const std::string waiting =
      "gui/501/example.quorlin.teams = {\n\tstate = not running\n\tlast exit code = 1\n}\n";
  const struct {
    std::string text;
    int exit;
    bool loaded, running;
    int64_t pid;
    std::string state;
  } kCases[] = {
      {running, 0, true, true, 4242, "running"},
      {waiting, 0, true, false, 0, "not running"},
      {"Bad request.\nCould not find service \"x\" in domain for user gui: 501\n", 113, false,
       false, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ManagerState st = parseLaunchctlPrint(c.text, c.exit);
    EXPECT_EQ(st.loaded, c.loaded);
    EXPECT_EQ(st.running, c.running);
    EXPECT_EQ(st.pid, c.pid);
    EXPECT_EQ(st.state, c.state);
  }
}

}  // namespace
}  // namespace qt::cli
