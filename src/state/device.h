// The device identifier (hashed machine facts, stable for one machine) and the capture session
// that `watch` and each watcher load at start.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "util/result.h"

namespace qt::state {

struct Session {
  std::string SessionID;     // the device identifier, also every event's sessionId
  std::string SessionToken;  // the developer key
  std::string TaskRoot;      // watchDir()
  std::string ApiURL;        // the ingest base URL every sender of the session posts to
  std::string CaptureMode;   // always "transcript"
  platform::Time StartedAt;
};

// Machine facts, each already hashed with sha256Hex, empty when its lookup failed.
struct deviceFingerprint {
  std::string HostnameHash;
  std::string UsernameHash;
  std::string MachineIDHash;
};

// SHA-256 of the text's bytes as 64 lowercase hex characters.
std::string sha256Hex(std::string_view text);
// The platform UUID from the output of `ioreg -rd1 -c IOPlatformExpertDevice`: the text after
// the first "=" of the first IOPlatformUUID line that has one, trimmed, quotes stripped.
std::string parseIoregPlatformUUID(std::string_view output);
// The machine's hardware identity (the platform UUID on macOS, /etc/machine-id on Linux), or ""
// when it cannot be read.
std::string readMachineID();
deviceFingerprint collectDeviceFingerprint();
// "dev-" + 16 hex characters derived from the fingerprint. Never fails.
std::string deviceIDFrom(const deviceFingerprint& fp);
std::string deviceID();
// The directory to capture: QUORLIN_TEAMS_WATCH_DIR trimmed when that is not blank, else the
// working directory ("" when it cannot be read). Neither resolved nor tested.
std::string watchDir();
// The session for the given --key and --api-url values (blank: not given), resolved by
// resolveToken and resolveAPIURL. Fails only when no developer key is configured.
Result<Session> loadSession(std::string_view keyFlag = {}, std::string_view urlFlag = {});

}  // namespace qt::state
