/*
 * Implements the POSIX side of the file helpers. It does lexical path cleaning and joining,
 * creates a directory and its parents, reads through a descriptor checked to be a regular file,
 * and replaces a file by writing a new temporary beside it and renaming that into place. joinPath
 * and dirName return their results through cleanPath, so those results never hold doubled slashes
 * or "." elements. readFile and readStateFile share readAll and differ only in O_NOFOLLOW.
 * Failures come back as Status or Result values built from errno.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/random.h"

namespace qt::platform {

void UniqueFd::reset(int fd) {
  // A negative fd_ means nothing is owned, so resetting an empty holder closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Splits on '/', drops empty and "." parts, and lets ".." cancel the part before it. Example:
// "a/./b/../../.." gives "..", and "/../a" gives "/a" because ".." at the root is dropped.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A leading run of ".." in a relative path cannot be resolved lexically, so it is kept and
      // any later ".." stacks onto it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything cancelled out, as in "a/..", which gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string rather than the "." that cleanPath("") would give.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give cleanPath("/") = "/" rather than "."; "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // stat follows links, so a link to a directory counts as an existing directory.
    if (S_ISDIR(st.st_mode)) return ok();
    return Error(ErrorKind::kIo, "mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  // The recursion stops at "." and "/" and when dirName returns its input unchanged.
  if (parent != path && parent != "." && parent != "/") QT_TRY(makeDirs(parent, mode));
  // EEXIST is accepted so that a directory created by another process between the stat and the
  // mkdir is not an error.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return errnoError("mkdir " + path, errno);
  }
  return ok();
}

Result<UniqueFd> openRegular(const std::string& path, int extraFlags) {
  // Non-blocking, so that a FIFO or a device under a watched name cannot hold the caller in
  // open(); the type check then refuses everything that is not a plain file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags));
  if (!fd.valid()) return errnoError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorKind::kInvalidArgument, "open " + path + ": not a regular file");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Restores blocking reads once the file is known to be regular; if F_GETFL fails, the descriptor
  // stays non-blocking.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace {

Result<std::string> readAll(const std::string& path, int extraFlags) {
  QT_TRY_ASSIGN(UniqueFd fd, openRegular(path, extraFlags));
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until read returns 0; EINTR retries, and any other failure discards
    // what was already read.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A name no other process can guess, so nothing can be planted there before the write.
std::string temporarySibling(const std::string& path) {
  unsigned char bytes[8];
  identifierBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tmp = path + ".tmp-";
  // Each byte becomes two lowercase hex digits, high nibble first; for example 0x3c gives "3c", so
  // the suffix is 16 characters.
  for (unsigned char b : bytes) {
    tmp.push_back(kHex[b >> 4]);
    tmp.push_back(kHex[b & 0xf]);
  }
  return tmp;
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readAll(path, 0); }

Result<std::string> readStateFile(const std::string& path) { return readAll(path, O_NOFOLLOW); }

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool secret) {
  std::string tmp = temporarySibling(path);
  // O_EXCL with O_NOFOLLOW: the temporary is always a new file of this process, never the
  // target of a link planted beside the state file.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return errnoError("open " + tmp, errno);
  // Every failure after the open removes the temporary, so no stray sibling is left behind.
  auto fail = [&tmp](Error error) {
    ::unlink(tmp.c_str());
    return error;
  };
  // open applies the umask to mode; fchmod then sets exactly the bits asked for.
  if (secret && ::fchmod(fd.get(), mode) != 0) return fail(errnoError("chmod " + tmp, errno));
  if (Status st = writeAll(fd.get(), data); !st) return fail(wrap("write " + tmp, st.error()));
  // release() takes the descriptor from UniqueFd so it is not closed twice, and a close failure is
  // caught before the rename.
  if (::close(fd.release()) != 0) return fail(errnoError("close " + tmp, errno));
  // The temporary sits in the same directory, so rename replaces path in one step and readers see
  // either the old contents or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errnoError("rename " + tmp + " to " + path, errno));
  }
  return ok();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<DirTightening> tightenDirectory(const std::string& path) {
  struct stat st;
  // lstat comes first so that a missing path gives kAbsent and a link can be told apart from what
  // it names.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DirTightening::kAbsent;
    return errnoError("stat " + path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    // A link is judged by the directory it names; its own mode means nothing.
    if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error(ErrorKind::kIo, path + ": not a directory");
  mode_t loose = st.st_mode & (S_IWGRP | S_IWOTH);
  if (loose == 0) return DirTightening::kAlreadyTight;
  // Keeps all permission and special bits except group and other write; for example 0777 becomes
  // 0755.
  if (::chmod(path.c_str(), (st.st_mode & 07777) & ~(S_IWGRP | S_IWOTH)) != 0) {
    return errnoError("chmod " + path, errno);
  }
  return DirTightening::kTightened;
}

Status removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
  return ok();
}

}  // namespace qt::platform
