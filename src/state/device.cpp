/*
 * Derives a device identifier from hashed host, user and machine facts, and assembles the capture
 * Session from the resolved key, API URL and watch directory. The machine ID comes from the
 * platform's readMachineID; on macOS its ioreg output is parsed here.
 */
#include "state/device.h"

#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/host.h"
#include "state/credentials.h"

namespace qt::state {

std::string sha256Hex(std::string_view text) { return platform::sha256Hex(text); }

std::string parseIoregPlatformUUID(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline is still examined, and the loop ends after it.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Example: for the line `"IOPlatformUUID" = "X"`, the text after '=' trims to `"X"`, and
    // removing quotes from both ends leaves `X`.
    std::string_view value = platform::trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

deviceFingerprint collectDeviceFingerprint() {
  deviceFingerprint fp;
  if (auto host = platform::hostName()) fp.HostnameHash = sha256Hex(*host);
  if (auto user = platform::loginName()) fp.UsernameHash = sha256Hex(*user);
  std::string machine = readMachineID();
  if (!machine.empty()) fp.MachineIDHash = sha256Hex(machine);
  return fp;
}

std::string deviceIDFrom(const deviceFingerprint& fp) {
  // The machine hash wins when present. Otherwise the host and user hashes are concatenated and
  // hashed again, so a machine whose ID cannot be read still gets an identifier. That identifier
  // is shared by any such machine with the same host and user names.
  if (!fp.MachineIDHash.empty()) return "dev-" + fp.MachineIDHash.substr(0, 16);
  return "dev-" + sha256Hex(fp.HostnameHash + fp.UsernameHash).substr(0, 16);
}

std::string deviceID() { return deviceIDFrom(collectDeviceFingerprint()); }

std::string watchDir() {
  std::string dir = platform::getEnv("QUORLIN_TEAMS_WATCH_DIR");
  return dir.empty() ? platform::currentDir() : dir;
}

Result<Session> loadSession(std::string_view keyFlag, std::string_view urlFlag) {
  ResolvedToken token = resolveToken(keyFlag);
  if (token.Key.empty()) {
    return Error(ErrorKind::kInvalidArgument,
                 "no developer key configured \u2014 run `quorlin-teams login`, set "
                 "QUORLIN_TEAMS_TOKEN, or pass --key QLE-XXXX-XXXX");
  }
  Session s;
  s.SessionToken = token.Key;
  s.ApiURL = resolveAPIURL(urlFlag);
  s.TaskRoot = watchDir();
  // SessionID is the device ID, so every session started on one machine carries the same value.
  s.SessionID = deviceID();
  s.CaptureMode = "transcript";
  s.StartedAt = platform::now();
  return s;
}

}  // namespace qt::state
