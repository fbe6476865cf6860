// The one delivery step every sender shares: append the event to the local buffer (redacted
// and, with a key, signed there), then post that same event. Callers word the failures.
#pragma once

#include "pipeline/api.h"
#include "pipeline/event.h"
#include "state/device.h"
#include "util/result.h"

namespace qt::pipeline {

struct DeliveryOutcome {
  Status buffered;  // the append to the local buffer
  Status sent;      // the post, made whatever the append gave
};

// Buffers the event, then posts it as the buffer step left it to the session's ingest base URL
// with the session's developer key. The event is left as posted.
DeliveryOutcome bufferAndPost(HttpClient& client, const state::Session& session, Event& event);

}  // namespace qt::pipeline
