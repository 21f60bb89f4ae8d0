#pragma once

#include <cstdint>
#include <string>

#include "platform/keychain/KeychainStatus.h"

namespace platform {

// A failed key store operation: its status code, and what failed, for log lines.
struct KeychainError {
  std::int32_t status = KeychainStatus::Success;
  std::string detail;

  // The status's message, then the detail.
  std::string description() const;
};

}  // namespace platform
