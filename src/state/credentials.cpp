/*
 * Handles the developer key and the credentials file. isEngineerKey checks the key's shape, and
 * load and save read and write a JSON file in the global directory. resolveToken and resolveAPIURL
 * pick the first non-empty value among the flag, the environment and the file. Both resolvers
 * reload the file on every call and treat any load failure as if no file existed. maskKey shortens
 * a key for display.
 */
#include "state/credentials.h"

#include "json/reader.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "state/state_dir.h"

namespace qt::state {

namespace {

bool isKeySymbol(char c) {
  if (c >= '2' && c <= '9') return true;
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
}

// A member that must be a string when present; null reads as absent.
Status readStringMember(const json::Value& v, std::string_view key, std::string* out) {
  const json::Value* m = v.get(key);
  if (m == nullptr || m->isNull()) return ok();
  if (!m->isString()) {
    return Error(ErrorKind::kParse, "credentials: " + std::string(key) + " is not a string");
  }
  *out = m->stringValue();
  return ok();
}

}  // namespace

bool isEngineerKey(std::string_view text) {
  std::string_view key = platform::trimSpace(text);
  // Example: "QLE-AB2C-9XYZ" is 13 bytes after trimming, with the prefix at 0-3 and the dash at 8.
  // The loop then checks positions 4-7 and 9-12.
  if (key.size() != 13 || key.substr(0, 4) != "QLE-" || key[8] != '-') return false;
  for (size_t i = 4; i < 13; ++i) {
    if (i != 8 && !isKeySymbol(key[i])) return false;
  }
  return true;
}

std::string credentialsPath() { return platform::joinPath(globalQuorlinDir(), "credentials"); }

Result<storedCredentials> loadStoredCredentials() {
  QT_TRY_ASSIGN(std::string text, platform::readFile(credentialsPath()));
  QT_TRY_ASSIGN(json::Value v, json::parse(text));
  storedCredentials creds;
  // A file holding just null yields empty credentials rather than an error.
  if (v.isNull()) return creds;
  if (!v.isObject()) return Error(ErrorKind::kParse, "credentials: not a JSON object");
  // A present member of the wrong type fails the whole load, and the resolvers then treat that as
  // no stored value.
  QT_TRY(readStringMember(v, "token", &creds.Token));
  QT_TRY(readStringMember(v, "apiUrl", &creds.ApiURL));
  return creds;
}

Status saveStoredCredentials(std::string_view token, std::string_view apiURL) {
  QT_TRY(platform::makeDirs(globalQuorlinDir(), 0700));
  json::Object o = json::Object::record();
  o.set("token", std::string(token));
  // Leaving out an empty URL lets resolveAPIURL fall through to the hosted base URL.
  if (!apiURL.empty()) o.set("apiUrl", std::string(apiURL));
  QT_TRY_ASSIGN(std::string text, json::writeIndented(o));
  text.push_back('\n');
  return platform::writeFileAtomic(credentialsPath(), text, 0600, true);
}

ResolvedToken resolveToken(std::string_view flagValue) {
  std::string_view flag = platform::trimSpace(flagValue);
  if (!flag.empty()) return {std::string(flag), "--key flag"};
  std::string env = platform::getEnv("QUORLIN_TEAMS_TOKEN");
  if (!env.empty()) return {env, "QUORLIN_TEAMS_TOKEN env"};
  // A missing or unparsable file is not an error here; resolution simply falls through to "none".
  if (auto creds = loadStoredCredentials()) {
    std::string_view stored = platform::trimSpace(creds->Token);
    if (!stored.empty()) return {std::string(stored), "stored credentials"};
  }
  return {"", "none"};
}

std::string resolveAPIURL(std::string_view flagValue) {
  std::string_view flag = platform::trimSpace(flagValue);
  if (!flag.empty()) return std::string(flag);
  std::string env = platform::getEnv("QUORLIN_TEAMS_API_URL");
  if (!env.empty()) return env;
  if (auto creds = loadStoredCredentials()) {
    std::string_view stored = platform::trimSpace(creds->ApiURL);
    if (!stored.empty()) return std::string(stored);
  }
  return kHostedBaseURL;
}

std::string maskKey(std::string_view key) {
  std::string_view k = platform::trimSpace(key);
  if (k.empty()) return "(none)";
  if (k.size() <= 8) return "****";
  // Example: "QLE-AB2C-9XYZ" becomes "QLE-…9XYZ". Lengths count bytes, so a 9-byte key still shows
  // 8 of its bytes.
  return std::string(k.substr(0, 4)) + "\u2026" + std::string(k.substr(k.size() - 4));
}

}  // namespace qt::state
