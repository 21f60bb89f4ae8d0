#pragma once

#include <memory>

#include "base/config/xpc/XPCService.h"
#include "testing/companions/RecordingFileInventory.h"
#include "testing/companions/RecordingLocalSecurity.h"

namespace companions {

// A stand-in served on its daemon's real socket in the system root, to the callers the agent's
// services let in (its programs and the trusted ones), until this goes or stop() is called.
class ServedCompanion {
 public:
  // Nothing when the socket could not be taken.
  static std::unique_ptr<ServedCompanion> serve(std::shared_ptr<RecordingLocalSecurity> standIn);
  static std::unique_ptr<ServedCompanion> serve(std::shared_ptr<RecordingFileInventory> standIn);
  ~ServedCompanion();

  void stop();

 private:
  explicit ServedCompanion(std::unique_ptr<zv::XPCService> service)
      : service_(std::move(service)) {}
  static std::unique_ptr<ServedCompanion> start(std::unique_ptr<zv::XPCService> service);

  std::unique_ptr<zv::XPCService> service_;
};

}  // namespace companions
