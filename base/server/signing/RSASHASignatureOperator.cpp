/*
 * Makes and checks RSA signatures with PKCS#1 v1.5 padding through OpenSSL, using the hash that
 * the stored algorithm supplies. signDigest takes a hash that is already computed, while signInput
 * and verify hand OpenSSL the message itself. Both signing methods ask OpenSSL twice, first for
 * the buffer size and then for the bytes. Each call builds its own context, and failures carry
 * OpenSSL's error text.
 */
#include "base/server/signing/RSASHASignatureOperator.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "base/security/OpenSsl.h"
#include "platform/log/Logger.h"

namespace zv {
namespace {

using Code = RSASHASignatureOperatorError::Code;

// Call this straight after the failed OpenSSL step: the error queue is per thread, and another
// call could change it before the text is taken.
std::unexpected<RSASHASignatureOperatorError> failure(Code code) {
  return std::unexpected(RSASHASignatureOperatorError{code, openssl::takeErrorText()});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RSASHASignatureOperator::Error>
RSASHASignatureOperator::signDigest(std::span<const std::uint8_t> digest,
                                    const PrivateKey& privateKey) const {
  openssl::PkeyContextPtr context(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
  size_t length = 0;
  // The context must be initialised for signing before the padding and hash can be set. The last
  // call has no output buffer, so it only stores the largest possible signature size in length.
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), algorithm->digestAlgorithm().messageDigest()) <=
          0 ||
      EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) <= 0)
    return failure(Code::couldNotCreateSignature);
  std::vector<std::uint8_t> signature(length);
  // Because the hash was named above, OpenSSL rejects a digest of any other size: SHA-256 needs
  // exactly 32 bytes.
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) <= 0)
    return failure(Code::couldNotCreateSignature);
  signature.resize(length);
  return signature;
}

std::expected<std::vector<std::uint8_t>, RSASHASignatureOperator::Error>
RSASHASignatureOperator::signInput(std::span<const std::uint8_t> input,
                                   const PrivateKey& privateKey) const {
  openssl::DigestContextPtr context(EVP_MD_CTX_new());
  // Belongs to the digest context once set, so it must not be freed here.
  EVP_PKEY_CTX* keyContext = nullptr;
  size_t length = 0;
  const bool prepared =
      context &&
      EVP_DigestSignInit(context.get(), &keyContext, algorithm->messageAlgorithm().messageDigest(),
                         nullptr, privateKey.get()) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) > 0 &&
      EVP_DigestSign(context.get(), nullptr, &length, input.data(), input.size()) > 0;
  std::vector<std::uint8_t> signature(prepared ? length : 0);
  // If a setup step failed, the test stops at !prepared and the second signing call is skipped.
  if (!prepared ||
      EVP_DigestSign(context.get(), signature.data(), &length, input.data(), input.size()) <= 0) {
    const auto error = failure(Code::couldNotCreateSignature);
    platform::Logger("", "").debug("SecKeyCreateSignature failed: {}", error.error().detail);
    return error;
  }
  signature.resize(length);
  return signature;
}

std::expected<bool, RSASHASignatureOperator::Error> RSASHASignatureOperator::verify(
    std::span<const std::uint8_t> input, const PublicKey& publicKey,
    std::span<const std::uint8_t> signature) const {
  openssl::DigestContextPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;
  if (!context ||
      EVP_DigestVerifyInit(context.get(), &keyContext,
                           algorithm->messageAlgorithm().messageDigest(), nullptr,
                           publicKey.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) <= 0)
    return failure(Code::couldNotVerifySignature);
  const int result = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                      input.data(), input.size());
  if (result == 1) return true;
  // 0 is a signature that does not match this input and key, whatever OpenSSL queued about it.
  if (result == 0) {
    // Entries left in the thread's error queue could turn up in the text of a later, unrelated
    // failure.
    ERR_clear_error();
    return false;
  }
  return failure(Code::couldNotVerifySignature);
}

}  // namespace zv
