/*
 * Builds text such as "Write permissions error. (detail)", with the bare number for codes that
 * have no message.
 */
#include "platform/keychain/KeychainError.h"

namespace platform {

std::string KeychainError::description() const {
  std::string text =
      KeychainStatus::message(status).value_or("Unknown error with code " + std::to_string(status));
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

}  // namespace platform
