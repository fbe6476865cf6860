#include "pipeline/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "json/reader.h"
#include "pipeline/buffer.h"
#include "pipeline/event.h"
#include "pipeline/ingest.h"
#include "pipeline/signing.h"
#include "platform/env.h"
#include "platform/random.h"
#include "state/state_dir.h"

namespace qt::pipeline {

namespace {

using std::chrono::milliseconds;

// Lines read per pass; the cursor is saved after each pass.
constexpr size_t kBatchBytes = 1 << 20;
// While another process delivers, its cursor is read this often when events wait on it.
constexpr milliseconds kFollowPeriod{200};
constexpr milliseconds kIdlePeriod{2000};
// Fewer lines than this waiting go over one connection in buffer order: the service then meets
// the chain in order and has no gap to heal later. A longer backlog is spread over all of them.
constexpr size_t kSpreadFrom = 32;

struct Registry {
  std::mutex mu;
  std::set<Outbox*> running;
};
Registry& registry() {
  static Registry* r = new Registry();  // reporters may still wake it while the process exits
  return *r;
}

void logLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string kindOf(std::string_view line) {
  auto ev = unmarshalEvent(line);
  return ev ? ev->Kind : std::string("?");
}

Result<platform::FileIdentity> bufferIdentity() {
  QT_TRY_ASSIGN(platform::UniqueFd fd, platform::openForRead(state::hookBufferPath()));
  return platform::fileIdentity(fd.get());
}

// The cursor's offset when it refers to this buffer and still fits it; otherwise the buffer
// was replaced or cut, and it is read again from its start (a resend is harmless).
int64_t offsetIn(const DeliveryCursor& c, const platform::FileIdentity& buffer) {
  bool same = c.Device == buffer.Device && c.Inode == buffer.Inode;
  return same && c.Offset <= buffer.Size ? c.Offset : 0;
}

// The complete lines from offset on, at most about kBatchBytes of them (one longer line is
// read whole up to the chain's line limit; a longer one is returned cut, ending at its limit).
Result<std::string> readBatch(int fd, int64_t offset, int64_t size) {
  std::string buf;
  size_t want = kBatchBytes;
  for (;;) {
    size_t room = static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(want)));
    buf.resize(room);
    QT_TRY_ASSIGN(size_t got, platform::readAt(fd, offset, buf.data(), room));
    buf.resize(got);
    size_t end = buf.rfind('\n');
    if (end != std::string::npos) {
      buf.resize(end + 1);
      return buf;
    }
    if (got < room || offset + static_cast<int64_t>(got) >= size) return std::string();
    if (want > kMaxChainLine) return buf;  // a runaway line: skipped, never posted
    want *= 2;
  }
}

}  // namespace

// The batch's lines that end in a line feed and hold more than white space.
std::vector<Outbox::Line> Outbox::completeLines(std::string_view batch) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < batch.size()) {
    size_t nl = batch.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = platform::trimSpace(batch.substr(pos, nl + 1 - pos));
    if (!line.empty()) lines.push_back(Line{line, nl + 1});
    pos = nl + 1;
  }
  return lines;
}

std::string deliveryCursorPath() {
  return platform::joinPath(state::stateDir(), "buffer-cursor.json");
}
std::string deliveryLockPath() {
  return platform::joinPath(state::stateDir(), "buffer-delivery.lock");
}

Result<std::optional<DeliveryCursor>> loadDeliveryCursor() {
  auto text = platform::readFile(deliveryCursorPath());
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return std::optional<DeliveryCursor>();
    return text.error();
  }
  QT_TRY_ASSIGN(json::Value v, json::parse(*text));
  if (!v.isObject()) return Error(ErrorKind::kParse, "delivery cursor is not a JSON object");
  DeliveryCursor c;
  c.Device = static_cast<uint64_t>(v["device"].asInt());
  c.Inode = static_cast<uint64_t>(v["inode"].asInt());
  c.Offset = v["offset"].asInt();
  return std::optional<DeliveryCursor>(c);
}

Status saveDeliveryCursor(const DeliveryCursor& c) {
  std::string text =
      fmt::format("{{\"device\":{},\"inode\":{},\"offset\":{}}}\n", static_cast<int64_t>(c.Device),
                  static_cast<int64_t>(c.Inode), c.Offset);
  return platform::writeFileAtomic(deliveryCursorPath(), text, 0600);
}

Result<int64_t> countUndeliveredEvents() {
  auto fd = platform::openForRead(state::hookBufferPath());
  if (!fd) return fd.error().kind() == ErrorKind::kNotFound ? Result<int64_t>(0) : fd.error();
  QT_TRY_ASSIGN(platform::FileIdentity id, platform::fileIdentity(fd->get()));
  QT_TRY_ASSIGN(std::optional<DeliveryCursor> cursor, loadDeliveryCursor());
  int64_t offset = cursor ? offsetIn(*cursor, id) : 0;
  int64_t events = 0;
  std::string buf(1 << 16, '\0');
  bool inLine = false;
  while (offset < id.Size) {
    QT_TRY_ASSIGN(size_t got, platform::readAt(fd->get(), offset, buf.data(), buf.size()));
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c == '\n') {
        events += inLine ? 1 : 0;
        inLine = false;
      } else if (c != ' ' && c != '\r' && c != '\t') {
        inLine = true;
      }
    }
    offset += static_cast<int64_t>(got);
  }
  return events + (inLine ? 1 : 0);
}

Outbox::Outbox(OutboxOptions options) : options_(std::move(options)) {
  for (size_t i = 0; i < std::max<size_t>(1, options_.Connections); ++i) {
    clients_.push_back(newWatcherIngestClient());
  }
  // Claimed before the first append, so a fresh cursor starts where this run's events begin.
  claimDelivery();
  {
    std::lock_guard lock(registry().mu);
    registry().running.insert(this);
  }
  thread_ = std::thread([this] { run(); });
}

Outbox::~Outbox() {
  (void)takeAnswered(options_.DrainOnStop);
  {
    std::lock_guard lock(registry().mu);
    registry().running.erase(this);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Outbox::track(int64_t endOffset, std::string tag) {
  std::lock_guard lock(mu_);
  tracked_.push_back({endOffset, std::move(tag)});
}

void Outbox::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
}

std::vector<std::pair<std::string, int64_t>> Outbox::takeAnswered(milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!tracked_.empty()) {
    int64_t last = tracked_.back().end;
    woken_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, wait, [&] { return answered_ >= last || stopping_; });
  }
  std::vector<std::pair<std::string, int64_t>> out;
  while (!tracked_.empty() && tracked_.front().end <= answered_) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const auto& p) { return p.first == tracked_.front().tag; });
    if (it == out.end()) {
      out.emplace_back(tracked_.front().tag, 1);
    } else {
      ++it->second;
    }
    tracked_.pop_front();
  }
  return out;
}

bool Outbox::claimDelivery() {
  if (lock_) return true;
  auto lock = FileLock::tryAcquire(deliveryLockPath());
  if (!lock || !lock->has_value()) return false;
  lock_ = std::move(*lock);
  auto saved = loadDeliveryCursor();
  auto buffer = bufferIdentity();
  platform::FileIdentity id = buffer ? *buffer : platform::FileIdentity{};
  if (saved && saved->has_value()) {
    cursor_ = **saved;
    cursor_.Offset = offsetIn(cursor_, id);
  } else {
    // No cursor yet: nothing says the service has any of the buffer, so all of it is posted
    // (what an earlier version already delivered is stored once, by its id).
    cursor_ = DeliveryCursor{id.Device, id.Inode, 0};
  }
  cursor_.Device = id.Device;
  cursor_.Inode = id.Inode;
  answered(cursor_.Offset);
  return true;
}

void Outbox::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    Step s = step();
    lock.lock();
    if (s == Step::kMore || stopping_) continue;
    milliseconds wait = s == Step::kRetry  ? backoff_
                        : tracked_.empty() ? kIdlePeriod
                                           : kFollowPeriod;
    if (s == Step::kRetry) {
      // A failing service is not asked again early, however often new lines arrive.
      changed_.wait_for(lock, wait, [&] { return stopping_; });
    } else {
      changed_.wait_for(lock, wait, [&] { return stopping_ || woken_; });
    }
    woken_ = false;
  }
}

Outbox::Step Outbox::step() { return claimDelivery() ? deliver() : follow(); }

// Another process delivers: its cursor says how far the service has answered.
Outbox::Step Outbox::follow() {
  auto saved = loadDeliveryCursor();
  auto buffer = bufferIdentity();
  if (saved && saved->has_value() && buffer) {
    const DeliveryCursor& c = **saved;
    if (c.Device == buffer->Device && c.Inode == buffer->Inode) answered(c.Offset);
  }
  return Step::kIdle;
}

void Outbox::answered(int64_t offset) {
  {
    std::lock_guard lock(mu_);
    answered_ = offset;
  }
  changed_.notify_all();
}

// The buffer's descriptor, opened again only when the path no longer names the file it holds
// (replaced or removed): a step costs a look at the path, not an open and a close. -1: none.
int Outbox::openBuffer() {
  std::string path = state::hookBufferPath();
  if (buffer_.current(path)) return buffer_.Fd.get();
  buffer_.Fd.reset();
  auto fd = platform::openForRead(path);
  if (!fd || !buffer_.keep(std::move(*fd), std::move(path))) return -1;
  return buffer_.Fd.get();
}

Outbox::Step Outbox::deliver() {
  int fd = openBuffer();
  if (fd < 0) return Step::kIdle;
  auto id = platform::fileIdentity(fd);
  if (!id) return Step::kIdle;
  if (cursor_.Device != id->Device || cursor_.Inode != id->Inode || cursor_.Offset > id->Size) {
    cursor_ = DeliveryCursor{id->Device, id->Inode, 0};
  }
  if (cursor_.Offset >= id->Size) return Step::kIdle;
  auto batch = readBatch(fd, cursor_.Offset, id->Size);
  if (!batch || batch->empty()) return Step::kIdle;
  std::vector<Line> lines = completeLines(*batch);
  // The key as appends sign with it now: a key replaced while this runs (another process made
  // it afresh) must not leave every later event posted beside the old one and refused.
  if (std::string now = sessionPublicKeyB64(); now != devicePub_) {
    if (!devicePub_.empty()) previousPub_ = std::move(devicePub_);
    devicePub_ = std::move(now);
  }
  size_t done = postLines(lines);
  bool all = done == lines.size();
  // Up to the first line not answered; a runaway line at the batch's end is passed over.
  size_t pos = all ? batch->size() : done == 0 ? 0 : lines[done - 1].end;
  if (pos > 0) {
    cursor_.Offset += static_cast<int64_t>(pos);
    if (Status st = saveDeliveryCursor(cursor_); !st) {
      state::hookDebugf("save delivery cursor: {}", st.error().message());
    }
    answered(cursor_.Offset);
  }
  if (!all) return Step::kRetry;
  return cursor_.Offset < id->Size ? Step::kMore : Step::kIdle;
}

// How many lines from the first on the service answered; after the first one it did not, the
// rest wait for the retry.
size_t Outbox::postLines(const std::vector<Line>& lines) {
  if (clients_.size() > 1 && lines.size() >= kSpreadFrom) return postSpread(lines);
  return postInTurn(lines);
}

size_t Outbox::postInTurn(const std::vector<Line>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!settle(lines[i].text, post(clients_[0], lines[i].text))) return i;
  }
  return lines.size();
}

// Each connection takes the next line nobody has taken; after a failure no more are taken. Lines
// are handed out in order, so every line before a failed one has been posted and answered or
// failed itself; answered lines after it are posted again on the retry (the service stores an
// id once).
size_t Outbox::postSpread(const std::vector<Line>& lines) {
  std::vector<Posted> results(lines.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&](HttpClient& client) {
    while (!stop.load()) {
      size_t i = next.fetch_add(1);
      if (i >= lines.size()) return;
      results[i] = post(client, lines[i].text);
      if (!results[i].answered) stop.store(true);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t c = 1; c < clients_.size(); ++c) helpers.emplace_back(work, std::ref(clients_[c]));
  work(clients_[0]);
  for (auto& t : helpers) t.join();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!settle(lines[i].text, results[i])) return i;
  }
  return lines.size();
}

Outbox::Posted Outbox::post(HttpClient& client, std::string_view line) const {
  Status sent =
      ingestBodyWithClient(client, options_.BaseURL, options_.Key, std::string(line), devicePub_);
  const Error* http = sent ? nullptr : sent.error().find(ErrorKind::kIngestHTTP);
  if (http != nullptr && http->code() == 422 && !previousPub_.empty()) {
    // Refused as badly signed: a line appended before the key changed is signed with the old
    // one, which the service verifies it by.
    sent = ingestBodyWithClient(client, options_.BaseURL, options_.Key, std::string(line),
                                previousPub_);
  }
  if (sent) return Posted{true, std::nullopt};
  bool refused = isIngestRejection(sent.error());
  return Posted{refused, std::move(sent.error())};
}

// Takes in one line's answer, in buffer order: false (after scheduling a retry) when the
// service did not answer it.
bool Outbox::settle(std::string_view line, const Posted& posted) {
  if (!posted.answered) {
    failed(line, posted.error ? *posted.error : Error(ErrorKind::kNetwork, "not posted"));
    return false;
  }
  if (posted.error) {
    state::hookDebugf("{}: event rejected by backend ({}): {}", options_.Prefix, kindOf(line),
                      posted.error->message());
  }
  if (failing_) {
    logLine(fmt::format("{}: delivery resumed\n", options_.Prefix));
  }
  failing_ = false;
  backoff_ = milliseconds(0);
  return true;
}

// Reported once per outage, not once per retry.
void Outbox::failed(std::string_view line, const Error& error) {
  if (!failing_) {
    logLine(
        fmt::format("{}: send error ({}): {}\n", options_.Prefix, kindOf(line), error.message()));
  }
  failing_ = true;
  backoff_ = nextBackoff();
}

// Doubles from the minimum up to the maximum; each wait is drawn from its upper half so that
// many watchers do not retry in step.
milliseconds Outbox::nextBackoff() {
  milliseconds top =
      backoff_.count() == 0 ? options_.MinBackoff : std::min(backoff_ * 2, options_.MaxBackoff);
  unsigned char r[2];
  platform::randomBytes(r, sizeof r);
  auto half = top.count() / 2;
  auto jitter = half == 0 ? 0 : static_cast<int64_t>((r[0] << 8 | r[1]) % (half + 1));
  return milliseconds(top.count() - half + jitter);
}

bool wakeRunningOutboxes() {
  std::lock_guard lock(registry().mu);
  for (Outbox* o : registry().running) o->wake();
  return !registry().running.empty();
}

}  // namespace qt::pipeline
