#include "pipeline/signing.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "state/state_dir.h"

namespace qt::pipeline {

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Conversion to int64 truncating toward zero and saturating at the limits.
int64_t saturatingInt(double d) {
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Beyond 2^53 an integer's digits do not survive the service's reading of the line, which
// turns every number into a double; hash the double it will read.
constexpr int64_t kExactDoubleLimit = int64_t{1} << 53;

// The service hashes the strings it decodes from the line, where each byte that is not UTF-8
// has become U+FFFD; hash those characters rather than the "\ufffd" escape of the line.
void appendCanonicalString(std::string& out, const std::string& s) {
  size_t i = 0;
  while (i < s.size() && json::utf8SequenceLength(s, i) != 0) i += json::utf8SequenceLength(s, i);
  if (i == s.size()) {
    json::appendQuoted(out, s);
    return;
  }
  std::string valid;
  valid.reserve(s.size() + 8);
  for (i = 0; i < s.size();) {
    size_t len = json::utf8SequenceLength(s, i);
    valid.append(len ? s.substr(i, len) : std::string("\xEF\xBF\xBD"));
    i += len ? len : 1;
  }
  json::appendQuoted(out, valid);
}

Status appendCanonicalDouble(std::string& out, double d) {
  if (std::isnan(d)) return Error(ErrorKind::kInvalidArgument, "json: unsupported value: NaN");
  if (std::isinf(d)) {
    return Error(ErrorKind::kInvalidArgument,
                 d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  int64_t i = saturatingInt(d);
  if (static_cast<double>(i) == d) {
    appendInt(out, i);
  } else {
    json::appendDouble(out, d);
  }
  return ok();
}

Status appendCanonicalScalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      out += "null";
      return ok();
    case json::Type::kBool:
      out += v.boolValue() ? "true" : "false";
      return ok();
    case json::Type::kInt: {
      int64_t i = v.intValue();
      if (i > kExactDoubleLimit || i < -kExactDoubleLimit) {
        return appendCanonicalDouble(out, static_cast<double>(i));
      }
      appendInt(out, i);
      return ok();
    }
    case json::Type::kDouble:
      return appendCanonicalDouble(out, v.doubleValue());
    case json::Type::kString:
      appendCanonicalString(out, v.stringValue());
      return ok();
    default:
      return ok();
  }
}

// Walks the value with an explicit stack, so that deeply nested payloads fit small thread
// stacks. A record keeps its declared order and exact integers; it is hashed as the service
// sees it after a round trip through its JSON text: sorted members, numbers as doubles.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  Status run(const json::Value& root) {
    QT_TRY(enter(root));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.size) {
        out_.push_back(f.value->isArray() ? ']' : '}');
        stack_.pop_back();
        continue;
      }
      if (f.next++ > 0) out_.push_back(',');
      const json::Value* child = nullptr;
      if (f.value->isArray()) {
        child = &f.value->arrayValue()[f.next - 1];
      } else {
        const auto& member = f.value->objectValue().members()[f.next - 1];
        json::appendQuoted(out_, member.first);  // a map is kept in key byte order
        out_.push_back(':');
        child = &member.second;
      }
      QT_TRY(enter(*child));
    }
    return ok();
  }

 private:
  struct Frame {
    const json::Value* value;
    size_t size;
    size_t next;
  };

  Status enter(const json::Value& v) {
    if (v.isArray()) {
      out_.push_back('[');
      stack_.push_back({&v, v.arrayValue().size(), 0});
      return ok();
    }
    if (!v.isObject()) return appendCanonicalScalar(out_, v);
    const json::Value* object = &v;
    if (!v.objectValue().sorted()) {
      QT_TRY_ASSIGN(std::string text, json::write(v));
      QT_TRY_ASSIGN(json::Value generic, json::parse(text));
      readBack_.push_back(std::make_unique<json::Value>(std::move(generic)));
      object = readBack_.back().get();
    }
    out_.push_back('{');
    stack_.push_back({object, object->objectValue().size(), 0});
    return ok();
  }

  std::string& out_;
  std::vector<Frame> stack_;
  std::vector<std::unique_ptr<json::Value>> readBack_;
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The offset of the last byte before `end` (and not before end - limit) for which pred holds,
// or -1. Reads backwards in blocks that grow from 4 KiB, since the answer is usually close.
template <typename Pred>
Result<int64_t> findBackward(int fd, int64_t end, int64_t limit, Pred pred) {
  std::string buf;
  size_t block = 4096;
  int64_t lo = std::max<int64_t>(0, end - limit);
  for (int64_t hi = end; hi > lo;) {
    int64_t start = std::max<int64_t>(lo, hi - static_cast<int64_t>(block));
    buf.resize(static_cast<size_t>(hi - start));
    QT_TRY(platform::readFullAt(fd, start, buf.data(), buf.size()));
    for (int64_t i = hi - 1; i >= start; --i) {
      if (pred(i, buf[static_cast<size_t>(i - start)])) return i;
    }
    hi = start;
    block = std::min<size_t>(block * 2, size_t{1} << 20);
  }
  return int64_t{-1};
}

// Where the buffer's whole lines end: a write cut off by a crash or a full disk leaves a
// fragment without a line feed, which is no event and must not decide the chain.
Result<int64_t> endOfWholeLines(int fd) {
  QT_TRY_ASSIGN(int64_t size, platform::fileSize(fd));
  if (size == 0) return size;
  char last = 0;
  QT_TRY(platform::readFullAt(fd, size - 1, &last, 1));
  if (last == '\n') return size;
  const int64_t limit = static_cast<int64_t>(kMaxChainLine);
  QT_TRY_ASSIGN(int64_t newline,
                findBackward(fd, size, limit, [](int64_t, char c) { return c == '\n'; }));
  return newline + 1;
}

// The last non-blank whole line, trimmed, or "" when there is none.
Result<std::string> lastNonBlankLine(int fd) {
  QT_TRY_ASSIGN(int64_t size, endOfWholeLines(fd));
  int64_t lineEnd = size;  // the line feed that ends the wanted line, or the end of the file
  QT_TRY_ASSIGN(int64_t last, findBackward(fd, size, size, [&](int64_t i, char c) {
                  if (c == '\n') lineEnd = i;
                  return !isBlank(c);
                }));
  if (last < 0) return std::string();
  const int64_t limit = static_cast<int64_t>(kMaxChainLine);
  QT_TRY_ASSIGN(int64_t newline,
                findBackward(fd, last, limit, [](int64_t, char c) { return c == '\n'; }));
  int64_t lineStart = newline + 1;
  if (newline < 0 && last > limit) lineStart = -1;  // the start lies beyond the limit
  if (lineStart < 0 || lineEnd - lineStart > limit) {
    return Error(ErrorKind::kParse, "read buffer: line longer than 16777216 bytes");
  }
  std::string line(static_cast<size_t>(last + 1 - lineStart), '\0');
  QT_TRY(platform::readFullAt(fd, lineStart, line.data(), line.size()));
  return std::string(platform::trimSpace(line));
}

}  // namespace

std::string sessionKeyPath() { return platform::joinPath(state::stateDir(), "session.key"); }

namespace {
std::atomic<uint64_t> gKeyWrites{0};
}  // namespace

uint64_t sessionKeyWrites() { return gKeyWrites.load(); }

Status saveSessionSeed(const platform::Ed25519Seed& seed) {
  std::string path = sessionKeyPath();
  if (Status st = platform::makeDirs(platform::dirName(path), 0700); !st) {
    return wrap("mkdir state dir", st.error());
  }
  // Counted whether or not the write succeeds: a failed replace may have removed the file.
  Status st = platform::writeFileAtomic(path, platform::asBytes(seed), 0600, true);
  gKeyWrites.fetch_add(1);
  if (!st) return wrap("write session.key", st.error());
  return ok();
}

Status generateSessionKeypair() { return saveSessionSeed(platform::ed25519RandomSeed()); }

Result<std::optional<PrivateKey>> loadSessionKeypair() {
  auto data = platform::readStateFile(sessionKeyPath());
  if (!data) {
    if (data.error().kind() == ErrorKind::kNotFound) return std::optional<PrivateKey>();
    return data.error();
  }
  if (data->size() != 32) {
    return Error(ErrorKind::kInvalidArgument,
                 "session.key has invalid length " + std::to_string(data->size()));
  }
  platform::Ed25519Seed seed;
  std::copy(data->begin(), data->end(), seed.begin());
  return std::optional<PrivateKey>(platform::ed25519FromSeed(seed));
}

std::string publicKeyB64(const PrivateKey& key) {
  return platform::base64Encode(platform::asBytes(platform::ed25519PublicKey(key)));
}

std::string devicePubKeyB64() {
  auto key = loadSessionKeypair();
  if (!key || !key->has_value()) return {};
  return publicKeyB64(**key);
}

Result<std::string> readLastChainSig(const std::string& bufferPath) {
  auto fd = platform::openForRead(bufferPath);
  if (!fd) {
    if (fd.error().kind() == ErrorKind::kNotFound) return std::string();
    return fd.error();
  }
  QT_TRY_ASSIGN(std::string line, lastNonBlankLine(fd->get()));
  if (line.empty()) return std::string();
  QT_TRY_ASSIGN(json::Value v, json::parse(line));
  if (v.isNull()) return std::string();
  if (!v.isObject()) return Error(ErrorKind::kParse, "buffer line is not a JSON object");
  const json::Value* sig = v.get("sig");
  if (sig == nullptr || sig->isNull()) return std::string();
  if (!sig->isString()) return Error(ErrorKind::kParse, "buffer line: sig is not a string");
  return sig->stringValue();
}

Result<std::string> canonicalJSON(const json::Value& value) {
  std::string out;
  QT_TRY(CanonicalWriter(out).run(value));
  return out;
}

Result<std::string> buildSigningMessage(std::string_view prevSig, const Event& event) {
  QT_TRY_ASSIGN(std::string canonical, canonicalJSON(event.Data));
  std::string msg = "QLT-EVT-V1\n";
  for (std::string_view part :
       {std::string_view(event.ID), std::string_view(event.SessionID), std::string_view(event.Ts),
        std::string_view(event.Kind), std::string_view(event.Source)}) {
    msg.append(part);
    msg.push_back('\n');
  }
  appendInt(msg, event.V);
  msg.push_back('\n');
  msg += platform::sha256Hex(canonical);
  msg.push_back('\n');
  msg.append(prevSig);
  msg.push_back('\n');
  return msg;
}

Result<std::string> signEvent(std::string_view prevSig, const PrivateKey& key, const Event& event) {
  QT_TRY_ASSIGN(std::string msg, buildSigningMessage(prevSig, event));
  return platform::hexEncode(platform::asBytes(platform::ed25519Sign(key, msg)));
}

Status verifyEventSignature(std::string_view pubKeyB64, const Event& event) {
  auto pub = platform::base64Decode(pubKeyB64);
  if (!pub || pub->size() != 32) {
    return Error(ErrorKind::kInvalidArgument, "invalid device public key");
  }
  auto sig = platform::hexDecode(event.Sig);
  if (!sig || sig->size() != 64 || event.Sig.size() != 128) {
    return Error(ErrorKind::kInvalidArgument, "invalid signature encoding");
  }
  QT_TRY_ASSIGN(std::string msg, buildSigningMessage(event.PrevSig, event));
  platform::Ed25519PublicKey key;
  platform::Ed25519Signature signature;
  std::copy(pub->begin(), pub->end(), key.begin());
  std::copy(sig->begin(), sig->end(), signature.begin());
  if (!platform::ed25519Verify(key, msg, signature)) {
    return Error(ErrorKind::kInvalidArgument, "signature does not verify");
  }
  return ok();
}

}  // namespace qt::pipeline
