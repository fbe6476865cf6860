/*
 * Computes a relative path lexically. Both paths are cleaned and split into elements, and the
 * shared leading elements are skipped. The result is one ".." for each remaining base element,
 * followed by the remaining target elements.
 */
#include "platform/relpath.h"

#include <algorithm>
#include <vector>

#include "platform/fs.h"

namespace qt::platform {

namespace {

// Empty pieces from leading, trailing or repeated slashes are skipped, so "/a/b" gives ["a", "b"];
// whether a path is rooted is checked separately.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Example: base "/a/b" and target "/a/c/d" share one element, giving ".." then "c/d", so "../c/d".
std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base);
  std::string t = cleanPath(target);
  if (b == t) return ".";
  // A base of "." has no elements, so with target "x" the result is "x".
  if (b == ".") b.clear();
  bool baseRooted = !b.empty() && b[0] == '/';
  bool targetRooted = !t.empty() && t[0] == '/';
  if (baseRooted != targetRooted) return std::nullopt;
  std::vector<std::string_view> be = elements(b);
  std::vector<std::string_view> te = elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Climbing out of a ".." of the base would need to know what it names.
  if (common < be.size() && be[common] == "..") return std::nullopt;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(te[i]);
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace qt::platform
