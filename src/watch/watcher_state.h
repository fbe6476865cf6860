// The files a transcript watcher keeps in the state directory: the progress record (byte
// offsets and workspace decisions per file) and the state record that publishes the watcher's
// liveness to other processes. Both the Claude Code and the Codex watcher use them, each on its
// own paths.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "state/device.h"
#include "util/result.h"

namespace qt::watch {

// A quiet spell changes what a Codex processor reports until the end of the turn after it (and
// a turn has one spell at most); older ones no longer matter to a processor catching up.
inline constexpr size_t kMaxQuietPoints = 4;

// Which file an offset belongs to, so that a file replaced under the same name is read from
// its start, and whether the offset lies inside a line too long to read.
struct FileMark {
  std::string ID;               // "<device>:<inode>"; empty when not known yet
  bool InsideLongLine = false;  // the rest of an over-long line is still to be skipped
  // Where the file's processor last held nothing (-1: it holds nothing now) and the kinds of
  // the events it made since. A process that starts without that processor reads the file again
  // from there, so that the events to come are made as they would have been, and offers only
  // what it makes beyond those kinds. JSON "window":{"at":N,"done":[...]}.
  int64_t WindowAt = -1;
  std::vector<std::string> WindowDone;
  // Lines read again up to this offset (-1: none) make events already offered, whose kinds are
  // these ("" for one offered that did not reach the buffer); each is offered only if its kind
  // is not among those still unmatched. Set for a window read again, and for a line whose events
  // were only partly buffered when a process stopped. JSON "replay":{"done":[...],"end":N}.
  int64_t ReplayEnd = -1;
  std::vector<std::string> ReplayDone;
  // For a processor that catches up on the file's earlier lines (CatchUp): the offsets at which
  // its events were let go after a quiet spell, the latest kMaxQuietPoints (JSON "quiet":[...]),
  // and whether it held events a quiet spell would let go where it stopped ("holding":true).
  std::vector<int64_t> Quiet;
  bool Holding = false;

  void closeWindow() {
    WindowAt = -1;
    WindowDone.clear();
  }
  void dropReplay() {
    ReplayEnd = -1;
    ReplayDone.clear();
  }
  // Keeps the latest kMaxQuietPoints, each once.
  void addQuietPoint(int64_t offset);
};

// Per file path: bytes already consumed (always the end of a complete line, or a point inside
// a line too long to read) and whether the file belongs to the workspace ("yes"/"no"; no entry
// = undecided). The record outlives the run, so that a restart resumes where the last run
// stopped.
struct claudeWatchProgress {
  std::map<std::string, int64_t> Offsets;
  std::map<std::string, std::string> Match;
  std::map<std::string, FileMark> Files;  // JSON "files", left out when empty
};

// A missing or unreadable file gives empty maps; entries of the wrong type are skipped.
// A record this process saved last (the moving save below) is handed back without reading the
// file again, as long as the file is unchanged since (same inode, size and modification time).
claudeWatchProgress loadWatchProgress(const std::string& path);
// Compact JSON {"offsets":{...},"match":{...}}, keys in byte order, mode 0644 (directory 0755
// created when missing), written through a ".tmp" sibling and a rename.
Status saveWatchProgress(const std::string& path, const claudeWatchProgress& progress);
// The same, keeping the record for the next load of the path.
// Writes "<watcher>: cannot save progress: ..." when saves start failing and "<watcher>:
// progress saved again" when they work again: once per change, not once per poll.
void reportProgressSave(std::string_view watcher, const Status& saved);
Status saveWatchProgress(const std::string& path, claudeWatchProgress&& progress);
// Records one file's new offset in a journal beside the progress file (path + ".journal", one
// JSON array ["<file>",<offset>] per line), cheap enough for every line whose events reached
// the buffer. Loading the progress file applies the journal after it; a full save empties it.
// With a window open (windowAt >= 0) the entry is ["<file>",<offset>,<windowAt>,["<kind>",...]]:
// the file's window starts there (a window starting elsewhere is replaced) and the kinds of the
// events the line offered join it; an entry without a window closes the file's window.
// Without a window, a processor that holds events a quiet spell would let go is recorded as
// ["<file>",<offset>,"holding"], and a quiet spell that let events go as
// ["<file>",<offset>,"quiet"].
enum class JournalMark { kNone, kHolding, kQuiet };
Status journalWatchProgress(const std::string& path, const std::string& file, int64_t offset,
                            int64_t windowAt = -1, const std::vector<std::string>& kinds = {},
                            JournalMark mark = JournalMark::kNone);
// Records, before a line's events are offered to the buffer, the offset past the line and the
// events' ids (["<file>",<offset>,["<id>",...]]; "" for an event not offered again). A process
// killed between the buffer append and the offset's record leaves this entry without its offset
// record; loading then looks for the ids at the end of the buffer: when the line's last event is
// there (and the file has no window open) the offset moves past the line, when only some of its
// events are the file is marked (FileMark) to read the line again for the others, so a restart
// neither buffers an event of that line twice nor drops the ones that had not reached the
// buffer. An offset record closes the file's window: what the processor held at that line is
// not known from the journal.
Status journalWatchIntent(const std::string& path, const std::string& file, int64_t offset,
                          const std::vector<std::string>& ids);

// The watcher state record. The Codex watcher's record is the same without the last two
// members, which are left out of the JSON when zero.
struct claudeWatcherState {
  int PID = 0;
  std::string StartedAt;
  std::string LogPath;        // omitted when empty
  std::string LastHeartbeat;  // omitted when empty
  int64_t EventsSent = 0;     // omitted when 0
  int64_t BytesConsumed = 0;  // omitted when 0
  bool Degraded = false;      // omitted when false
};

Result<claudeWatcherState> loadWatcherState(const std::string& path);
// Creates the directory (0755), then writes the record (0644) through a ".tmp" sibling.
Status saveWatcherState(const std::string& path, const claudeWatcherState& state);
// Removes the state file, ignoring errors. The progress file stays: the next run resumes
// from it.
void clearWatcherState(const std::string& statePath, const std::string& progressPath);
// Loads the state record and tests its process. A record of a process that is gone is stale:
// the state file is removed and no watcher counts as running.
std::pair<claudeWatcherState, bool> isWatcherRunning(const std::string& statePath,
                                                     const std::string& progressPath);

// The files of one watcher, resolved at every call, and the word its messages use.
struct WatcherPaths {
  const char* name;  // "claude" or "codex"
  std::string (*statePath)();
  std::string (*progressPath)();
  std::string (*logPath)();
};

// A restart catches up on what was written while no watcher ran for at most this long.
inline constexpr double kCatchUpSeconds = 24 * 3600;
// The start window of a run: the session's own, moved back to the last run's stop (less the
// same 120 seconds) when the progress file shows one within the catch-up limit.
platform::Time resumeWindow(const std::string& progressPath, platform::Time window,
                            platform::Time now);

// The state directory must not be writable by others: a looser one is tightened, and one that
// cannot be is refused with an error saying so.
Status secureStateDir(const std::string& dir);

// The same records through a watcher's own paths.
claudeWatchProgress loadProgress(const WatcherPaths& paths);
Status saveProgress(const WatcherPaths& paths, claudeWatchProgress&& progress);
Result<claudeWatcherState> loadState(const WatcherPaths& paths);
Status saveState(const WatcherPaths& paths, const claudeWatcherState& state);
void clearState(const WatcherPaths& paths);
std::pair<claudeWatcherState, bool> isRunning(const WatcherPaths& paths);

struct WatcherStart {
  state::Session session;
  claudeWatcherState state;  // as first saved
};

// The start-up every watcher shares: refuse to run beside a live twin (removing a stale
// record), and save the first state record for the session. Nothing is written on failure.
Result<WatcherStart> beginWatcher(const WatcherPaths& paths, const state::Session& session);

// Removes the watcher's state file when it goes out of scope, so that every exit after the
// first save leaves no stale liveness record behind.
class WatcherStateGuard {
 public:
  explicit WatcherStateGuard(const WatcherPaths& paths) : paths_(paths) {}
  ~WatcherStateGuard() { clearState(paths_); }
  WatcherStateGuard(const WatcherStateGuard&) = delete;
  WatcherStateGuard& operator=(const WatcherStateGuard&) = delete;

 private:
  const WatcherPaths& paths_;
};

}  // namespace qt::watch
