#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/config/util/Base64.h"
#include "base/security/SecurityUtilities.h"

namespace zv {
namespace {

constexpr const char* kSignatureFunction = "bearerTokenSignature(input:key:)";

bool isAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::expected<std::string, SecurityError> SecurityUtilities::makeBearerToken(
    const Certificate& certificate, const PrivateKey& privateKey, const std::string& agentId) {
  return makeBearerToken(certificate, privateKey, agentId, std::chrono::system_clock::now());
}

std::expected<std::string, SecurityError> SecurityUtilities::makeBearerToken(
    const Certificate& certificate, const PrivateKey& privateKey, const std::string& agentId,
    std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json header = {
      {"alg", "RS256"}, {"typ", "JWT"}, {"x5c", {base64Encode(certificate.data())}}};
  const nlohmann::json payload = {{"agentId", agentId}, {"requestTime", std::to_string(seconds)}};
  std::string signingInput;
  try {
    signingInput = base64URLEncode(header.dump()) + "." + base64URLEncode(payload.dump());
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        SecurityError::invalidInput("an agent identifier that is not UTF-8 text",
                                    "makeBearerToken(certificate:privateKey:agentId:)"));
  }
  const auto signature = bearerTokenSignature(signingInput, privateKey);
  if (!signature) return std::unexpected(signature.error());
  return "Bearer " + signingInput + "." + base64URLEncode(*signature);
}

std::expected<std::string, SecurityError> SecurityUtilities::makeBearerToken(
    const Identity& identity, const std::string& agentId) {
  return makeBearerToken(identity.certificate(), identity.privateKey(), agentId);
}

std::expected<std::vector<std::uint8_t>, SecurityError> SecurityUtilities::bearerTokenSignature(
    std::string_view input, const PrivateKey& key) {
  if (!isAscii(input)) {
    return std::unexpected(SecurityError::invalidInput("a non-ASCII string", kSignatureFunction));
  }
  if (!key.supports(KeyAlgorithm::RsaSignatureMessagePkcs1v15Sha256)) {
    return std::unexpected(SecurityError::keyDoesNotSupportAlgorithm(
        KeyAlgorithm::RsaSignatureMessagePkcs1v15Sha256, kSignatureFunction));
  }
  const auto failed = [] {
    openssl::takeErrorText();
    return std::unexpected(SecurityError::signingOperationFailed(
        platform::KeychainStatus::Parameter, kSignatureFunction));
  };
  openssl::DigestContextPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), &keyContext, "SHA256", nullptr, nullptr, key.get(),
                            nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
    return failed();
  }
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(context.get(), nullptr, &length, bytes, input.size()) != 1) return failed();
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, bytes, input.size()) != 1) {
    return failed();
  }
  signature.resize(length);
  return signature;
}

}  // namespace zv
