#include "pipeline/diff_dedup.h"

#include <map>
#include <mutex>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/signing_lock_unix.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/relpath.h"
#include "platform/walk.h"
#include "state/state_dir.h"

namespace qt::pipeline {

namespace {

using DiffLedger = std::map<std::string, diffDedupEntry>;

// A ledger that does not read or decode as a whole counts as empty.
DiffLedger loadDiffLedger() {
  DiffLedger ledger;
  auto text = platform::readStateFile(diffDedupLedgerPath());
  if (!text) return ledger;
  auto v = json::parse(*text);
  if (!v || !v->isObject()) return ledger;
  for (const auto& [key, entry] : v->objectValue()) {
    const json::Value* hash = entry.get("hash");
    const json::Value* ts = entry.get("tsMs");
    if (!entry.isObject() || (hash && !hash->isString() && !hash->isNull()) ||
        (ts && !ts->isNumber() && !ts->isNull())) {
      return {};
    }
    ledger[key] = {std::string(entry["hash"].asString()), entry["tsMs"].asInt()};
  }
  return ledger;
}

// A ledger file as this process last read or wrote it. Every writer replaces the file (a new
// one, under the ledger's lock), so while the path shows the same file, size and time, a copy
// taken then is what the file holds: a claim costs a look at the path instead of reading and
// decoding every path the ledger holds.
struct SeenFile {
  std::string path;
  platform::FileInfo info;
  bool valid = false;

  // Whether path still shows the file seen; now is its status at this moment.
  bool same(const std::string& p, const Result<platform::FileInfo>& now) const {
    return valid && path == p && now && platform::sameVersion(info, *now);
  }
  // Takes the file that path shows now (none when it cannot be looked at).
  void take(const std::string& p, const Result<platform::FileInfo>& now) {
    path = p;
    valid = now.has_value();
    if (valid) info = *now;
  }
};

// The diff ledger as this process last saw it.
struct LedgerCache {
  std::mutex mu;
  SeenFile file;
  DiffLedger ledger;
};

// The AI-touched paths of one session as this process last saw the ledger.
struct AiPathsCache {
  std::mutex mu;
  SeenFile file;
  std::string sessionID;
  json::Object paths = json::Object::map();
};

// Claims may run while the process exits: the caches are never destroyed.
LedgerCache& ledgerCache() {
  static LedgerCache* cache = new LedgerCache();
  return *cache;
}
AiPathsCache& aiPathsCache() {
  static AiPathsCache* cache = new AiPathsCache();
  return *cache;
}

// The ledger the file at path holds, from the cache while the file is the one it was taken from.
DiffLedger& currentLedger(LedgerCache& cache, const std::string& path) {
  auto now = platform::statFile(path);
  if (!cache.file.same(path, now)) {
    cache.ledger = loadDiffLedger();
    cache.file.take(path, now);
  }
  return cache.ledger;
}

// Written as the JSON writer writes the map of records (members sorted by key bytes, as the
// ledger's keys are), without building that map: a claim rewrites every path of the window.
Status saveDiffLedger(const DiffLedger& ledger) {
  std::string text = "{";
  for (const auto& [key, entry] : ledger) {
    if (text.size() > 1) text += ',';
    json::appendQuoted(text, key);
    text += R"(:{"hash":)";
    json::appendQuoted(text, entry.Hash);
    text += R"(,"tsMs":)";
    text += std::to_string(entry.TsMs);
    text += '}';
  }
  text += '}';
  return platform::writeFileAtomic(diffDedupLedgerPath(), text, 0644);
}

// The set of AI-touched paths already recorded for the session, or an empty one.
json::Object loadAiPaths(std::string_view sessionID) {
  auto text = platform::readStateFile(aiPathsLedgerPath());
  if (!text) return json::Object::map();
  auto v = json::parse(*text);
  if (!v || !v->isObject() || (*v)["sessionId"].asString() != sessionID) return json::Object::map();
  const json::Object* paths = (*v)["paths"].asObject();
  if (paths == nullptr) return json::Object::map();
  json::Object out = json::Object::map();
  for (const auto& [key, value] : *paths) {
    if (!value.isBool()) return json::Object::map();  // not a ledger this program wrote
    out.set(key, value);
  }
  return out;
}

void relativizeMember(json::Object& data, std::string_view key, const std::string& root) {
  json::Value* value = data.find(key);
  if (value == nullptr || !value->isString()) return;
  const std::string& path = value->stringValue();
  if (path.empty() || path[0] != '/') return;
  auto rel = platform::relativePath(root, platform::cleanPath(path));
  if (!rel || rel->empty() || rel->rfind("..", 0) == 0) return;
  *value = json::Value(std::move(*rel));
}

}  // namespace

std::string diffDedupLedgerPath() {
  return platform::joinPath(state::stateDir(), "diff-hashes.json");
}

std::string aiPathsLedgerPath() { return platform::joinPath(state::stateDir(), "ai-paths.json"); }

void relativizeEventPaths(Event* event, std::string_view root) {
  if (root.empty() || event == nullptr || !event->Data.isObject()) return;
  std::string cleanRoot = platform::cleanPath(root);
  relativizeMember(event->Data.objectValue(), "path", cleanRoot);
  relativizeMember(event->Data.objectValue(), "file_path", cleanRoot);
}

bool dedupeFileDiff(std::string_view root, const Event* event) {
  if (event == nullptr || event->Kind != "file_diff" || !event->Data.isObject()) return true;
  std::string_view path = event->Data["path"].asString();
  if (path.empty()) return true;
  std::string file =
      path[0] == '/' || root.empty() ? std::string(path) : platform::joinPath(root, path);
  std::optional<std::string> hash = fileContentSHA(file);
  if (!hash) {
    // The diff text stands in for content that is gone; the prefix keeps the two kinds apart.
    hash = hashString("\xE2\x88\x85:" + std::string(event->Data["diff"].asString()));
  }
  bool claimed = claimFileDiff(path, *hash);
  if (event->Provenance && event->Provenance->Attribution == "likely_ai") {
    recordAiTouchedPath(event->SessionID, path);
  }
  return claimed;
}

bool claimFileDiff(std::string_view path, std::string_view hash) {
  return claimFileDiffAt(path, hash, platform::now().unixMillis());
}

bool claimFileDiffAt(std::string_view path, std::string_view hash, int64_t nowMs) {
  bool claimed = true;
  std::string key(path);
  const std::string ledgerPath = diffDedupLedgerPath();
  (void)withBufferLock(ledgerPath + ".lock", [&]() -> Status {
    LedgerCache& cache = ledgerCache();
    std::lock_guard lock(cache.mu);
    DiffLedger& ledger = currentLedger(cache, ledgerPath);
    auto expired = [nowMs](const diffDedupEntry& e) { return nowMs - e.TsMs > kDiffDedupWindowMs; };
    auto it = ledger.find(key);
    if (it != ledger.end() && !expired(it->second) && it->second.Hash == hash) {
      claimed = false;  // nothing is saved; the claim's time is not refreshed
      return ok();
    }
    std::erase_if(ledger, [&](const auto& e) { return expired(e.second); });
    ledger[key] = {std::string(hash), nowMs};
    Status saved = saveDiffLedger(ledger);  // a failure fails open
    cache.file.take(ledgerPath, platform::statFile(ledgerPath));
    cache.file.valid = cache.file.valid && saved;
    return saved;
  });
  return claimed;
}

void recordAiTouchedPath(std::string_view sessionID, std::string_view path) {
  if (sessionID.empty() || path.empty()) return;
  const std::string ledgerPath = aiPathsLedgerPath();
  (void)withBufferLock(ledgerPath + ".lock", [&]() -> Status {
    AiPathsCache& cache = aiPathsCache();
    std::lock_guard lock(cache.mu);
    auto now = platform::statFile(ledgerPath);
    if (!cache.file.same(ledgerPath, now) || cache.sessionID != sessionID) {
      cache.paths = loadAiPaths(sessionID);
      cache.sessionID = std::string(sessionID);
      cache.file.take(ledgerPath, now);
    }
    json::Object& paths = cache.paths;
    // Already recorded for this session: writing the same ledger again changes nothing.
    if (const json::Value* seen = paths.find(path); seen != nullptr && seen->asBool()) return ok();
    paths.set(std::string(path), true);
    // As the JSON writer writes the record of the session and its map of paths.
    std::string text = R"({"sessionId":)";
    json::appendQuoted(text, sessionID);
    text += R"(,"paths":{)";
    for (const auto& [key, value] : paths) {
      if (text.back() != '{') text += ',';
      json::appendQuoted(text, key);
      text += value.asBool() ? ":true" : ":false";
    }
    text += "}}";
    Status saved = platform::writeFileAtomic(ledgerPath, text, 0644);
    cache.file.take(ledgerPath, platform::statFile(ledgerPath));
    cache.file.valid = cache.file.valid && saved;
    return saved;
  });
}

std::optional<std::string> fileContentSHA(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) return std::nullopt;
  return platform::sha256Hex(*data);
}

std::string hashString(std::string_view text) { return platform::sha256Hex(text); }

}  // namespace qt::pipeline
