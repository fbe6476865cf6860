/*
 * Builds the text of the background service's files and reads back what the capture and the
 * service managers report. launchAgentPlist and systemdUserUnit both start from serviceArguments,
 * and checkProgram refuses any argument or environment text holding a control character before
 * anything is written. The plist escapes each string with xmlEscape, while the unit quotes each
 * word through systemdQuoted, which doubles "%" and, except in the program path and Environment=
 * assignments, "$". reposFileText writes the repository list with the same control-character
 * check. The parsers keep no state between calls; parseSystemdShow and parseLaunchctlPrint leave
 * any field they never see at its default.
 */
#include "cli/service_files.h"

#include <cstdlib>

#include "json/reader.h"
#include "json/value.h"
#include "platform/env.h"

namespace qt::cli {

namespace {

// Neither file format can carry a line feed or other control character in a value (a unit line
// would end, XML 1.0 forbids them), so such text is refused rather than written mangled.
Status checkPrintable(std::string_view what, std::string_view text) {
  // Bytes are tested unsigned, so every byte of a multi-byte UTF-8 character (0x80 and above)
  // passes; only the C0 controls and DEL are refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Error(ErrorKind::kInvalidArgument,
                   std::string(what) + " contains a control character");
    }
  }
  return ok();
}

// Checks the full argument vector, including the binary and the repository list path, and then
// every environment pair; the first failure is returned.
Status checkProgram(const ServiceProgram& program) {
  for (const auto& arg : serviceArguments(program)) QT_TRY(checkPrintable("service argument", arg));
  for (const auto& [name, value] : program.environment) {
    QT_TRY(checkPrintable("environment variable", name));
    QT_TRY(checkPrintable("environment value", value));
    // An empty name, or one holding "=", cannot survive NAME=VALUE: the name "A=B" with value "c"
    // reads "A=B=c", which splits at the first "=" into the name "A".
    if (name.empty() || name.find('=') != std::string::npos) {
      return Error(ErrorKind::kInvalidArgument, "bad environment variable name: " + name);
    }
  }
  return ok();
}

// Shared quoting for the unit file. Trace with escapeDollar true: a"b%$c becomes "a\"b%%$$c". The
// quote gets a backslash, "%" and "$" are doubled, and the whole is wrapped in double quotes.
std::string systemdQuoted(std::string_view text, bool escapeDollar) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    // The program path and each Environment= assignment are quoted with escapeDollar false, so "$"
    // there is written once.
    if (c == '$' && escapeDollar) out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string plistString(std::string_view text, std::string_view indent) {
  return std::string(indent) + "<string>" + xmlEscape(text) + "</string>\n";
}

// With no environment the key is left out entirely rather than written with an empty dict.
std::string plistEnvironment(const ServiceProgram& program) {
  if (program.environment.empty()) return "";
  std::string out = "  <key>EnvironmentVariables</key>\n  <dict>\n";
  for (const auto& [name, value] : program.environment) {
    out += "    <key>" + xmlEscape(name) + "</key>\n" + plistString(value, "    ");
  }
  return out + "  </dict>\n";
}

}  // namespace

// Fixed order: the program, the two command words, then the flag and its value as separate
// arguments, so a path with spaces stays one argument.
std::vector<std::string> serviceArguments(const ServiceProgram& program) {
  return {program.binary, "service", "run", "--repos-file", program.reposFile};
}

// Example: a<b & 'c' becomes a&lt;b &amp; &apos;c&apos;. Every other byte, UTF-8 sequences
// included, is copied unchanged.
std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string systemdExecWord(std::string_view text) { return systemdQuoted(text, true); }

// Example: {"/usr/bin/x", "run", "50%"} gives "/usr/bin/x" "run" "50%%". An empty vector is an
// error, since there is no program to name.
Result<std::string> systemdExecLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error(ErrorKind::kInvalidArgument, "empty command line");
  // Checked on the raw path, before quoting adds backslashes of its own.
  if (argv[0].find_first_of("\\\"'") != std::string::npos) {
    return Error(
        ErrorKind::kInvalidArgument,
        "a systemd unit cannot run a program whose path holds a quote or a backslash: " + argv[0]);
  }
  std::string line = systemdQuoted(argv[0], false);
  for (size_t i = 1; i < argv.size(); ++i) line += " " + systemdExecWord(argv[i]);
  return line;
}

// The whole NAME=VALUE is quoted as one word, so a value with spaces stays one assignment; quotes,
// backslashes and "%" are still escaped.
std::string systemdEnvironmentWord(std::string_view name, std::string_view value) {
  std::string assignment(name);
  assignment.push_back('=');
  assignment.append(value);
  return systemdQuoted(assignment, false);
}

Result<std::string> launchAgentPlist(const ServiceProgram& program) {
  QT_TRY(checkProgram(program));
  // Only the plist carries the label, so only it checks the label.
  QT_TRY(checkPrintable("label", program.label));
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>Label</key>\n" +
      plistString(program.label, "  ") + "  <key>ProgramArguments</key>\n  <array>\n";
  // Each argument is its own <string> element, so no shell-style quoting is involved.
  for (const auto& arg : serviceArguments(program)) out += plistString(arg, "    ");
  out += "  </array>\n" + plistEnvironment(program);
  out +=
      "  <key>RunAtLoad</key>\n  <true/>\n"
      "  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n    <false/>\n  </dict>\n"
      "  <key>ThrottleInterval</key>\n  <integer>10</integer>\n"
      "  <key>ProcessType</key>\n  <string>Background</string>\n"
      "</dict>\n</plist>\n";
  return out;
}

// Each environment pair becomes its own Environment= line in the given order, and checkProgram has
// already ensured that no value can break a line.
Result<std::string> systemdUserUnit(const ServiceProgram& program) {
  QT_TRY(checkProgram(program));
  // A program path holding a quote or backslash fails here, before any text is built.
  QT_TRY_ASSIGN(std::string exec, systemdExecLine(serviceArguments(program)));
  std::string out =
      "[Unit]\n"
      "Description=quorlin-teams background capture\n"
      "Documentation=man:quorlin-teams-service(1)\n"
      "\n[Service]\n"
      "Type=simple\n"
      "ExecStart=" +
      exec + "\n";
  for (const auto& [name, value] : program.environment) {
    out += "Environment=" + systemdEnvironmentWord(name, value) + "\n";
  }
  out +=
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=30\n"
      "\n[Install]\n"
      "WantedBy=default.target\n";
  return out;
}

// Repository lines come before root lines, each group in the given order, with each path written
// after one space exactly as given. The first path holding a control character aborts the whole
// text, so no partial list is returned.
Result<std::string> reposFileText(const std::vector<std::string>& repos,
                                  const std::vector<std::string>& roots) {
  std::string out =
      "# Repositories the quorlin-teams background capture records: \"repo PATH\" for one\n"
      "# repository, \"root DIR\" for every git repository below DIR. The running capture\n"
      "# re-reads this file when it changes.\n";
  for (const auto& r : repos) {
    QT_TRY(checkPrintable("repository path", r));
    out += "repo " + r + "\n";
  }
  for (const auto& r : roots) {
    QT_TRY(checkPrintable("root path", r));
    out += "root " + r + "\n";
  }
  return out;
}

// A parse failure keeps the reader's error, prefixed with "read capture record". In "repos" only
// string entries are kept; other entries are skipped silently, and a missing or non-array "repos"
// leaves the list empty.
Result<CaptureRecord> parseCaptureRecord(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return wrap("read capture record", parsed.error());
  const json::Value& v = *parsed;
  if (!v.isObject()) return Error(ErrorKind::kParse, "read capture record: not an object");
  CaptureRecord record;
  record.pid = v["pid"].asInt();
  record.startedAt = std::string(v["startedAt"].asString());
  if (const json::Array* repos = v["repos"].asArray()) {
    for (const auto& r : *repos) {
      if (r.isString()) record.repos.push_back(r.stringValue());
    }
  }
  return record;
}

// Each line is split at its first "=", and the value is trimmed; lines without "=" are skipped,
// and a key seen twice keeps its last value. Example: LoadState=loaded, ActiveState=active,
// SubState=running and MainPID=42 give loaded, running, state "active (running)" and pid 42.
// ActiveState=inactive with SubState=dead gives "inactive (dead)" and pid 0.
ManagerState parseSystemdShow(std::string_view text) {
  std::string load, active, sub;
  ManagerState st;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Steps past the line feed; on a last line without one, pos passes text.size() and the loop
    // ends.
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(platform::trimSpace(line.substr(eq + 1)));
    if (key == "LoadState") load = value;
    if (key == "ActiveState") active = value;
    if (key == "SubState") sub = value;
    if (key == "ActiveEnterTimestamp") st.since = value;
    // strtoll reads a non-numeric value as 0.
    if (key == "MainPID") st.pid = std::strtoll(value.c_str(), nullptr, 10);
  }
  st.loaded = load == "loaded";
  st.running = active == "active" && sub == "running";
  // With no SubState the state is ActiveState alone, e.g. "failed".
  st.state = sub.empty() ? active : active + " (" + sub + ")";
  // A MainPID reported while not running is dropped, so pid is non-zero only when running is true.
  if (!st.running) st.pid = 0;
  return st;
}

// A zero exit alone marks the service loaded, whatever the text says. Here the first state and pid
// lines win, since each is filled only while still empty or 0; in parseSystemdShow the last value
// wins.
ManagerState parseLaunchctlPrint(std::string_view text, int exitStatus) {
  ManagerState st;
  if (exitStatus != 0) return st;
  st.loaded = true;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    // Only the service's own entries (one tab deep); nested blocks repeat some keys.
    if (raw.size() < 2 || raw[0] != '\t' || raw[1] == '\t') continue;
    std::string_view line = platform::trimSpace(raw);
    // Example: "\tstate = running" trims to "state = running" and yields "running"; eight is the
    // prefix's length. A line two tabs deep, such as "\t\tstate = waiting", was already skipped
    // above.
    if (line.rfind("state = ", 0) == 0 && st.state.empty()) st.state = line.substr(8);
    if (line.rfind("pid = ", 0) == 0 && st.pid == 0) {
      st.pid = std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
    }
  }
  // Only the exact word "running" counts; any other state also clears the pid.
  st.running = st.state == "running";
  if (!st.running) st.pid = 0;
  return st;
}

}  // namespace qt::cli
