/*
 * Turns status codes into fixed English sentences, which KeychainError::description() puts before
 * its detail.
 */
#include "platform/keychain/KeychainStatus.h"

namespace platform {

std::optional<std::string> KeychainStatus::message(std::int32_t status) {
  switch (status) {
    case Success:
      return "No error.";
    case IOError:
      return "An input/output error occurred.";
    case Parameter:
      return "One or more parameters passed to a function were not valid.";
    case WritePermission:
      return "Write permissions error.";
    case UnknownFormat:
      return "The item is in an unknown format.";
    case NoSuchKeychain:
      return "The specified keychain could not be found.";
    case InvalidKeychain:
      return "The specified keychain is not a valid keychain.";
    case DuplicateItem:
      return "The specified item already exists in the keychain.";
    case ItemNotFound:
      return "The specified item could not be found in the keychain.";
    case NoDefaultKeychain:
      return "A default keychain could not be found.";
    case Decode:
      return "Unable to decode the provided data.";
  }
  // A code without a case above ends here, and description() then prints its number. A constant
  // added to KeychainStatus needs a case too, or it is reported as unknown.
  return std::nullopt;
}

}  // namespace platform
