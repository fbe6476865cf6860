#include "pipeline/buffer.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "json/writer.h"
#include "pipeline/redact.h"
#include "pipeline/signing.h"
#include "platform/file_io.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "state/state_dir.h"

namespace qt::pipeline {

namespace {

// The session key, read once and again only when its file changes. The file is looked at
// again at most once a second (a key replaced by another process signs from the next second
// on), and at once when the state directory moved or this process wrote the key.
constexpr int64_t kKeyCheckPeriodMs = 1000;

struct KeyCache {
  std::mutex mu;
  bool loaded = false;
  std::string path;
  uint64_t writes = 0;
  int64_t checkedAtMs = 0;
  std::optional<platform::FileInfo> file;  // none when the key file could not be looked at
  std::optional<PrivateKey> key;
  std::string publicB64;  // of key; empty without one
};

KeyCache& keyCache() {
  static KeyCache* cache = new KeyCache();  // threads may append while the process exits
  return *cache;
}

Result<std::optional<PrivateKey>> cachedSessionKey() {
  KeyCache& c = keyCache();
  std::lock_guard lock(c.mu);
  std::string path = sessionKeyPath();
  uint64_t writes = sessionKeyWrites();
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const bool same = c.loaded && path == c.path && writes == c.writes;
  if (same && nowMs - c.checkedAtMs < kKeyCheckPeriodMs) return c.key;  // a steady clock
  auto info = platform::statFile(path);
  std::optional<platform::FileInfo> file;
  if (info) file = *info;
  c.checkedAtMs = nowMs;
  const bool unchanged =
      file.has_value() == c.file.has_value() && (!file || platform::sameVersion(*file, *c.file));
  if (same && unchanged) return c.key;
  auto key = loadSessionKeypair();
  if (!key) {
    c.loaded = false;
    return key.error();
  }
  c.key = std::move(*key);
  c.publicB64 = c.key ? publicKeyB64(*c.key) : std::string();
  c.loaded = true;
  c.path = std::move(path);
  c.writes = writes;
  c.file = file;
  return c.key;
}

}  // namespace

std::string sessionPublicKeyB64() {
  if (!cachedSessionKey()) return {};
  KeyCache& c = keyCache();
  std::lock_guard lock(c.mu);
  return c.publicB64;
}

namespace {

// The signature this process wrote last and the buffer as it left it: while the buffer is
// still that file at that size, nobody else appended and the lookup from the file is skipped.
struct LastWrite {
  std::mutex mu;
  platform::FileIdentity buffer;
  std::string sig;
  bool valid = false;
};

LastWrite& lastWrite() {
  static LastWrite* last = new LastWrite();
  return *last;
}

// The signature of the buffer's last line when this process wrote that line: the buffer is
// still the file it wrote to, at the size it left it, so nobody else appended since.
std::optional<std::string> ownLastSig(const platform::FileIdentity& now) {
  LastWrite& w = lastWrite();
  std::lock_guard lock(w.mu);
  if (w.valid && w.buffer.sameFile(now) && w.buffer.Size == now.Size) return w.sig;
  return std::nullopt;
}

std::string previousSig(const std::string& path, const std::optional<std::string>& own) {
  if (own) return *own;
  auto last = readLastChainSig(path);
  if (last) return std::move(*last);
  state::hookDebugf("read last chain sig: {}", last.error().message());
  return {};
}

void rememberWrite(const platform::FileIdentity& after, const std::string& sig) {
  LastWrite& w = lastWrite();
  std::lock_guard lock(w.mu);
  w.buffer = after;
  w.sig = sig;
  w.valid = true;
}

// Signs the event against the buffer's last line when a key is available. A missing key or an
// unreadable last signature is not an error: the event goes unsigned or starts a new chain.
Status signForBuffer(const std::string& path, const std::optional<std::string>& own, Event& event) {
  auto key = cachedSessionKey();
  if (!key) {
    state::hookDebugf("load session keypair: {}", key.error().message());
    return ok();
  }
  if (!key->has_value()) return ok();
  std::string prev = previousSig(path, own);
  auto sig = signEvent(prev, **key, event);
  if (!sig) return wrap("sign event", sig.error());
  event.Sig = std::move(*sig);
  event.PrevSig = std::move(prev);
  return ok();
}

// The buffer's descriptor, kept open from one append to the next while the path still names
// that file, so that an append costs no open and close. This process's appends take turns on
// it: flock lets every holder of one descriptor in at once.
struct OpenBuffer {
  std::mutex mu;
  platform::KeptFile file;
  int pid = 0;  // the process that opened it

  // Opens the path (creating its directory, 0755, and the file, 0644, when missing) unless
  // the descriptor open is still the file the path names.
  Status open(const std::string& want) {
    // A forked child holds its parent's descriptor, whose lock would not exclude the parent.
    if (pid == platform::currentPid() && file.current(want)) return ok();
    file.Fd.reset();
    auto opened = platform::openForAppend(want, 0644);
    if (!opened && opened.error().kind() == ErrorKind::kNotFound) {
      QT_TRY(platform::makeDirs(platform::dirName(want), 0755));
      opened = platform::openForAppend(want, 0644);
    }
    if (!opened) return opened.error();
    QT_TRY(file.keep(std::move(*opened), want));
    pid = platform::currentPid();
    return ok();
  }
};

OpenBuffer& openBuffer() {
  static OpenBuffer* buffer = new OpenBuffer();  // threads may append while the process exits
  return *buffer;
}

// A buffer cut off after a partial write ends without a line feed; the new line must not be
// glued onto that fragment. A last line this process wrote is whole.
Result<bool> endsInsideALine(int fd, int64_t size, bool ownLastLine) {
  if (size == 0 || ownLastLine) return false;
  char last = 0;
  QT_TRY(platform::readFullAt(fd, size - 1, &last, 1));
  return last != '\n';
}

// Returns the bytes written: the line, and the line feed that closes a cut one before it.
Result<int64_t> appendLine(int fd, int64_t size, bool ownLastLine, const std::string& json) {
  QT_TRY_ASSIGN(bool cut, endsInsideALine(fd, size, ownLastLine));
  std::string line;
  line.reserve(json.size() + 2);
  if (cut) line.push_back('\n');
  line += json;
  line.push_back('\n');
  // One write for the whole line; a short write is continued until it is complete.
  QT_TRY(platform::writeAll(fd, line));
  return static_cast<int64_t>(line.size());
}

// The event's buffer line from the JSON form the redaction already made of it (empty: none).
// The signature members come last in that form, so only they are added.
Result<std::string> bufferJSON(const Event& event, std::string encoded) {
  if (encoded.empty() || encoded.back() != '}') return marshalEvent(event);
  if (event.Sig.empty()) return encoded;
  encoded.pop_back();
  encoded += ",\"sig\":";
  json::appendQuoted(encoded, event.Sig);
  if (!event.PrevSig.empty()) {
    encoded += ",\"prevSig\":";
    json::appendQuoted(encoded, event.PrevSig);
  }
  encoded.push_back('}');
  return encoded;
}

}  // namespace

Status appendEventToLocalBuffer(Event& event, int64_t* endOffset) {
  // An event that arrives signed is encoded again once its new signature is set.
  bool unsignedBefore = event.Sig.empty() && event.PrevSig.empty();
  std::string encoded;
  scrubEvent(&event, unsignedBefore ? &encoded : nullptr);
  const std::string path = state::hookBufferPath();
  OpenBuffer& buffer = openBuffer();
  std::lock_guard turn(buffer.mu);
  QT_TRY(buffer.open(path));
  int fd = buffer.file.Fd.get();
  QT_TRY_ASSIGN(DescriptorLock lock, DescriptorLock::acquire(fd, path));
  QT_TRY_ASSIGN(platform::FileIdentity before, platform::fileIdentity(fd));
  const std::optional<std::string> own = ownLastSig(before);
  QT_TRY(signForBuffer(path, own, event));
  QT_TRY_ASSIGN(std::string json, bufferJSON(event, std::move(encoded)));
  auto written = appendLine(fd, before.Size, own.has_value(), json);
  if (!written) {
    // A write cut short (a full disk) must not leave a partial line for the next event to
    // follow: the buffer goes back to its last whole line, under the same lock.
    (void)platform::truncateTo(fd, before.Size);
    std::lock_guard last(lastWrite().mu);
    lastWrite().valid = false;  // what the file holds now is unknown
    return written.error();
  }
  // Every writer appends under the lock this process still holds, so the file now ends where
  // this line does.
  platform::FileIdentity after = before;
  after.Size += *written;
  if (!event.Sig.empty()) rememberWrite(after, event.Sig);
  if (endOffset != nullptr) *endOffset = after.Size;
  return ok();
}

int64_t countBufferLines(const std::string& path) {
  auto fd = platform::openForRead(path);
  if (!fd) return 0;
  platform::LineScanner scanner(fd->get(), kMaxBufferLine);
  int64_t count = 0;
  for (std::string_view line; scanner.next(line);) count += line.empty() ? 0 : 1;
  return count;
}

}  // namespace qt::pipeline
