#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/server/signing/KeyInfo.h"
#include "base/server/signing/SignedInfo.h"
#include "base/server/signing/SignedXmlErrors.h"

namespace zv {

// An XML "Signature" element: its signed information, its value once computed and its key
// information.
class Signature {
 public:
  // No references, no value and no key information yet.
  Signature(std::optional<std::string> id, XmlSignatureAlgorithmPtr signatureAlgorithm)
      : id(std::move(id)), signedInfo(std::move(signatureAlgorithm)) {}

  std::optional<std::string> id;
  SignedInfo signedInfo;
  std::optional<std::vector<std::uint8_t>> signatureValue;
  std::optional<std::string> signatureValueId;
  KeyInfo keyInfo;

  // A new element that declares the XML Signature namespace as its default, so it and all its
  // descendants are in it.
  std::expected<XmlElement, XmlSignatureFailure> xmlElement() const;
};

}  // namespace zv
