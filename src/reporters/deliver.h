// How the background reporters deliver their events: through the local buffer (redacted and
// signed like every captured event), then the running outbox posts them; where none runs, one
// post with the shared client. Failures go to the debug output only.
#pragma once

#include <string_view>

#include "pipeline/event.h"
#include "state/device.h"

namespace qt::reporters {

// Buffers and posts the event; `what` names it in the debug lines ("<what> buffer error: ...",
// "<what> send error: ...").
void deliverReport(std::string_view what, const state::Session& session, pipeline::Event event);

}  // namespace qt::reporters
