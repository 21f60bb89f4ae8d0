#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/server/signing/SignedXmlErrors.h"
#include "base/server/signing/SignedXmlIdentifiers.h"
#include "base/server/signing/Transform.h"
#include "base/xml/XmlElement.h"

namespace zv {

// One "Reference" of a signature: what is signed, how it is transformed and digested, and the
// digest once computed.
class Reference {
 public:
  explicit Reference(XmlDigestMethod digestMethod) : digestMethod(std::move(digestMethod)) {}

  std::optional<std::string> id;
  std::optional<std::string> uri;
  std::optional<std::string> type;
  TransformChain transformChain;
  XmlDigestMethod digestMethod;
  // Empty until computed.
  std::vector<std::uint8_t> digestValue;

  XmlElement xmlElement() const;
  void writeInto(XmlElement element) const;

  // The digest, by this reference's method, of the canonical forms of the nodes one after the
  // other.
  std::expected<std::vector<std::uint8_t>, XmlSignatureFailure> calculateHashValue(
      const std::vector<XmlElement>& referenceNodes) const;
};

using ReferencePtr = std::shared_ptr<Reference>;

// The order in which references are digested: a reference that points at another one (by "#"
// and its id) comes one level after it. Ids that loop back give up at the depth of the list.
int referenceLevel(size_t index, const std::vector<ReferencePtr>& references);

}  // namespace zv
