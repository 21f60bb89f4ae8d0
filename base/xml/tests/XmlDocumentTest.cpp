/*
 * Checks parsing and serialising of XmlDocument, including its errors, its handling of entities
 * and its choice to keep or drop blank text. The entity tests feed it documents that declare their
 * own entities and expect no replacement text to show up in what is read back.
 */
#include <gtest/gtest.h>

#include "base/xml/XmlDocument.h"
#include "testing/support/TempDir.h"

using zv::XmlDocument;
using zv::XmlErrorCode;

TEST(XmlDocumentTest, ParsesAndSerialisesAWellFormedDocument) {
  auto document = XmlDocument::parse("<a x=\"1\"><b>text &amp; more</b><c/></a>");
  ASSERT_TRUE(document) << document.error().description();
  EXPECT_EQ(document->rootElement()->localName(), "a");
  const auto text = document->serialize();
  EXPECT_NE(text.find("<b>text &amp; more</b>"), std::string::npos) << text;
  // The output must itself parse again, so the escaped ampersand has to survive the round trip.
  EXPECT_TRUE(XmlDocument::parse(text));
}

TEST(XmlDocumentTest, RejectsMalformedAndEmptyTextWithTheParsersMessage) {
  // In turn: no text at all, an unclosed element, a mismatched end tag, no markup, and two root
  // elements.
  for (const char* text : {"", "<a>", "<a></b>", "not xml", "<a/><b/>"}) {
    auto document = XmlDocument::parse(text);
    ASSERT_FALSE(document) << text;
    EXPECT_EQ(document.error().code, XmlErrorCode::ParseFailed) << text;
    EXPECT_FALSE(document.error().description().empty());
  }
}

TEST(XmlDocumentTest, NeverReadsExternalEntitiesOrExpandsDeclaredOnes) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "secret.txt", "TOP-SECRET");
  const auto external = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + (dir / "secret.txt").string() +
                        "\">]><r>&x;</r>";
  auto document = XmlDocument::parse(external);
  ASSERT_TRUE(document) << document.error().description();
  // The document parses, but neither the serialised form nor the text may hold the file's
  // contents.
  EXPECT_EQ(document->serialize().find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(document->rootElement()->textContent(), "");

  // Ten levels of ten references each: expanding them would take gigabytes.
  std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  // Each level multiplies by ten: l1 stands for 10 copies of l0, l2 for 100, and l10 for 10 to the
  // power of 10, or about 30 GB at three bytes each.
  for (int level = 1; level <= 10; ++level) {
    laughs += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&l" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r t=\"&l10;\">&l10;</r>";
  auto bomb = XmlDocument::parse(laughs);
  // Either outcome passes: the parser may refuse the document, or accept it with the references
  // left unexpanded.
  if (!bomb) {
    EXPECT_EQ(bomb.error().code, XmlErrorCode::ParseFailed);
    return;
  }
  EXPECT_EQ(bomb->rootElement()->textContent(), "");
  // The attribute exists, so the result is an empty string and not a missing value.
  EXPECT_EQ(bomb->rootElement()->attribute("t"), "");
}

TEST(XmlDocumentTest, DropsBlankTextBetweenElementsOnlyWhenAsked) {
  const char* text = "<a>\n  <b>x</b>\n  <c> </c>\n</a>";
  auto kept = XmlDocument::parse(text);
  auto dropped = XmlDocument::parse(text, XmlDocument::BlankText::Drop);
  ASSERT_TRUE(kept && dropped);
  // Three runs of blank text joined: a line feed and two spaces before b, the same before c, and a
  // line feed before the end tag.
  EXPECT_EQ(kept->rootElement()->directText(), "\n  \n  \n");
  EXPECT_EQ(dropped->rootElement()->directText(), "");
  // A leaf's own blank text is its value and stays.
  EXPECT_EQ(dropped->rootElement()->childElements("c").front().directText(), " ");
}
