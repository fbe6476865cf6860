#include "pipeline/buffer.h"

#include "pipeline/redact.h"
#include "pipeline/signing.h"
#include "platform/file_io.h"
#include "platform/line_reader.h"
#include "state/state_dir.h"

namespace qt::pipeline {

namespace {

// Signs the event against the buffer's last line when a key is available. A missing key or an
// unreadable last signature is not an error: the event goes unsigned or starts a new chain.
Status signForBuffer(const std::string& path, Event& event) {
  auto key = loadSessionKeypair();
  if (!key) {
    state::hookDebugf("load session keypair: {}", key.error().message());
    return ok();
  }
  if (!key->has_value()) return ok();
  std::string prev;
  if (auto last = readLastChainSig(path); last) {
    prev = std::move(*last);
  } else {
    state::hookDebugf("read last chain sig: {}", last.error().message());
  }
  auto sig = signEvent(prev, **key, event);
  if (!sig) return wrap("sign event", sig.error());
  event.Sig = std::move(*sig);
  event.PrevSig = std::move(prev);
  return ok();
}

// A buffer cut off after a partial write ends without a line feed; the new line must not be
// glued onto that fragment.
Result<bool> endsInsideALine(int fd) {
  QT_TRY_ASSIGN(int64_t size, platform::fileSize(fd));
  if (size == 0) return false;
  char last = 0;
  QT_TRY(platform::readFullAt(fd, size - 1, &last, 1));
  return last != '\n';
}

Status appendLine(const std::string& path, const std::string& json) {
  QT_TRY_ASSIGN(platform::UniqueFd fd, platform::openForAppend(path, 0644));
  QT_TRY_ASSIGN(bool cut, endsInsideALine(fd.get()));
  std::string line;
  line.reserve(json.size() + 2);
  if (cut) line.push_back('\n');
  line += json;
  line.push_back('\n');
  // One write for the whole line; a short write is continued until it is complete.
  return platform::writeAll(fd.get(), line);
}

}  // namespace

Status appendEventToLocalBuffer(Event& event) {
  scrubEvent(&event);
  const std::string path = state::hookBufferPath();
  return withBufferLock(path, [&]() -> Status {
    QT_TRY(signForBuffer(path, event));
    QT_TRY_ASSIGN(std::string json, marshalEvent(event));
    return appendLine(path, json);
  });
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
