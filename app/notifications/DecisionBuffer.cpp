/*
 * Packs a stored event and a yes-or-no answer into the fixed-layout message that answers a held
 * launch, with absent numbers sent as zero and an absent path as empty.
 */
#include "app/notifications/DecisionBuffer.h"

#include "enforcement/policy/records/QELEventProvider.h"

namespace trelvan {

qel::DecisionMessage decisionBufferFor(const qel::QELStoredEvent& event, bool deny) {
  qel::DecisionMessage message;
  message.type = deny ? qel::kLaunchDeny : qel::kLaunchAllow;
  message.vnodeId = event.vnode_id.value_or(0);
  message.pid = static_cast<std::int32_t>(event.pid.value_or(0));
  message.ppid = static_cast<std::int32_t>(event.parentPid.value_or(0));
  qel::populateBufferFromString(event.filePath.value_or(""), message.path, sizeof message.path);
  return message;
}

}  // namespace trelvan
