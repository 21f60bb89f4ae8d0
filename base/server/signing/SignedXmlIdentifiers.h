#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zv {

// The identifiers an XML signature names its algorithms by: the W3C's URIs, written exactly.
// Each kind knows exactly two names; making one from any other name is a programming error
// (std::logic_error).

class XmlDigestMethod {
 public:
  static const std::array<std::string_view, 2>& validNames();
  static const XmlDigestMethod& sha1();
  static const XmlDigestMethod& sha256();
  explicit XmlDigestMethod(std::string_view name);
  const std::string& name() const { return name_; }
  friend bool operator==(const XmlDigestMethod&, const XmlDigestMethod&) = default;

 private:
  std::string name_;
};

class XmlSignatureMethod {
 public:
  static const std::array<std::string_view, 2>& validNames();
  static const XmlSignatureMethod& rsasha1();
  static const XmlSignatureMethod& rsasha256();
  explicit XmlSignatureMethod(std::string_view name);
  const std::string& name() const { return name_; }
  friend bool operator==(const XmlSignatureMethod&, const XmlSignatureMethod&) = default;

 private:
  std::string name_;
};

class XmlTransformAlgorithm {
 public:
  static const std::array<std::string_view, 2>& validNames();
  // Canonical XML 1.0 (2001-03-15) without comments.
  static const XmlTransformAlgorithm& c14n();
  static const XmlTransformAlgorithm& envelopedSignature();
  explicit XmlTransformAlgorithm(std::string_view name);
  const std::string& name() const { return name_; }
  friend bool operator==(const XmlTransformAlgorithm&, const XmlTransformAlgorithm&) = default;

 private:
  std::string name_;
};

// The XML Signature namespace (first edition).
inline constexpr std::string_view kXmlDsigNamespaceUrl = "http://www.w3.org/2000/09/xmldsig#";

}  // namespace zv
