#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Status codes of the key store, with the values that keychain statuses have elsewhere so that
// stored and reported codes mean the same everywhere.
struct KeychainStatus {
  static constexpr std::int32_t Success = 0;
  static constexpr std::int32_t IOError = -36;
  static constexpr std::int32_t Parameter = -50;
  static constexpr std::int32_t WritePermission = -61;
  static constexpr std::int32_t UnknownFormat = -25257;
  static constexpr std::int32_t NoSuchKeychain = -25294;
  static constexpr std::int32_t InvalidKeychain = -25295;
  static constexpr std::int32_t DuplicateItem = -25299;
  static constexpr std::int32_t ItemNotFound = -25300;
  static constexpr std::int32_t NoDefaultKeychain = -25307;
  static constexpr std::int32_t Decode = -26275;

  // The message for a status, or nothing for a code the key store never reports.
  static std::optional<std::string> message(std::int32_t status);
};

}  // namespace platform
