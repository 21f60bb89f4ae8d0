#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/signing/RsaSignatureAlgorithm.h"
#include "base/server/signing/SignedXmlErrors.h"
#include "base/server/signing/SignedXmlIdentifiers.h"
#include "base/server/signing/XmlSignatureAlgorithmError.h"
#include "base/xml/XmlElement.h"

namespace zv {

class SigningCertificate;

// An XML signature algorithm, identified by the GUID the configuration stores and the server
// names it by. Values are immutable and freely shared.
class XmlSignatureAlgorithm {
 public:
  virtual ~XmlSignatureAlgorithm() = default;
  // The GUID the value was made from; always its type's GUID.
  const Uuid& id() const { return id_; }

  virtual std::string name() const = 0;
  virtual RsaSignatureAlgorithm messageAlgorithm() const = 0;
  virtual RsaSignatureAlgorithm digestAlgorithm() const = 0;
  // The GUID of the algorithm's type.
  virtual const Uuid& typeIdentifier() const = 0;
  virtual const XmlDigestMethod& digestMethod() const = 0;
  virtual const XmlSignatureMethod& signatureMethod() const = 0;
  virtual std::vector<std::uint8_t> digest(std::span<const std::uint8_t> bytes) const = 0;
  std::vector<std::uint8_t> digest(std::string_view bytes) const;

  const std::string& digestAlgorithmName() const { return digestMethod().name(); }
  const std::string& exportName() const { return signatureMethod().name(); }
  std::string description() const { return id_.uuidString(); }
  std::string debugDescription() const { return name() + " (" + id_.uuidString() + ")"; }

  // A new enveloped "Signature" element over the whole element (not inserted anywhere).
  std::expected<XmlElement, XmlSignatureFailure> sign(const XmlElement& xmlElement,
                                                      const SigningCertificate& certificate) const;
  // Signs the element and appends the signature as the last child of the parent, which must
  // stand in the same document.
  std::expected<void, XmlSignatureFailure> sign(const XmlElement& element,
                                                XmlElement signatureParentElement,
                                                const SigningCertificate& certificate) const;
  // Finds the signature but checks nothing cryptographically: it never succeeds. Signatures
  // are verified with the XML signing tool.
  std::expected<void, XmlSignatureAlgorithmError> verify(
      const XmlElement& xmlElement, const std::vector<SigningCertificate>& certificates) const;
  // The first direct child named "Signature".
  static std::optional<XmlElement> findSignatureElement(const XmlElement& element);

 protected:
  explicit XmlSignatureAlgorithm(Uuid id) : id_(id) {}

 private:
  std::expected<XmlElement, XmlSignatureFailure> signedElement(
      const XmlElement& element, const SigningCertificate& certificate,
      const std::optional<XmlElement>& signatureParent) const;

  Uuid id_;
};

using XmlSignatureAlgorithmPtr = std::shared_ptr<const XmlSignatureAlgorithm>;

// RSA signature over SHA-1 digests.
class RsaSha1XmlSignatureAlgorithm : public XmlSignatureAlgorithm {
 public:
  static const Uuid& typeId();
  explicit RsaSha1XmlSignatureAlgorithm(Uuid id = typeId()) : XmlSignatureAlgorithm(id) {}

  std::string name() const override { return "RSA-SHA1"; }
  RsaSignatureAlgorithm messageAlgorithm() const override {
    return {RsaSignatureAlgorithm::Input::message, RsaSignatureAlgorithm::Hash::sha1};
  }
  RsaSignatureAlgorithm digestAlgorithm() const override {
    return {RsaSignatureAlgorithm::Input::digest, RsaSignatureAlgorithm::Hash::sha1};
  }
  const Uuid& typeIdentifier() const override { return typeId(); }
  const XmlDigestMethod& digestMethod() const override { return XmlDigestMethod::sha1(); }
  const XmlSignatureMethod& signatureMethod() const override {
    return XmlSignatureMethod::rsasha1();
  }
  std::vector<std::uint8_t> digest(std::span<const std::uint8_t> bytes) const override;
  using XmlSignatureAlgorithm::digest;
};

// RSA signature over SHA-256 digests.
class RsaSha256XmlSignatureAlgorithm : public XmlSignatureAlgorithm {
 public:
  static const Uuid& typeId();
  explicit RsaSha256XmlSignatureAlgorithm(Uuid id = typeId()) : XmlSignatureAlgorithm(id) {}

  std::string name() const override { return "RSA-SHA256"; }
  RsaSignatureAlgorithm messageAlgorithm() const override {
    return {RsaSignatureAlgorithm::Input::message, RsaSignatureAlgorithm::Hash::sha256};
  }
  RsaSignatureAlgorithm digestAlgorithm() const override {
    return {RsaSignatureAlgorithm::Input::digest, RsaSignatureAlgorithm::Hash::sha256};
  }
  const Uuid& typeIdentifier() const override { return typeId(); }
  const XmlDigestMethod& digestMethod() const override { return XmlDigestMethod::sha256(); }
  const XmlSignatureMethod& signatureMethod() const override {
    return XmlSignatureMethod::rsasha256();
  }
  std::vector<std::uint8_t> digest(std::span<const std::uint8_t> bytes) const override;
  using XmlSignatureAlgorithm::digest;
};

std::expected<XmlSignatureAlgorithmPtr, XmlSignatureAlgorithmError> makeSignatureAlgorithm(
    const Uuid& uuid);

}  // namespace zv
