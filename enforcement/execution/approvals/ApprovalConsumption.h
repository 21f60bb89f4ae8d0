#pragma once

#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

// Uses up the server approval behind an event before the action it granted goes ahead. Takes
// no lock and makes up to two blocking server calls, so callers hold none of theirs.
class ApprovalConsumption {
 public:
  // Yes when the approved approval was consumed, or when the server could not answer and the
  // event allows the offline fallback; an approval that is pending, denied or refuses the
  // consumption gives no.
  static bool consumeApprovalForEvent(const QELStoredEvent& event,
                                      const ApprovalsWebClient& client = ApprovalsWebClient());
};

}  // namespace qel
