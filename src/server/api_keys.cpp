#include "server/api_keys.h"

#include <sodium.h>

#include "platform/env.h"
#include "platform/fs.h"

namespace qt::server {
namespace {

std::array<unsigned char, 32> digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

}  // namespace

Status ApiKeys::add(std::string_view key) {
  key = platform::trimSpace(key);
  if (key.empty()) return Error(ErrorKind::kInvalidArgument, "empty API key");
  // Initialized here, before any request thread hashes a key.
  if (sodium_init() < 0) return Error("crypto library unavailable");
  digests_.push_back(digest(key));
  return ok();
}

Status ApiKeys::addFile(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return wrap("read keys file", text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = platform::trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    QT_TRY(add(line));
  }
  return ok();
}

bool ApiKeys::contains(std::string_view key) const {
  // Comparing digests hides the key's length; visiting every key hides which one matched.
  const auto want = digest(key);
  int matched = 0;
  for (const auto& d : digests_) matched |= sodium_memcmp(d.data(), want.data(), d.size()) == 0;
  return matched != 0;
}

}  // namespace qt::server
