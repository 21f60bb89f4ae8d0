/*
 * Holds the algorithm names that signatures may use, in three classes built alike. Each class has
 * a table of two names, a constructor that accepts only those, and two ready-made values that pick
 * their name from the table by position. The ready-made values go through the same check as a name
 * from outside.
 */
#include "base/server/signing/SignedXmlIdentifiers.h"

#include <algorithm>
#include <stdexcept>

namespace zv {
namespace {

// The comparison is exact, including case, so a variant spelling of a URI throws as well.
std::string checkedName(std::string_view name, const std::array<std::string_view, 2>& valid,
                        std::string_view kind) {
  if (std::ranges::find(valid, name) == valid.end())
    throw std::logic_error(std::string(kind) + " name " + std::string(name) + " is not valid.");
  return std::string(name);
}

}  // namespace

// The order matters: sha1() takes entry 0 and sha256() entry 1, so swapping the entries would swap
// the two methods without any error.
const std::array<std::string_view, 2>& XmlDigestMethod::validNames() {
  static constexpr std::array<std::string_view, 2> names{"http://www.w3.org/2000/09/xmldsig#sha1",
                                                         "http://www.w3.org/2001/04/xmlenc#sha256"};
  return names;
}

// The check runs while name_ is being initialised, so a bad name throws before an object exists.
XmlDigestMethod::XmlDigestMethod(std::string_view name)
    : name_(checkedName(name, validNames(), "Digest method")) {}

const XmlDigestMethod& XmlDigestMethod::sha1() {
  // Built on first use, once even with several threads, and kept until the program ends, so
  // callers may hold on to the reference.
  static const XmlDigestMethod value(validNames()[0]);
  return value;
}

const XmlDigestMethod& XmlDigestMethod::sha256() {
  static const XmlDigestMethod value(validNames()[1]);
  return value;
}

// Entry 0 serves rsasha1() and entry 1 rsasha256().
const std::array<std::string_view, 2>& XmlSignatureMethod::validNames() {
  static constexpr std::array<std::string_view, 2> names{
      "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
      "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"};
  return names;
}

XmlSignatureMethod::XmlSignatureMethod(std::string_view name)
    : name_(checkedName(name, validNames(), "Signature method")) {}

const XmlSignatureMethod& XmlSignatureMethod::rsasha1() {
  static const XmlSignatureMethod value(validNames()[0]);
  return value;
}

const XmlSignatureMethod& XmlSignatureMethod::rsasha256() {
  static const XmlSignatureMethod value(validNames()[1]);
  return value;
}

// Entry 0 serves c14n(), whose name SignedInfo also writes as its canonicalization method; entry 1
// serves envelopedSignature().
const std::array<std::string_view, 2>& XmlTransformAlgorithm::validNames() {
  static constexpr std::array<std::string_view, 2> names{
      "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
      "http://www.w3.org/2000/09/xmldsig#enveloped-signature"};
  return names;
}

XmlTransformAlgorithm::XmlTransformAlgorithm(std::string_view name)
    : name_(checkedName(name, validNames(), "Transform algorithm")) {}

const XmlTransformAlgorithm& XmlTransformAlgorithm::c14n() {
  static const XmlTransformAlgorithm value(validNames()[0]);
  return value;
}

const XmlTransformAlgorithm& XmlTransformAlgorithm::envelopedSignature() {
  static const XmlTransformAlgorithm value(validNames()[1]);
  return value;
}

}  // namespace zv
