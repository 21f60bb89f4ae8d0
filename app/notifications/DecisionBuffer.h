#pragma once

#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/records/QELStoredEvent.h"

namespace trelvan {

// The answer to a held launch: 21 (deny) or 20 (allow), the file id, pid, parent pid and path
// (cut to fit and always terminated); every other byte zero.
qel::DecisionMessage decisionBufferFor(const qel::QELStoredEvent& event, bool deny);

}  // namespace trelvan
