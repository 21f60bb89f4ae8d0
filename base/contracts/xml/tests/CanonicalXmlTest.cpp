/*
 * Checks canonicalXmlData against an independent implementation, xmllint, and against literal
 * expected text. The first two tests join the canonical forms of many documents into one string
 * and compare it with the output of a single xmllint run, so both sides must go through the files
 * in the same order. They are skipped where xmllint is not installed; the last test needs no
 * outside program.
 */
#include <gtest/gtest.h>

#include "base/contracts/xml/CanonicalXml.h"
#include "platform/process/CommandRunner.h"
#include "testing/clientitems/ClientItemFixtures.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

// The canonical forms that xmllint writes for whole documents, one after the other, in one run.
// It keeps comments, so the documents compared with it have none.
std::string xmllintCanonical(const std::vector<fs::path>& files) {
  std::vector<std::string> arguments{"xmllint", "--c14n"};
  for (const auto& file : files) arguments.push_back(file.string());
  const auto result = platform::runCommand(arguments);
  // A failed run is recorded here with its reason and then gives an empty text, so the caller's
  // comparison fails as well.
  EXPECT_TRUE(result && result->exitedWith(0)) << (result ? result->standardError : result.error());
  return result ? result->standardOutput : "";
}

std::vector<fs::path> samples() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testing_support::clientItemsFolder() / "valid")) {
    files.push_back(entry.path());
  }
  // A directory iterator has no defined order; sorting keeps runs repeatable and failures
  // comparable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(CanonicalXmlTest, WholeDocumentsMatchXmllint) {
  if (!platform::findProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  const auto files = samples();
  // Pins the size of the sample folder, so samples that go missing do not quietly shrink the test.
  // Adding a valid sample means changing this number.
  ASSERT_EQ(files.size(), 39u);
  std::string ours;
  for (const auto& file : files) {
    const auto document = XmlDocument::parse(testing_support::readFile(file));
    ASSERT_TRUE(document) << file;
    const auto canonical = canonicalXmlData(*document);
    ASSERT_TRUE(canonical) << file;
    ours += *canonical;
  }
  EXPECT_EQ(ours, xmllintCanonical(files));
}

// A subtree's canonical form carries the namespaces in scope at its apex, so it is a standalone
// document of its own, which canonicalizes to itself.
TEST(CanonicalXmlTest, SubtreesAreStandaloneDocumentsInCanonicalForm) {
  if (!platform::findProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  const testing_support::TempDir extracted;
  std::vector<fs::path> files;
  std::string ours;
  for (const auto& file : samples()) {
    const auto document = XmlDocument::parse(testing_support::readFile(file));
    ASSERT_TRUE(document) << file;
    for (const auto& child : document->rootElement()->childElements()) {
      const auto canonical = canonicalXmlData(child);
      ASSERT_TRUE(canonical) << file;
      // The size is read before the push, so the files are named 0.xml, 1.xml and so on, without
      // clashes across the samples.
      files.push_back(extracted / (std::to_string(files.size()) + ".xml"));
      testing_support::writeFile(files.back(), *canonical);
      ours += *canonical;
    }
  }
  EXPECT_EQ(ours, xmllintCanonical(files));
}

// Attributes in no namespace come first, sorted by name, so z, b becomes b, z, and xml:lang
// follows them. The namespace declarations and xml:lang of the parent appear on the subtree's top
// element, while in the whole document they stay on the root. Quotes become double and the empty
// element becomes a pair of tags.
TEST(CanonicalXmlTest, SubtreeFormTakesItsContextAndDropsComments) {
  const auto document = XmlDocument::parse(
      "<?xml version=\"1.0\"?>\n<r xmlns=\"urn:d\" xmlns:s=\"urn:s\" xml:lang=\"en\">"
      "<s:a   z=\"1\" b='2'><!-- note --><e/>&amp;</s:a></r>");
  ASSERT_TRUE(document);
  const auto a = document->rootElement()->childElements().front();
  EXPECT_EQ(*canonicalXmlData(a),
            "<s:a xmlns=\"urn:d\" xmlns:s=\"urn:s\" b=\"2\" z=\"1\" xml:lang=\"en\"><e></e>&amp;"
            "</s:a>");
  EXPECT_EQ(*canonicalXmlData(*document),
            "<r xmlns=\"urn:d\" xmlns:s=\"urn:s\" xml:lang=\"en\"><s:a b=\"2\" z=\"1\"><e></e>&amp;"
            "</s:a></r>");
}
