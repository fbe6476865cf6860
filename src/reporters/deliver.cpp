#include "reporters/deliver.h"

#include "pipeline/delivery.h"
#include "pipeline/ingest.h"
#include "state/state_dir.h"

namespace qt::reporters {

void deliverReport(std::string_view what, const state::Session& session, pipeline::Event event) {
  auto outcome = pipeline::bufferAndPost(pipeline::sharedIngestClient(), session, event);
  if (!outcome.buffered) {
    state::hookDebugf("{} buffer error: {}", what, outcome.buffered.error().message());
  }
  if (!outcome.sent) state::hookDebugf("{} send error: {}", what, outcome.sent.error().message());
}

}  // namespace qt::reporters
