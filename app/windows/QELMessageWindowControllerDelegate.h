#pragma once

#include <cstdint>

#include "enforcement/policy/records/QELStoredEvent.h"

namespace trelvan {

// Action codes of takeAction.
enum QELMessageAction : std::uint64_t {
  QELMessageActionClosed = 0,  // closed without a decision: deny
  QELMessageActionGoAhead = 1,
  QELMessageActionAnnounce = 2,   // approved, to be announced; the request is kept
  QELMessageActionCancelled = 3,  // cancelled by the user
};

// Where a message window reports its outcomes: the notification manager.
class QELMessageWindowControllerDelegate {
 public:
  virtual ~QELMessageWindowControllerDelegate() = default;
  virtual void storeJustificationForEvent(const qel::QELStoredEvent& event) = 0;
  virtual void approveAdvancedMessageActionTargetForEvent(const qel::QELStoredEvent& event) = 0;
  virtual void windowDidCloseWithKernelResponseDeny(bool deny,
                                                    const qel::QELStoredEvent& event) = 0;
  virtual void takeAction(std::uint64_t action, std::uint32_t index) = 0;
};

}  // namespace trelvan
