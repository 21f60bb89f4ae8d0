/*
 * Checks XPathQuery on small parsed documents: how prefixes are resolved, how a context node
 * limits a search, and which expressions are errors as opposed to empty results. Each test keeps
 * its document in a local that outlives the query and the nodes found.
 */
#include <gtest/gtest.h>

#include "base/xml/XPathQuery.h"

using zv::XmlDocument;
using zv::XPathQuery;

namespace {

XmlDocument parse(const char* text) {
  auto document = XmlDocument::parse(text);
  EXPECT_TRUE(document) << document.error().description();
  return std::move(*document);
}

}  // namespace

TEST(XPathQueryTest, ResolvesPrefixesThroughTheRootDeclarationsWhateverTheirUri) {
  const auto document = parse(
      "<Contract xmlns:sdcac=\"urn:anything\"><sdcac:Name>n</sdcac:Name><Items><i>1</i><i>2</i>"
      "</Items></Contract>");
  auto query = XPathQuery::create(document);
  ASSERT_TRUE(query);
  // The query learns the root's prefixes through this call, so it must come before any expression
  // that uses sdcac.
  ASSERT_TRUE(query->registerRootNamespaces());
  auto names = query->nodes("/Contract/sdcac:Name");
  ASSERT_TRUE(names) << names.error().description();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().directText(), "n");
  auto items = query->nodes("/Contract/Items/i");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].directText(), "2");
}

TEST(XPathQueryTest, EvaluatesRelativeToAContextNode) {
  const auto document = parse("<a><b><c>1</c></b><c>2</c></a>");
  auto query = XPathQuery::create(document);
  const auto b = document.rootElement()->childElements("b").front();
  // Relative to b, the name c matches the child holding "1"; the c holding "2" is a child of a and
  // is not found.
  auto found = query->nodes("c", b);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().directText(), "1");
}

TEST(XPathQueryTest, UndeclaredPrefixesAndMalformedExpressionsAreErrors) {
  const auto document = parse("<a xmlns:p=\"urn:p\"><p:b/></a>");
  auto query = XPathQuery::create(document);
  // The document declares p, but the query was never told of it, so this is an error and not an
  // empty result.
  EXPECT_FALSE(query->nodes("/a/p:b"));
  EXPECT_FALSE(query->nodes("/a/[["));
  ASSERT_TRUE(query->registerNamespace("q", "urn:p"));
  // Matching goes by URI: q is bound to urn:p, so q:b finds the element written as p:b.
  auto found = query->nodes("/a/q:b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_FALSE(query->registerNamespace("", "urn:p"));
}

TEST(XPathQueryTest, NonNodeSetResultsSelectNothing) {
  const auto document = parse("<a><b/></a>");
  auto query = XPathQuery::create(document);
  // The count is a number, not a node set, and comes back as success with no nodes.
  auto count = query->nodes("count(/a/b)");
  ASSERT_TRUE(count);
  EXPECT_TRUE(count->empty());
  auto attributes = query->nodes("/a/@missing");
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->empty());
}
