// The local buffer as the outbox: a sender thread posts every buffered line, in buffer order,
// until the service has answered it (2xx, or 400/422: refused for good), retrying failures with
// a bounded, jittered backoff. A long backlog is posted over a few kept-alive connections at
// once; the cursor still only passes lines whose answers, and those of every line before them,
// have come back. A delivery cursor beside the buffer remembers how far the
// service has answered and survives restarts. Several processes append to one buffer; the one
// holding the delivery lock posts, the others follow its cursor. Capture never waits for the
// network: callers append to the buffer, tell the outbox, and collect the answered counts later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/api.h"
#include "pipeline/signing_lock_unix.h"
#include "platform/file_io.h"
#include "util/result.h"

namespace qt::pipeline {

// "buffer-cursor.json" and "buffer-delivery.lock" in the state directory.
std::string deliveryCursorPath();
std::string deliveryLockPath();

// How far the service has answered the buffer: the buffer file it refers to and the offset
// just past the last answered line.
struct DeliveryCursor {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Offset = 0;
};
// nullopt when no cursor has been written yet.
Result<std::optional<DeliveryCursor>> loadDeliveryCursor();
Status saveDeliveryCursor(const DeliveryCursor& cursor);
// The buffered events the service has not answered yet (a last line still being written
// counts, as it does for the buffered total).
Result<int64_t> countUndeliveredEvents();

struct OutboxOptions {
  std::string Prefix;   // the messages' prefix ("claude-watcher")
  std::string Key;      // the developer key sent with every post
  std::string BaseURL;  // the ingest base URL; empty: the process's default
  std::chrono::milliseconds MinBackoff{250};
  std::chrono::milliseconds MaxBackoff{30000};
  // How long the destructor lets the sender finish what this process buffered.
  std::chrono::milliseconds DrainOnStop{3000};
  // Connections a long backlog is posted over at once; 1 posts strictly one after another.
  size_t Connections = 4;
};

class Outbox {
 public:
  explicit Outbox(OutboxOptions options);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // An event this process appended, its line ending at endOffset; tag groups the counts.
  void track(int64_t endOffset, std::string tag);
  // New lines are in the buffer: look now rather than at the next idle check.
  void wake();
  // Waits at most `wait` for the tracked events to be answered, then hands over how many
  // tracked events were answered since the last call, per tag in the order first tracked.
  std::vector<std::pair<std::string, int64_t>> takeAnswered(std::chrono::milliseconds wait);

 private:
  struct Tracked {
    int64_t end;
    std::string tag;
  };
  enum class Step { kIdle, kMore, kRetry };
  // A complete buffer line of a batch and the batch offset just past it.
  struct Line {
    std::string_view text;
    size_t end;
  };
  // What posting one line came to: answered (stored or refused for good) or not.
  struct Posted {
    bool answered = false;
    std::optional<Error> error;  // the refusal or the failure
  };

  void run();
  Step step();
  Step follow();
  Step deliver();
  static std::vector<Line> completeLines(std::string_view batch);
  size_t postLines(const std::vector<Line>& lines);
  size_t postInTurn(const std::vector<Line>& lines);
  size_t postSpread(const std::vector<Line>& lines);
  Posted post(HttpClient& client, std::string_view line) const;
  bool settle(std::string_view line, const Posted& posted);
  void failed(std::string_view line, const Error& error);
  void answered(int64_t offset);
  bool claimDelivery();
  int openBuffer();
  std::chrono::milliseconds nextBackoff();

  OutboxOptions options_;
  std::vector<HttpClient> clients_;  // one kept-alive connection each
  std::string devicePub_;            // the session key's, as of this delivery step
  std::string previousPub_;          // the one before it, while this run saw the key change
  std::optional<FileLock> lock_;     // held while this process delivers
  DeliveryCursor cursor_;
  // The buffer, kept open between steps while its path still names it (delivery thread only).
  platform::KeptFile buffer_;
  std::chrono::milliseconds backoff_{0};
  bool failing_ = false;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool woken_ = false;
  int64_t answered_ = 0;  // the cursor offset last seen
  std::deque<Tracked> tracked_;
  std::thread thread_;
};

// Wakes the outboxes running in this process; false when there is none (the caller then posts
// the event itself, and the next outbox to run delivers it anyway).
bool wakeRunningOutboxes();

}  // namespace qt::pipeline
