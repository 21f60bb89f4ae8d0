/*
 * Parses small literal documents and checks what their read-only nodes report about names, text
 * and children. Prefixes and values come back as written, while namespaces are resolved from the
 * declarations in scope.
 */
#include <gtest/gtest.h>

#include "base/xml/XmlDocument.h"

using zv::XmlDocument;

namespace {

XmlDocument parseNodeDocument(const char* text) {
  auto document = XmlDocument::parse(text);
  EXPECT_TRUE(document) << document.error().description();
  return std::move(*document);
}

}  // namespace

TEST(XmlNodeTest, NamesAttributesAndNamespacesAsWritten) {
  const auto document = parseNodeDocument(
      "<p:Root xmlns:p=\"urn:p\" xmlns:i=\"urn:i\"><p:Trigger i:type=\"p:Daily\" type=\"plain\"/>"
      "</p:Root>");
  const auto root = *document.rootElement();
  EXPECT_EQ(root.localName(), "Root");
  EXPECT_EQ(root.prefix(), "p");
  EXPECT_EQ(root.qualifiedName(), "p:Root");
  EXPECT_EQ(root.namespaceUri(), "urn:p");
  const auto trigger = root.childElements().front();
  // Attributes are looked up by the name as written, prefix and case included, so i:type and type
  // stay apart.
  EXPECT_EQ(trigger.attribute("i:type"), "p:Daily");
  EXPECT_EQ(trigger.attribute("type"), "plain");
  EXPECT_EQ(trigger.attribute("I:type"), std::nullopt);
  EXPECT_EQ(trigger.attribute("missing"), std::nullopt);
  EXPECT_EQ(trigger.parentElement(), root);
  // Above the root element is no other element, so it reports no parent.
  EXPECT_EQ(root.parentElement(), std::nullopt);
}

TEST(XmlNodeTest, DirectTextJoinsOnlyTheNodesOwnTextAndCData) {
  const auto document = parseNodeDocument("<a>one<b>inner</b><![CDATA[<two>]]> three</a>");
  const auto root = *document.rootElement();
  // The text inside b is skipped here, whereas textContent below descends into it.
  EXPECT_EQ(root.directText(), "one<two> three");
  EXPECT_EQ(root.textContent(), "oneinner<two> three");
}

TEST(XmlNodeTest, ChildElementsInDocumentOrderFilteredByLocalName) {
  const auto document =
      parseNodeDocument("<a xmlns:x=\"urn:x\"><b n=\"1\"/>text<x:b n=\"2\"/><c/><B/></a>");
  const auto root = *document.rootElement();
  // The four are b, x:b, c and B; the text between them is not counted. The filter below ignores
  // the prefix but not the case, which leaves two.
  EXPECT_EQ(root.childElements().size(), 4u);
  const auto bs = root.childElements("b");
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0].attribute("n"), "1");
  EXPECT_EQ(bs[1].attribute("n"), "2");
  EXPECT_EQ(bs[1].serialize(), "<x:b n=\"2\"/>");
}
