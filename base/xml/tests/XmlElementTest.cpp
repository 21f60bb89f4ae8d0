/*
 * Builds XML trees through element handles and checks them from several sides: the handles, their
 * read-only node views, the serialized string and a second parse of it. Handles share the nodes of
 * a tree, so a change made through one shows through the others. Namespaces get the most care: an
 * element in memory must report the same one that a parser would find in the written text.
 */
#include <gtest/gtest.h>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"

using zv::XmlElement;

TEST(XmlElementTest, ChildrenTakeTheDefaultNamespaceInScopeAsParsingWould) {
  auto root = XmlElement::create("Envelope");
  ASSERT_TRUE(root.declareNamespace("", "urn:events"));
  ASSERT_TRUE(root.declareNamespace("i", "urn:instance"));
  auto id = root.appendElement("Id");
  auto body = root.appendElement("Holder").appendElement("body");
  // An empty URI turns the default namespace off from here down. body took urn:events when it was
  // appended, so the declaration must also change body itself, and params, appended later,
  // inherits no namespace. Holder stays in urn:events.
  ASSERT_TRUE(body.declareNamespace("", ""));
  auto inner = body.appendElement("params");

  EXPECT_EQ(root.node().namespaceUri(), "urn:events");
  EXPECT_EQ(id.node().namespaceUri(), "urn:events");
  EXPECT_EQ(body.node().namespaceUri(), std::nullopt);
  EXPECT_EQ(inner.node().namespaceUri(), std::nullopt);
  EXPECT_EQ(root.serialize(),
            "<Envelope xmlns=\"urn:events\" xmlns:i=\"urn:instance\"><Id/><Holder>"
            "<body xmlns=\"\"><params/></body></Holder></Envelope>");
  // Just the prefixed declaration from the root is listed; default namespaces are left out.
  const auto scope = inner.prefixedNamespacesInScope();
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope.front(), (std::pair<std::string, std::string>{"i", "urn:instance"}));
}

TEST(XmlElementTest, CopiesAreDeepAndKeepTheirNamespaces) {
  auto source = XmlElement::create("body");
  source.appendElement("item").setAttribute("ref", "1");
  auto target = XmlElement::create("Envelope");
  ASSERT_TRUE(target.declareNamespace("", "urn:events"));
  // source has no namespace while target's default is urn:events. The copy must not slip into that
  // default, neither in memory nor after the reparse below.
  auto copy = target.appendElement("EventXml").appendCopy(source);
  // Added after the copy was made, so the copy must still have one child.
  source.appendElement("later");

  EXPECT_FALSE(copy.isInSameTree(source));
  EXPECT_EQ(copy.node().namespaceUri(), std::nullopt);
  EXPECT_EQ(copy.childElements().size(), 1u);
  auto reparsed = zv::XmlDocument::parse(target.serialize());
  ASSERT_TRUE(reparsed);
  const auto body = reparsed->rootElement()->childElements().front().childElements().front();
  EXPECT_EQ(body.namespaceUri(), std::nullopt);

  auto signature = XmlElement::create("Signature");
  ASSERT_TRUE(signature.declareNamespace("", "urn:dsig"));
  auto signedInfo = signature.appendElement("SignedInfo");
  // The urn:dsig declaration stands on Signature, not on SignedInfo, so the copy has to bring the
  // inherited namespace along.
  auto moved = target.appendCopy(signedInfo);
  EXPECT_EQ(moved.node().namespaceUri(), "urn:dsig");
}

TEST(XmlElementTest, DetachedAndReplacedNodesStayUsableThroughOtherHandles) {
  auto root = XmlElement::create("root");
  auto child = root.appendElement("child");
  auto grandChild = child.appendElement("leaf");
  child.detach();
  // Detaching an element that has no parent any more is harmless.
  child.detach();
  EXPECT_TRUE(root.childElements().empty());
  EXPECT_EQ(grandChild.parentElement(), child);
  grandChild.setText("still here");
  EXPECT_EQ(child.serialize(), "<child><leaf>still here</leaf></child>");

  auto name = root.appendElement("name");
  name.setText("first");
  auto inner = name.appendElement("inner");
  // Setting text replaces all children, elements included; the handle to the removed inner element
  // must still work.
  name.setText("second");
  EXPECT_EQ(name.text(), "second");
  EXPECT_EQ(inner.name(), "inner");
  // Empty text leaves no child at all, not an empty text node.
  name.setText("");
  EXPECT_EQ(name.childNodeCount(), 0u);
}

TEST(XmlElementTest, AttributesAndTextAreLiteralAndAttributesAreNeverDoubled) {
  auto root = XmlElement::create("item");
  root.setAttribute("ref", "1");
  root.setAttribute("ref", "2");
  // The input is taken as characters, not as markup: its ampersand is escaped once more, giving
  // &amp;amp; in the output, and text() returns the original.
  root.setText("&amp; <b>");
  EXPECT_EQ(root.serialize(), "<item ref=\"2\">&amp;amp; &lt;b&gt;</item>");
  EXPECT_EQ(root.attribute("ref"), "2");
  EXPECT_EQ(root.text(), "&amp; <b>");
}

TEST(XmlElementTest, SelectFindsElementsRelativeToTheElement) {
  auto root = XmlElement::create("dataClasses");
  root.appendElement("dataClass").setAttribute("guid", "A");
  auto second = root.appendElement("dataClass");
  second.setAttribute("guid", "B");
  auto found = root.select("dataClass[@guid='B']");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), second);
  // A valid expression without a match gives an empty list; the malformed one below gives no list
  // at all.
  EXPECT_TRUE(root.select("dataClass[@guid='C']")->empty());
  EXPECT_FALSE(root.select("dataClass[@guid="));
}

// Outside text in CDATA: a written document must parse again and give the text back.
TEST(XmlElementTest, CDataOfAnyTextParsesBack) {
  struct Case {
    const char* text;
    const char* readBack;
  };
  // The sequence ]]> would close a CDATA section, so it has to be written in pieces that
  // directText joins again. Control characters come back as visible escapes, and a lone 0xC3 lead
  // byte as U+FFFD, bytes EF BF BD.
  const Case cases[] = {
      {"plain <b>&amp;</b>", "plain <b>&amp;</b>"},
      {"ends ]]> and ]]]]>>", "ends ]]> and ]]]]>>"},
      {"bell \x07 and \x01", "bell \\x07 and \\x01"},
      {"broken \xC3 byte", "broken \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto root = XmlElement::create("row");
    root.appendElement("c5").appendCData(c.text);
    const auto written = root.serialize();
    auto reparsed = zv::XmlDocument::parse(written);
    ASSERT_TRUE(reparsed) << written;
    const auto c5 = reparsed->rootElement()->childElements("c5");
    ASSERT_EQ(c5.size(), 1u) << written;
    EXPECT_EQ(c5.front().directText(), c.readBack) << written;
  }
}
