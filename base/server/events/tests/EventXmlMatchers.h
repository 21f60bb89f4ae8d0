#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"

namespace zv::testing {

// Compares an element with golden XML text in canonical form, so that attribute order, empty
// element syntax and quoting do not matter.
inline ::testing::AssertionResult sameXml(const XmlElement& element, const std::string& golden) {
  auto parsed = XmlDocument::parse(golden);
  if (!parsed) return ::testing::AssertionFailure() << "golden: " << parsed.error().description();
  const auto expected =
      XmlCanonicalizer::canonicalForm(*XmlElement::rootOf(XmlTree::adopt(std::move(*parsed))));
  const auto actual = XmlCanonicalizer::canonicalForm(element);
  if (!expected || !actual) return ::testing::AssertionFailure() << "canonical form failed";
  if (*expected == *actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  actual: " << *actual << "\nexpected: " << *expected;
}

}  // namespace zv::testing
