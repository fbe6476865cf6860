#include "reporters/deliver.h"

#include "pipeline/buffer.h"
#include "pipeline/ingest.h"
#include "pipeline/outbox.h"
#include "state/state_dir.h"

namespace qt::reporters {

void deliverReport(std::string_view what, const state::Session& session, pipeline::Event event) {
  if (auto st = pipeline::appendEventToLocalBuffer(event); !st) {
    state::hookDebugf("{} buffer error: {}", what, st.error().message());
  }
  // A running outbox posts it with the rest of the buffer, retrying until it is answered.
  if (pipeline::wakeRunningOutboxes()) return;
  // The same event as the buffer step left it: redacted, and signed when a key exists.
  Status sent = pipeline::postEvent(pipeline::sharedIngestClient(), session.ApiURL,
                                    session.SessionToken, event);
  if (!sent) state::hookDebugf("{} send error: {}", what, sent.error().message());
}

}  // namespace qt::reporters
