// The developer key: its format check, the stored credentials file written by `login`, the
// resolution of the key and the ingest base URL, and the masked form shown on screen.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace qt::state {

// The built-in ingest base URL, used when nothing else names one (a build setting).
inline constexpr const char* kHostedBaseURL = QT_HOSTED_BASE_URL;

// The content of the credentials file.
struct storedCredentials {
  std::string Token;   // "token"
  std::string ApiURL;  // "apiUrl", left out when empty
};

// A resolved developer key and where it came from ("--key flag", "QUORLIN_TEAMS_TOKEN env",
// "stored credentials" or "none").
struct ResolvedToken {
  std::string Key;
  std::string Source;
};

// True when the trimmed text is exactly "QLE-" + 4 symbols + "-" + 4 symbols (A-H, J-N, P-Z, 2-9).
bool isEngineerKey(std::string_view text);
// "credentials" in the global directory.
std::string credentialsPath();
Result<storedCredentials> loadStoredCredentials();
// Writes the file (0600, directory 0700) through a ".tmp" sibling; an empty URL is left out.
Status saveStoredCredentials(std::string_view token, std::string_view apiURL);
// The flag, then QUORLIN_TEAMS_TOKEN, then the stored token; the first non-blank one, trimmed.
ResolvedToken resolveToken(std::string_view flagValue);
// The flag, then QUORLIN_TEAMS_API_URL, then the stored URL, then the hosted base URL.
std::string resolveAPIURL(std::string_view flagValue);
// "(none)", "****" for 8 bytes or fewer, else the first 4 bytes + "…" + the last 4 bytes.
std::string maskKey(std::string_view key);

}  // namespace qt::state
