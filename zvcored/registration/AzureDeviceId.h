#pragma once

#include <optional>

#include "base/config/util/Uuid.h"

namespace zv {

// The machine's Entra device id: the subject common name of the certificate that
// "MS-Organization-Access" issued into a user's login keychain.
struct AzureDeviceId {
  Uuid deviceId;

  // Looks through the local users' login keychains in directory order; the first matching
  // certificate decides. Every failure is logged and gives nothing.
  static std::optional<AzureDeviceId> find();
};

}  // namespace zv
