// The local event buffer: one JSON line per event, redacted and (with a session key) signed
// into a chain, appended under an exclusive lock on the buffer file. Never rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/event.h"
#include "pipeline/signing_lock_unix.h"
#include "util/result.h"

namespace qt::pipeline {

// Redacts the event in place, signs it against the buffer's last signature when a session key
// loads, and appends its JSON line. On return the event is exactly what was (or would have
// been) written, so the caller posts that same event. endOffset, when given, receives where
// the new line ends in the buffer.
Status appendEventToLocalBuffer(Event& event, int64_t* endOffset = nullptr);

// The public key (base64) of the session key that appends sign with, taken up again as they
// take it up when the key file changes; empty when there is no key.
std::string sessionPublicKeyB64();

// A buffer line longer than this ends a count of its lines.
inline constexpr size_t kMaxBufferLine = 16 * 1024 * 1024;
// The non-empty lines of a buffer file ("\r\n" counts as a line end; a last line without its
// line feed counts), read without the lock, up to the first over-long line; 0 when the file
// cannot be opened.
int64_t countBufferLines(const std::string& path);

}  // namespace qt::pipeline
