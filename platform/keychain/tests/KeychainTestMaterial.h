#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/keychain/Keychain.h"

// Certificates and keys made by the openssl command, as the key store receives them.
namespace keychain_test {

// A self-signed certificate with the subject common name, and its key (EC, quick to make).
platform::KeychainIdentity makeIdentity(const std::filesystem::path& folder,
                                        const std::string& commonName, const std::string& label);

std::vector<std::uint8_t> bytesOf(const std::string& text);

// The status of a failure, or Success.
template <typename T>
std::int32_t statusOf(const std::expected<T, platform::KeychainError>& result) {
  return result ? platform::KeychainStatus::Success : result.error().status;
}

}  // namespace keychain_test
