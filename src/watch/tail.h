// Tailing the agents' JSON-lines files: the complete lines appended since the recorded offset,
// prepared (trimmed, redacted) for a processor, and one processor kept per file for the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/event.h"
#include "platform/clock.h"
#include "watch/delivery.h"
#include "watch/watcher_state.h"

namespace qt::watch {

// Per file path: bytes already consumed, always the end of a complete line.
using FileOffsets = std::map<std::string, int64_t>;

// A line longer than this is skipped (once), never held in memory whole.
inline constexpr size_t kMaxWatchLine = 8 * 1024 * 1024;

// The recorded offset of the path, 0 when there is none.
int64_t recordedOffset(const FileOffsets& offsets, const std::string& path);

struct TailCounts {
  int64_t events = 0;  // as counted by the line handler
  int64_t bytes = 0;   // bytes consumed
};

// For a processor whose events depend on every earlier line of its file, not only on those
// since it last held nothing (the Codex watcher's: the session's token totals and working
// directory, calls answered turns later). One that has read none of the file is first handed
// the lines before where its reading starts, making no events, and lets go unoffered what it
// held at each point where the stopped run let events go after a quiet spell (FileMark::Quiet):
// it then goes on as that run would have.
struct CatchUp {
  std::function<bool()> unread;                   // the processor has read none of the file
  std::function<void(const std::string&)> learn;  // one prepared line, its events dropped
  std::function<void()> letGo;                    // a quiet spell, its events dropped
  // Whether it holds events that a quiet spell would let go (FileMark::Holding): a file at its
  // offset is caught up then too, so that they still go out.
  std::function<bool()> holding;
};

// What a watcher does with the lines and events of a file.
struct TailHandlers {
  // The events of one prepared (trimmed, redacted, non-blank) line.
  std::function<std::vector<pipeline::Event>(const std::string&)> process;
  // Offers one event; on kKeep fills the prepared event to offer again later.
  std::function<EventFate(const pipeline::Event&, pipeline::Event*)> offer;
  // Offers a kept event again.
  std::function<EventFate(const pipeline::Event&)> retry;
  // Called after a line whose events counted, with the file's offset now past it: recording
  // it there means a crash never reads those events again. May be empty.
  // With the file's window as it stands after the line (windowAt -1: closed), the kinds of
  // the events the line offered, and whether the processor holds events a quiet spell would let
  // go (CatchUp::holding).
  std::function<void(const std::string& path, int64_t offset, int64_t windowAt,
                     const std::vector<std::string>& offeredKinds, bool holding)>
      commit;
  // Called before a line's events are offered, with the offset past the line and their ids,
  // so that a crash between the buffer and the commit can be settled. May be empty.
  std::function<void(const std::string& path, int64_t offset, const std::vector<std::string>& ids)>
      intend;
  // Whether the file's processor still holds what earlier lines gathered (FileMark's window).
  // May be empty: the processor never does.
  std::function<bool()> holdsState;
  // Empty members: the processor needs no earlier lines.
  CatchUp catchUp = {};
};

// A window no longer than this (events made in it, bytes of the file) is read again after a
// stop; a longer one is given up, and what its processor held is lost with the process.
inline constexpr size_t kMaxWindowEvents = 2000;
inline constexpr int64_t kMaxWindowBytes = 32 << 20;

// Reads the complete lines after the path's recorded offset, hands every non-blank prepared
// line to the handlers and moves the offset past them. Logs "<watcher>: sent N event(s) from
// <file>" when any counted (without an outbox). Nothing when the file cannot be opened as a
// regular file.
// - A file met for the first time (no offset) starts after its lines stamped before the
//   window, so a conversation already running is captured from its new lines on.
// - A file that shrank below its offset, or is another file than the one the offset was
//   recorded for, is read from its start.
// - A line over kMaxWatchLine is skipped once and reported.
// - An event the buffer cannot take is kept with the rest of its line's events and the offset
//   stays before that line; the next tail offers them first and then reads on.
TailCounts tailFile(std::string_view watcher, const std::string& path,
                    claudeWatchProgress& progress, platform::Time window,
                    const TailHandlers& handlers);

// A watcher's handlers: its processor and its way to offer an event; kept events retried as
// prepared, and every line's intent and offset recorded in the journal beside progressPath,
// failures reported under the watcher's name ("claude-watcher", "codex-watcher").
TailHandlers journaledTailHandlers(
    std::string_view watcher, const std::string& progressPath,
    std::function<std::vector<pipeline::Event>(const std::string&)> process,
    std::function<EventFate(const pipeline::Event&, pipeline::Event*)> offer,
    std::function<EventFate(const pipeline::Event&)> retry,
    std::function<bool()> holdsState = nullptr);

// Forgets the file's window and any lines to read again: its offset was moved past them.
void forgetWindow(claudeWatchProgress& progress, const std::string& path);
// Adds the events a file's processor let go after a quiet spell to the file's window, or
// closes the window when the processor holds nothing more (or an event had to be kept), and
// records that in the journal beside progressPath.
void flushedIntoWindow(const std::string& progressPath, claudeWatchProgress& progress,
                       const std::string& path, const std::vector<pipeline::Event>& events,
                       bool processorHoldsState);

// Records that a file's processor let events go after a quiet spell where it has read up to
// (the file's offset), for a processor catching up there (CatchUp), in the journal beside
// progressPath too (none when empty). Nothing when no event went, or when one had to be kept:
// a processor catching up then makes them again.
void recordQuietFlush(const std::string& progressPath, claudeWatchProgress& progress,
                      const std::string& path, const std::vector<pipeline::Event>& events);

// Offers the events a file's processor let go after a quiet spell, behind any of the file's
// events still kept: from the first the buffer refuses on, everything is kept for the file's
// next tail. Returns how many counted.
int64_t offerFlushedEvents(
    const std::string& path, const std::vector<pipeline::Event>& events,
    const std::function<EventFate(const pipeline::Event&, pipeline::Event*)>& offer);

// Keeps an event (of a stale flush) that the buffer could not take, or that must wait behind
// one, to be offered again at the path's next tail before anything newer of that file.
// prepared: as offerWatchEvent filled it (offered again with retry, else with offer).
void keepEvent(const std::string& path, pipeline::Event event, bool prepared);
// True when events of the path wait to be offered again.
bool hasKeptEvents(const std::string& path);
// The files below dir with events waiting to be offered again: a poll that reads only the
// files that changed reads these too, so kept events do not wait for the next full walk.
std::vector<std::string> filesWithKeptEvents(const std::string& dir);
// True when the file found by the walk needs no reading: the same file, at its offset, with
// nothing kept for it, and no window to read again (one its processor, holding nothing, did
// not open).
bool tailIsCurrent(const claudeWatchProgress& progress, const std::string& path, int64_t size,
                   uint64_t device, uint64_t inode, bool processorHoldsState = false);

// The offset of the first line to read in a file met for the first time: past every line
// whose "timestamp" lies before the window (lines without one go with the lines before them).
int64_t firstOffsetInWindow(int fd, platform::Time window);

// The processor kept for the path, made by make() at its first use.
template <typename Processor, typename Make>
Processor& processorFor(std::map<std::string, std::unique_ptr<Processor>>& table,
                        const std::string& path, Make make) {
  auto& slot = table[path];
  if (!slot) slot = make();
  return *slot;
}

}  // namespace qt::watch
