/*
 * Checks how arbitrary bytes become text that XML can carry, first by calling the conversion
 * directly, then by sending hostile text through an element, its serialized form and the parser.
 */
#include <gtest/gtest.h>

#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"
#include "base/xml/XmlText.h"

using zv::xmlCarriableText;

TEST(XmlTextTest, KeepsWhatXmlCarriesAndReplacesTheRest) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain /usr/bin/true -v", "plain /usr/bin/true -v"},
      {"tab\tnew\nline\rreturn", "tab\tnew\nline\rreturn"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\x07 esc\x1B", "bell\\x07 esc\\x1B"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\\uFFFE\\uFFFF"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too high \xF4\x90\x80\x80", "too high \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlCarriableText(c.input), c.expected) << c.input;
}

TEST(XmlTextTest, HostileTextInElementsAndAttributesStillParses) {
  auto element = zv::XmlElement::create("row");
  // The NUL is appended separately because a string built from a literal ends at its first NUL.
  const std::string hostile = std::string("rm -rf \x01\x02 \xFF\xFE <x> & \"q\" ]]> ") + '\0';
  element.appendElement("commandLine").setText(hostile);
  element.setAttribute("path", hostile);
  auto parsed = zv::XmlDocument::parse(element.serialize());
  ASSERT_TRUE(parsed) << parsed.error().description();
  const auto root = *parsed->rootElement();
  // Markup characters are escaped on writing and restored by the parser, so just the conversion's
  // own replacements remain.
  EXPECT_EQ(root.attribute("path"), xmlCarriableText(hostile));
  EXPECT_EQ(root.childElements().front().directText(), xmlCarriableText(hostile));
}
