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

// The ledger as this process last read or wrote it, with the status of its file then. Every
// writer replaces the file (a new one, under the ledger's lock), so while the path shows the
// same file, size and time, the copy here is what the file holds: a claim costs a look at the
// path instead of reading and decoding every path claimed in the window.
struct LedgerCache {
  std::mutex mu;
  std::string path;
  platform::FileInfo file;
  bool valid = false;
  DiffLedger ledger;
};

LedgerCache& ledgerCache() {
  static LedgerCache* cache = new LedgerCache();  // claims may run while the process exits
  return *cache;
}

bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime;
}

// The ledger the file at path holds, from the cache while the file is the one it was taken from.
DiffLedger& currentLedger(LedgerCache& cache, const std::string& path) {
  auto file = platform::statFile(path);
  if (!cache.valid || cache.path != path || !file || !sameFile(cache.file, *file)) {
    cache.ledger = loadDiffLedger();
    cache.path = path;
    cache.valid = file.has_value();
    if (file) cache.file = *file;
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
    auto file = platform::statFile(ledgerPath);
    cache.valid = saved && file.has_value();
    if (cache.valid) cache.file = *file;
    return saved;
  });
  return claimed;
}

void recordAiTouchedPath(std::string_view sessionID, std::string_view path) {
  if (sessionID.empty() || path.empty()) return;
  (void)withBufferLock(aiPathsLedgerPath() + ".lock", [&]() -> Status {
    json::Object paths = loadAiPaths(sessionID);
    // Already recorded for this session: writing the same ledger again changes nothing.
    if (const json::Value* seen = paths.find(path); seen != nullptr && seen->asBool()) return ok();
    paths.set(std::string(path), true);
    json::Object ledger =
        json::record({{"sessionId", std::string(sessionID)}, {"paths", std::move(paths)}});
    QT_TRY_ASSIGN(std::string text, json::write(ledger));
    return platform::writeFileAtomic(aiPathsLedgerPath(), text, 0644);
  });
}

std::optional<std::string> fileContentSHA(const std::string& path) {
  auto data = platform::readFile(path);
  if (!data) return std::nullopt;
  return platform::sha256Hex(*data);
}

std::string hashString(std::string_view text) { return platform::sha256Hex(text); }

}  // namespace qt::pipeline
