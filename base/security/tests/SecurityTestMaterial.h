#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/security/SecurityError.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

// Keys and certificates made once per test program by the openssl command.
namespace security_test {

struct Material {
  testing_support::TempDir dir{"security-material"};
  // RSA 2048, self-signed, subject CN=3F2504E0-4F89-11D3-9A0C-0305E82C3301.
  std::filesystem::path agentCertificate, agentKey;
  // The agent certificate rewritten by "openssl x509 -setalias" ("TRUSTED CERTIFICATE").
  std::filesystem::path aliasedCertificate;
  // Another RSA pair.
  std::filesystem::path otherCertificate, otherKey;
  // An EC pair: a key that is not RSA.
  std::filesystem::path ecCertificate, ecKey;
  // Issued by "C=US, O=Velmora, CN=Test Issuing CA, OU=Unit" with serial 143 (bytes 00 8F).
  std::filesystem::path issuedCertificate;
  // Keys in forms that are not an unencrypted PKCS #8 block.
  std::filesystem::path pkcs1Key, encryptedKey;
};

const Material& material();

// The code of a failure, or nothing for a success.
template <typename T>
std::optional<zv::SecurityError::Code> failureCode(
    const std::expected<T, zv::SecurityError>& result) {
  if (result) return std::nullopt;
  return result.error().code();
}

std::string read(const std::filesystem::path& file);
std::vector<std::uint8_t> bytes(const std::string& text);
// Runs a command that must succeed and returns its standard output.
std::string run(const std::vector<std::string>& arguments, const std::string& input = {});

}  // namespace security_test
