#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/security/Certificate.h"
#include "base/security/PrivateKey.h"
#include "base/security/SecurityError.h"
#include "platform/keychain/Keychain.h"

namespace zv {

// A certificate and its private key under a label, as found in a keychain.
class Identity {
 public:
  Identity(Certificate certificate, PrivateKey privateKey, std::string label,
           std::shared_ptr<platform::Keychain> keychain)
      : certificate_(std::move(certificate)),
        privateKey_(std::move(privateKey)),
        label_(std::move(label)),
        keychain_(std::move(keychain)) {}

  const Certificate& certificate() const { return certificate_; }
  const PrivateKey& privateKey() const { return privateKey_; }
  const std::string& label() const { return label_; }
  // The keychain that holds it.
  const std::shared_ptr<platform::Keychain>& keychain() const { return keychain_; }

  // Removes this identity (certificate and key) from its keychain, and nothing else.
  std::expected<void, SecurityError> deleteFromKeychain() const;

 private:
  Certificate certificate_;
  PrivateKey privateKey_;
  std::string label_;
  std::shared_ptr<platform::Keychain> keychain_;
};

}  // namespace zv
