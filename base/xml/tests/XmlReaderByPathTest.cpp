/*
 * Looks up elements in one fixed document by a path of local names, either from the document or
 * from a given element. A plain lookup returns each match, a unique one gives a value only for
 * exactly one match.
 */
#include <gtest/gtest.h>

#include "base/xml/XmlReaderByPath.h"

using zv::XmlDocument;
using zv::XmlReaderByPath;

namespace {

const char* kDocument =
    "<x:Root xmlns:x=\"urn:x\" xmlns:y=\"urn:y\">"
    "<x:Triggers><y:Trigger n=\"1\"><Once>a</Once><Twice>b</Twice><Twice>c</Twice></y:Trigger>"
    "<Trigger n=\"2\"/><trigger n=\"lower\"/></x:Triggers>"
    "<Triggers><Trigger n=\"3\"/></Triggers>"
    "</x:Root>";

}  // namespace

TEST(XmlReaderByPathTest, MatchesLocalNamesWhateverThePrefixAndKeepsDocumentOrder) {
  auto document = XmlDocument::parse(kDocument);
  ASSERT_TRUE(document);
  // The path starts with the root element's own name. Each step follows all matches, so both
  // Triggers elements contribute: 1 and 2 from the first, 3 from the second. The lowercase trigger
  // is passed over.
  const auto triggers = XmlReaderByPath::elements(*document, {"Root", "Triggers", "Trigger"});
  ASSERT_EQ(triggers.size(), 3u);
  EXPECT_EQ(triggers[0].attribute("n"), "1");
  EXPECT_EQ(triggers[1].attribute("n"), "2");
  EXPECT_EQ(triggers[2].attribute("n"), "3");
  EXPECT_TRUE(XmlReaderByPath::elements(*document, {"Other", "Triggers"}).empty());
  EXPECT_TRUE(XmlReaderByPath::elements(*document, {"root", "Triggers"}).empty());
}

TEST(XmlReaderByPathTest, UniqueLookupsTreatMissingAndRepeatedElementsAsAbsent) {
  auto document = XmlDocument::parse(kDocument);
  ASSERT_TRUE(document);
  // From an element, the path starts at its children, not at its own name.
  const auto first = XmlReaderByPath::elements(*document, {"Root", "Triggers", "Trigger"})[0];
  EXPECT_EQ(XmlReaderByPath::uniqueText(first, {"Once"}), "a");
  EXPECT_EQ(XmlReaderByPath::uniqueText(first, {"Twice"}), std::nullopt);
  EXPECT_EQ(XmlReaderByPath::uniqueText(first, {"Never"}), std::nullopt);
  EXPECT_EQ(XmlReaderByPath::uniqueElement(*document->rootElement(), {"Triggers"}), std::nullopt);
}
