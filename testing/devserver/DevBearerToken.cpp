/*
 * Verifies the RS256 signature of a bearer token with the public key from a PEM certificate. The
 * header value is split at the last dot, the part behind it is decoded from base64url, and OpenSSL
 * checks it against the text before the dot. Every failure on the way gives false, and the
 * certificate is read again on each call, so a replaced file takes effect at once.
 */
#include "testing/devserver/DevBearerToken.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

namespace devserver {
namespace {

std::optional<std::vector<unsigned char>> base64UrlDecode(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A 256-byte signature arrives as 342 characters, which need two padding signs. A remainder of
  // one would need three, which no base64 text has.
  const std::size_t padding = (4 - text.size() % 4) % 4;
  if (padding == 3) return std::nullopt;
  text.append(padding, '=');
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: 344 characters give 258 bytes, cut here to 256.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace

bool bearerTokenSignedBy(const std::string& authorization,
                         const std::filesystem::path& certificate) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return false;
  const auto token = authorization.substr(kPrefix.size());
  const auto lastDot = token.rfind('.');
  if (lastDot == std::string::npos || token.find('.') == lastDot) return false;
  const auto signature = base64UrlDecode(token.substr(lastDot + 1));
  if (!signature) return false;

  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(certificate.c_str(), "r"),
                                                     &std::fclose);
  if (!file) return false;
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!x509) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(x509.get()),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  // The signature covers the encoded text itself, so the first lastDot characters go in undecoded.
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(token.data()), lastDot) == 1;
}

}  // namespace devserver
