/*
 * Runs ElementPathQuery on small sample documents and compares the text of the selected elements,
 * which shows both which elements matched and in what order. One sample declares a default
 * namespace on its root and the other does not, so the two halves of the rule for unprefixed names
 * are tested apart. Paths that select nothing are kept distinct from paths that are errors.
 */
#include <gtest/gtest.h>

#include "base/contracts/xml/ElementPathQuery.h"
#include "base/xml/XmlReaderByPath.h"
#include "testing/clientitems/ClientItemFixtures.h"

using namespace zv;
using testing_support::clientItemXml;

namespace {

XmlDocument sample(const std::string& name) {
  auto document =
      XmlDocument::parse(clientItemXml("namespaces/" + name), XmlDocument::BlankText::Drop);
  EXPECT_TRUE(document);
  return std::move(*document);
}

std::vector<std::string> texts(const std::vector<XmlNode>& nodes) {
  std::vector<std::string> result;
  for (const auto& node : nodes) result.push_back(node.textContent());
  return result;
}

}  // namespace

TEST(ElementPathQueryTest, PrefixesResolveThroughTheRootAndUnprefixedNamesTakeTheDefault) {
  const auto document = sample("mixed.xml");
  const ElementPathQuery query(document);
  struct Case {
    const char* path;
    std::vector<std::string> selected;
  } cases[] = {
      {"/Root/sdcac:ItemId", {"1"}},
      // Same namespace, other prefix: matched by URI. A prefix rebound below the root is not.
      {"/Root/sdcac:Name", {"2"}},
      {"/Root/alias:Name", {"2"}},
      // The default namespace and no namespace; another namespace is not matched.
      {"/Root/Priority", {"3", "4"}},
      {"/Root/Nested/Deep", {"7"}},
      {"/Other/Priority", {}},
      {"/sdcac:Root/Priority", {}},
  };
  for (const auto& c : cases) {
    // A well-formed path that matches nothing still succeeds, with an empty list, as the last two
    // cases expect.
    const auto selected = query.select(c.path);
    ASSERT_TRUE(selected) << c.path;
    EXPECT_EQ(texts(*selected), c.selected) << c.path;
  }
  // Readers by local name see every Priority, whatever its namespace.
  EXPECT_EQ(texts(XmlReaderByPath::elements(document, {"Root", "Priority"})),
            (std::vector<std::string>{"3", "4", "5"}));
}

TEST(ElementPathQueryTest, DocumentsWithoutADefaultNamespaceMatchUnprefixedNamesOnly) {
  const auto document = sample("no-default.xml");
  const ElementPathQuery query(document);
  // Without a default namespace on the root, an unprefixed step is left with the elements that are
  // in no namespace.
  EXPECT_EQ(texts(*query.select("/Root/Priority")), std::vector<std::string>{"3"});
  EXPECT_EQ(texts(*query.select("/Root/sdcac:ItemId")), std::vector<std::string>{"1"});
}

TEST(ElementPathQueryTest, MalformedPathsAndUndeclaredPrefixesAreErrors) {
  const auto document = sample("mixed.xml");
  const ElementPathQuery query(document);
  // The first path has an undeclared prefix. The others break the syntax: an empty step, no
  // leading slash, a trailing slash, a wildcard, a blank in a name, two colons, a predicate, no
  // step at all and an empty text.
  for (const char* path :
       {"/Root/o:Priority", "/Root//Priority", "Root/Priority", "/Root/", "/Root/*",
        "/Root/Pri ority", "/Root/a:b:c", "/Root/Priority[1]", "/", ""}) {
    const auto selected = query.select(path);
    ASSERT_FALSE(selected) << path;
    EXPECT_EQ(selected.error().code, XmlErrorCode::XPathFailed);
  }
  // Both kinds of error share one code, so the detail is what names the undeclared prefix.
  EXPECT_NE(query.select("/Root/o:Priority").error().detail.find("undefined namespace prefix o"),
            std::string::npos);
}
