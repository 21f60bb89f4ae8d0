#pragma once

#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/policy/records/QELStoredEvent.h"

namespace qel {

// Uses up the server approval behind an event before the action it granted goes ahead. Takes
// no lock and makes up to two blocking server calls, so callers hold none of theirs.
class ApprovalConsumption {
 public:
  // What a server that cannot answer means for an event that allows the offline fallback.
  enum class Unreachable {
    // Consumed: the caller trusts the offline fallback as it stands.
    consumedWithOfflineFallback,
    // Not consumed: the caller checked any offline approval itself before asking.
    refused,
  };

  // Yes when the approved approval was consumed, or (by `unreachable`) when the server could
  // not answer and the event allows the offline fallback; an approval that is pending, denied
  // or refuses the consumption gives no.
  static bool consumeApprovalForEvent(
      const QELStoredEvent& event, const ApprovalsWebClient& client = ApprovalsWebClient(),
      Unreachable unreachable = Unreachable::consumedWithOfflineFallback);
};

}  // namespace qel
