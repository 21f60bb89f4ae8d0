#pragma once

#include <sys/types.h>

#include <string>

#include "platform/endpointsecurity/Message.h"

namespace qel {

// Keeps the execution controller's copy-install candidates current from file events: an
// application bundle moved towards the applications folder (or the trash), created under a
// known name, or listed by the Finder; an installer package opened by an installer. The
// events arrive after the fact and name real paths; their folders are compared in logical
// form, so that a temporary system root behaves as "/".
//
// Every event kind needs the execution controller in the service container; without one the
// event is logged and nothing changes.
class QELCandidateTracker {
 public:
  // One file event (type 0 for an application bundle, 1 for a package open).
  void processCandidate(const platform::es::MessageRef& message, int type);
  // An installer's exit: its candidates, the package it was installing and its pending
  // elevated installs go.
  void installerExited(pid_t pid);

  static constexpr const char* kInstallRight = "system.install.software";
};

}  // namespace qel
