/*
 * Tests the small helpers around XmlNode: walking descendants, writing attributes and building
 * nodes outside a tree. Each test parses a short literal document, picks elements with an XPath
 * query or from the root, and checks names or serialized text. The nodes are views into their
 * document, so the document stays in scope for the whole test.
 */
#include <gtest/gtest.h>

#include "base/contracts/xml/CanonicalXml.h"
#include "base/contracts/xml/DescendantsSequence.h"
#include "base/contracts/xml/OwnedXmlNode.h"
#include "base/contracts/xml/XmlAttributes.h"
#include "base/xml/XPathQuery.h"

using namespace zv;

namespace {

std::vector<std::string> names(const DescendantsSequence& sequence) {
  std::vector<std::string> result;
  for (const auto element : sequence) result.push_back(element.qualifiedName());
  return result;
}

// Expects exactly one match, so an expression that has become ambiguous is reported instead of
// silently testing the first node.
XmlNode only(const XmlDocument& document, const char* expression) {
  auto query = XPathQuery::create(document);
  EXPECT_TRUE(query);
  auto nodes = query->nodes(expression);
  EXPECT_TRUE(nodes && nodes->size() == 1u) << expression;
  return nodes->front();
}

}  // namespace

TEST(XmlNodeHelpersTest, DescendantsStayInsideTheirElement) {
  const auto document = XmlDocument::parse(
      "<r xmlns:p=\"urn:p\"><a><b><c/></b>text<p:c/></a><empty/><last><c/></last><c/></r>");
  ASSERT_TRUE(document);
  const auto a = only(*document, "/r/a");
  // The elements come in document order, a parent before its children, and the text between them
  // is passed over.
  EXPECT_EQ(names(descendants(a)), (std::vector<std::string>{"b", "c", "p:c"}));
  // The filter compares the name as written: "c" does not find p:c, and "p:c" does not find c.
  EXPECT_EQ(names(descendants(a, "c")), std::vector<std::string>{"c"});
  EXPECT_EQ(names(descendants(a, "p:c")), std::vector<std::string>{"p:c"});

  const auto empty = only(*document, "/r/empty");
  EXPECT_TRUE(descendants(empty).isEmpty());
  EXPECT_FALSE(descendants(empty).isNotEmpty());
  // The last child of its parent: only what is inside it, not the parent's later content.
  const auto last = only(*document, "/r/last");
  EXPECT_EQ(names(descendants(last)), std::vector<std::string>{"c"});
  // The three are the ones inside b, inside last and after last; p:c is not counted.
  EXPECT_EQ(names(descendants(*document->rootElement(), "c")),
            (std::vector<std::string>{"c", "c", "c"}));
}

TEST(XmlNodeHelpersTest, AttributesAreSetReplacedAndRemoved) {
  auto document = XmlDocument::parse("<r xmlns:i=\"urn:i\"><e a=\"1\"/></r>");
  ASSERT_TRUE(document);
  const auto e = only(*document, "/r/e");
  EXPECT_EQ(e.attribute("missing"), std::nullopt);
  // Removing an attribute that is not there must leave the element as it was.
  setAttribute(e, "missing", std::nullopt);
  setAttribute(e, "a", "2");
  addAttribute(e, "count", 42);
  // The prefix is declared on the parent r, so this also covers a namespace found through an
  // ancestor.
  addAttribute(e, "i:type", "Boot");
  EXPECT_EQ(e.attribute("a"), "2");
  EXPECT_EQ(e.attribute("count"), "42");
  EXPECT_EQ(e.attribute("i:type"), "Boot");
  setAttribute(e, "a", std::nullopt);
  EXPECT_EQ(e.attribute("a"), std::nullopt);
  EXPECT_EQ(e.serialize(), "<e count=\"42\" i:type=\"Boot\"/>");
}

TEST(XmlNodeHelpersTest, CDataKeepsMarkupCharactersUnescaped) {
  auto document = XmlDocument::parse("<r/>");
  ASSERT_TRUE(document);
  // The temporary gives its node to the document, so the returned view stays usable after this
  // statement.
  const auto added = OwnedXmlNode::elementWithCData("Script", "if a < b && c; then")
                         .appendTo(*document->rootElement());
  EXPECT_EQ(added.serialize(), "<Script><![CDATA[if a < b && c; then]]></Script>");
  std::move(OwnedXmlNode::cdata("x<y")).appendTo(*document->rootElement());
  EXPECT_EQ(document->rootElement()->serialize(),
            "<r><Script><![CDATA[if a < b && c; then]]></Script><![CDATA[x<y]]></r>");
  // A node never handed to a tree is freed with its value.
  { auto unused = OwnedXmlNode::element("Unused"); }
  // Canonical form writes CDATA as escaped text.
  EXPECT_EQ(*canonicalXmlData(added), "<Script>if a &lt; b &amp;&amp; c; then</Script>");
}
