#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// An XML signature algorithm, identified by the GUID the configuration stores.
class XmlSignatureAlgorithm {
 public:
  virtual ~XmlSignatureAlgorithm() = default;
  const Uuid& id() const { return id_; }

 protected:
  explicit XmlSignatureAlgorithm(Uuid id) : id_(id) {}

 private:
  Uuid id_;
};

using XmlSignatureAlgorithmPtr = std::shared_ptr<const XmlSignatureAlgorithm>;

// RSA signature over SHA-1 digests.
class RsaSha1XmlSignatureAlgorithm : public XmlSignatureAlgorithm {
 public:
  static const Uuid& typeId();
  explicit RsaSha1XmlSignatureAlgorithm(Uuid id = typeId()) : XmlSignatureAlgorithm(id) {}
};

// RSA signature over SHA-256 digests.
class RsaSha256XmlSignatureAlgorithm : public XmlSignatureAlgorithm {
 public:
  static const Uuid& typeId();
  explicit RsaSha256XmlSignatureAlgorithm(Uuid id = typeId()) : XmlSignatureAlgorithm(id) {}
};

struct XmlSignatureAlgorithmError {
  // unrecognizedIdentifier(id:), the GUID in upper case
  std::string id;
  std::string description() const {
    return "The XML signing algorithm identifier " + id + " is unrecognized.";
  }
};

std::expected<XmlSignatureAlgorithmPtr, XmlSignatureAlgorithmError> makeSignatureAlgorithm(
    const Uuid& uuid);

}  // namespace zv
