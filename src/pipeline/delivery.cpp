/*
 * Appends the event to the local buffer, then posts that same event whatever the append returned,
 * and reports both outcomes.
 */
#include "pipeline/delivery.h"

#include "pipeline/buffer.h"
#include "pipeline/ingest.h"

namespace qt::pipeline {

DeliveryOutcome bufferAndPost(HttpClient& client, const state::Session& session, Event& event) {
  DeliveryOutcome outcome;
  outcome.buffered = appendEventToLocalBuffer(event);
  outcome.sent = postEvent(client, session.ApiURL, session.SessionToken, event);
  return outcome;
}

}  // namespace qt::pipeline
