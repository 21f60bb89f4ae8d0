#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlElement.h"

namespace zv {

// A transform of a signature reference: its algorithm URI and any XML that goes inside its
// element.
class Transform {
 public:
  virtual ~Transform() = default;
  virtual const std::string& algorithm() const = 0;
  virtual const std::optional<std::vector<XmlElement>>& innerXml() const = 0;

  // A new "Transform" element: the algorithm when it is not empty, then copies of the inner XML.
  XmlElement xmlElement() const;
  void writeInto(XmlElement element) const;
};

// The enveloped-signature transform, the only transform there is.
class XmlDsigEnvelopedSignatureTransform : public Transform {
 public:
  explicit XmlDsigEnvelopedSignatureTransform(
      std::string algorithm, std::optional<std::vector<XmlElement>> innerXml = std::nullopt)
      : algorithm_(std::move(algorithm)), innerXml_(std::move(innerXml)) {}

  const std::string& algorithm() const override { return algorithm_; }
  const std::optional<std::vector<XmlElement>>& innerXml() const override { return innerXml_; }

 private:
  std::string algorithm_;
  std::optional<std::vector<XmlElement>> innerXml_;
};

// The transforms of a reference, applied in order.
struct TransformChain {
  std::vector<std::shared_ptr<const Transform>> transforms;

  auto begin() const { return transforms.begin(); }
  auto end() const { return transforms.end(); }
  bool empty() const { return transforms.empty(); }
};

}  // namespace zv
