/*
 * Checks the canonical form of whole documents, inner elements, detached elements and trees built
 * in memory. Expected results are exact strings, except in the first test, which compares with the
 * output of the xmllint tool and so needs it installed. Several cases rest on XmlElement keeping
 * namespace declarations right when it copies or detaches.
 */
#include <gtest/gtest.h>

#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

using zv::XmlCanonicalizer;
using zv::XmlElement;

namespace {

XmlElement parsedRoot(const std::string& text) {
  auto document = zv::XmlDocument::parse(text);
  EXPECT_TRUE(document) << document.error().description();
  return *XmlElement::rootOf(zv::XmlTree::adopt(std::move(*document)));
}

}  // namespace

TEST(XmlCanonicalizerTest, WholeDocumentsMatchXmllintAndLoseTheirComments) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<r:root xmlns:r=\"urn:r\" b=\"2\" a='1' xmlns=\"urn:d\">\n"
      "  <e   attr=\"x&amp;y\"/><![CDATA[<raw> & ]]>\r\n"
      "  <f xmlns=\"\" xmlns:r=\"urn:r\">t&#x9;ab</f>\n</r:root>\n";
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "in.xml", text);
  auto xmllint = platform::runCommand({"xmllint", "--c14n", (dir / "in.xml").string()});
  ASSERT_TRUE(xmllint && xmllint->exitedWith(0));

  const auto canonical = XmlCanonicalizer::canonicalForm(parsedRoot(text));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, xmllint->standardOutput);
  // The text compared above holds no comment, so their removal is checked separately.
  EXPECT_EQ(*XmlCanonicalizer::canonicalForm(parsedRoot("<a><!-- note --><b/><!--x--></a>")),
            "<a><b></b></a>");
}

TEST(XmlCanonicalizerTest, AnInnerElementCarriesTheNamespacesInScopeAndNothingOutsideIt) {
  const auto root =
      parsedRoot("<root xmlns=\"urn:d\" xmlns:p=\"urn:p\"><a><b p:x=\"1\">t</b></a><c/></root>");
  const auto a = root.childElements().front();
  // Both root declarations appear on a, although only its child b uses p, and the sibling c is
  // left out.
  EXPECT_EQ(*XmlCanonicalizer::canonicalForm(a),
            "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><b p:x=\"1\">t</b></a>");
  auto detached = a;
  // Both handles point at the same node. Detaching copies the inherited declarations onto it, so
  // the canonical form stays the same.
  detached.detach();
  EXPECT_EQ(*XmlCanonicalizer::canonicalForm(detached),
            "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><b p:x=\"1\">t</b></a>");
}

TEST(XmlCanonicalizerTest, AnExcludedElementGoesWithItsSubtree) {
  const auto root = parsedRoot(
      "<doc><Signature>kept</Signature><x><Signature xmlns=\"urn:sig\"><v>1</v></Signature>"
      "</x></doc>");
  const auto canonical = XmlCanonicalizer::canonicalForm(
      root, XmlCanonicalizer::ExcludedElement{"Signature", "urn:sig"});
  ASSERT_TRUE(canonical);
  // Name and namespace must both match: the Signature in no namespace stays, while the one in
  // urn:sig goes along with its v, leaving x empty.
  EXPECT_EQ(*canonical, "<doc><Signature>kept</Signature><x></x></doc>");
}

TEST(XmlCanonicalizerTest, EmptyDefaultDeclarationAppearsOnlyWhereItChangesSomething) {
  auto body = XmlElement::create("body");
  ASSERT_TRUE(body.declareNamespace("", ""));
  body.appendElement("params");
  // No default namespace surrounds body, so its xmlns="" changes nothing and is not written.
  EXPECT_EQ(*XmlCanonicalizer::canonicalForm(body), "<body><params></params></body>");

  auto envelope = XmlElement::create("XmlEvent");
  ASSERT_TRUE(envelope.declareNamespace("", "urn:events"));
  envelope.appendElement("EventXml").appendCopy(body);
  // Under EventXml the default is urn:events, so the same declaration now matters and is written
  // once, on body; params inherits it.
  EXPECT_EQ(*XmlCanonicalizer::canonicalForm(envelope),
            "<XmlEvent xmlns=\"urn:events\"><EventXml><body xmlns=\"\"><params></params></body>"
            "</EventXml></XmlEvent>");
}
