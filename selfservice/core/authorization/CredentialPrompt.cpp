/*
 * Overwrites a password's characters with OPENSSL_cleanse, which the compiler may not drop as it
 * may a plain memset, before the string is emptied.
 */
#include "selfservice/core/authorization/CredentialPrompt.h"

#include <openssl/crypto.h>

#include <utility>

namespace wrenfield {
namespace {

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

Credentials::Credentials(std::string user, std::string password)
    : user(std::move(user)), password(std::move(password)) {}

Credentials::Credentials(Credentials&& other) noexcept
    : user(std::move(other.user)), password(std::move(other.password)) {
  wipe(other.password);
}

Credentials& Credentials::operator=(Credentials&& other) noexcept {
  // Without this check, a self-move would wipe the password it should keep.
  if (this == &other) return *this;
  wipe(password);
  user = std::move(other.user);
  password = std::move(other.password);
  wipe(other.password);
  return *this;
}

Credentials::~Credentials() { wipe(password); }

}  // namespace wrenfield
