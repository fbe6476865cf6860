// The developer keys the service accepts, from a keys file and from the command line. Keys are
// kept only as SHA-256 digests and compared in constant time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qt::server {

class ApiKeys {
 public:
  // Adds one key; surrounding white space is removed and an empty key is refused.
  Status add(std::string_view key);
  // Adds every key of a file: one per line, blank lines and lines starting with '#' skipped.
  Status addFile(const std::string& path);

  bool empty() const { return digests_.empty(); }
  size_t size() const { return digests_.size(); }
  // True when key is one of the configured keys. The time taken does not depend on which key
  // matched, on how much of a key matched, or on the key's length.
  bool contains(std::string_view key) const;
  // True when a key is in both sets.
  bool sharesKeyWith(const ApiKeys& other) const;

 private:
  std::vector<std::string> digests_;  // SHA-256, hex
};

}  // namespace qt::server
