/*
 * Keeps API keys only as hex SHA-256 digests. add trims and hashes one key, and addFile passes
 * each usable line of a file to add. contains hashes the presented key and checks it against every
 * stored digest without stopping early, while sharesKeyWith compares two sets digest by digest.
 */
#include "server/api_keys.h"

#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace qt::server {
namespace {

// Equal-length texts compared without an early exit.
bool sameDigest(const std::string& a, const std::string& b) {
  // Seeding diff with the length difference means texts of unequal length never compare equal,
  // while the loop reads only as far as the shorter text.
  size_t diff = a.size() ^ b.size();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Status ApiKeys::add(std::string_view key) {
  key = platform::trimSpace(key);
  if (key.empty()) return Error(ErrorKind::kInvalidArgument, "empty API key");
  digests_.push_back(platform::sha256Hex(key));
  return ok();
}

Status ApiKeys::addFile(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return wrap("read keys file", text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = platform::trimSpace(rest.substr(0, end));
    // A last line without a newline is taken whole, because substr with npos runs to the end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    QT_TRY(add(line));
  }
  return ok();
}

bool ApiKeys::contains(std::string_view key) const {
  // Comparing digests hides the key's length; visiting every key hides which one matched.
  const std::string want = platform::sha256Hex(key);
  bool matched = false;
  for (const auto& d : digests_) matched |= sameDigest(d, want);
  return matched;
}

bool ApiKeys::sharesKeyWith(const ApiKeys& other) const {
  for (const auto& d : digests_) {
    for (const auto& o : other.digests_) {
      if (sameDigest(d, o)) return true;
    }
  }
  return false;
}

}  // namespace qt::server
