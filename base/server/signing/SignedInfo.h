#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/server/signing/Reference.h"
#include "base/server/signing/SignedXmlErrors.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"

namespace zv {

// The signed part of a signature: how it is canonicalized and signed, and its references.
class SignedInfo {
 public:
  explicit SignedInfo(XmlSignatureAlgorithmPtr signatureAlgorithm)
      : signatureAlgorithm(std::move(signatureAlgorithm)) {}

  std::optional<std::string> id;
  XmlSignatureAlgorithmPtr signatureAlgorithm;
  std::vector<ReferencePtr> references;

  // Fails without references.
  std::expected<XmlElement, XmlSignatureFailure> xmlElement() const;
  std::expected<void, XmlSignatureFailure> writeInto(XmlElement element) const;
};

}  // namespace zv
