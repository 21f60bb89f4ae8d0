/*
 * Tests how ContractXmlReader turns XML elements into values and how buildContract turns a whole
 * text into a contract or rejects it. The first two tests parse a document and query a reader
 * directly, using tables of expected results; the last goes through buildContract with a scope
 * that has no database. Log lines are checked along with the values, because they tell apart
 * failures that all return the same empty result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/xml/XmlDocument.h"
#include "enforcement/policy/contracts/ContractXmlReader.h"
#include "enforcement/policy/contracts/TypeLoader.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/policies/RemoteScheduledClientCommandContract.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

namespace {

// The readers below look up their names under this path, so a document with a different root
// element yields no values even when the child elements match.
constexpr const char* kRoot = "/ApplicationControlPolicyContract/";

zv::XmlDocument parse(const std::string& xml) {
  auto document = zv::XmlDocument::parse(xml, zv::XmlDocument::BlankText::Drop);
  EXPECT_TRUE(document.has_value());
  return std::move(*document);
}

// Puts the body inside a policy element that already carries the sample item id, so a test writes
// just the elements it is about.
std::string item(std::string_view body) {
  return testing_support::clientItem("ApplicationControlPolicyContract", body);
}

TEST(ContractXmlReaderTest, ReadsValuesTheLenientWay) {
  const auto document = parse(
      item("<Upper>True</Upper><Lower>true</Lower><One>1</One><Mixed>12abc</Mixed><Word>abc</Word>"
           "<Signed>  -7x</Signed><Huge>99999999999999999999</Huge><Path>/tmp</Path>"
           "<Slashed>/tmp/</Slashed><Empty/><Spaces>  a b  </Spaces>"
           "<Nested>a<b>c</b>d</Nested>"
           "<List xmlns:a=\"urn:arrays\">\n  <a:s>one</a:s>\n  <a:s>two</a:s>\n  <!-- note -->\n"
           "  <a:s>three</a:s>\n</List><List><a:s xmlns:a=\"urn:arrays\">second</a:s></List>"
           "<EmptyList/>"));
  qel::ContractXmlReader xml(document, std::string(kRoot));
  // Capturing starts before the table is read, so the lines logged for its Missing row have to be
  // cleared before lines are counted further down.
  testing_support::LogCapture log;

  // A Boolean is true for the exact text "true" alone, so "True" and "1" are false. An integer
  // skips leading blanks, takes a sign and stops at the first other character: "  -7x" gives -7,
  // "abc" gives 0, and a number too large stops at INT64_MAX. A file path gains a final slash
  // unless it has one, and an empty one stays empty so that it does not turn into the root
  // directory. Nested text is joined in document order, hence "acd".
  const struct {
    const char* path;
    bool boolean;
    std::int64_t integer;
    std::optional<std::string> text;
    std::optional<std::string> filePath;
  } cases[] = {
      {"Upper", false, 0, "True", "True/"},
      {"Lower", true, 0, "true", "true/"},
      {"One", false, 1, "1", "1/"},
      {"Mixed", false, 12, "12abc", "12abc/"},
      {"Word", false, 0, "abc", "abc/"},
      {"Signed", false, -7, "  -7x", "  -7x/"},
      {"Huge", false, INT64_MAX, "99999999999999999999", "99999999999999999999/"},
      {"Path", false, 0, "/tmp", "/tmp/"},
      {"Slashed", false, 0, "/tmp/", "/tmp/"},
      {"Empty", false, 0, "", ""},
      {"Spaces", false, 0, "  a b  ", "  a b  /"},
      {"Nested", false, 0, "acd", "acd/"},
      {"Missing", false, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml.booleanValue(c.path), c.boolean) << c.path;
    EXPECT_EQ(xml.integerValue(c.path), c.integer) << c.path;
    EXPECT_EQ(xml.stringValue(c.path), c.text) << c.path;
    EXPECT_EQ(xml.filePathValue(c.path), c.filePath) << c.path;
  }

  // Arrays: the first match's children, blanks and comments between them left out.
  EXPECT_EQ(xml.arrayValue("List"), (std::vector<std::string>{"one", "two", "three"}));
  // An element that is present without children gives the same empty array as a missing one.
  EXPECT_TRUE(xml.arrayValue("EmptyList").empty());

  // A missing array is silent; a missing string logs two lines, a missing Boolean three, all at
  // debug level: an absent optional element is no fault.
  log->clear();
  EXPECT_TRUE(xml.arrayValue("Absent").empty());
  EXPECT_TRUE(log->lines().empty());
  xml.stringValue("Absent");
  // The exact count matters here: an extra line for each absent optional element would multiply
  // over many items.
  EXPECT_EQ(log->lines().size(), 2u);
  EXPECT_TRUE(log->contains("XMLNodes is null for XPath 'Absent'."));
  EXPECT_TRUE(log->contains("Unable to get xml node value for XPath 'Absent'"));
  log->clear();
  xml.booleanValue("Absent");
  // A missing Boolean logs one line more than a missing string, the one that names the false it
  // falls back to.
  EXPECT_EQ(log->lines().size(), 3u);
  EXPECT_TRUE(log->contains("Can't get boolean value from Xml doc. Returning false"));
  // The log was cleared before the Boolean read, so this loop covers those three lines.
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.subsystem, "com.velmora.qel");
    EXPECT_EQ(line.category, "contract");
    EXPECT_EQ(line.level, platform::LogLevel::Debug);
  }
}

TEST(ContractXmlReaderTest, NamespacesOfTheDocumentDecide) {
  // The sdcac prefix is resolved through the document's own declaration, so an element under
  // another prefix with the same URI is found, and nothing is found when sdcac is not declared.
  // Names without a prefix match with or without a default namespace, but not elements written
  // under a prefix. In the "c:" case the root itself fails to match, which loses the id although
  // its own prefix is declared.
  const std::string sdcac = "http://schemas.velmora.com/dc/Agent/ClientItems/";
  const struct {
    const char* name;
    std::string xml;
    std::optional<std::string> itemId;
    std::int64_t priority;
  } cases[] = {
      {"default namespace", item("<Priority>5</Priority>"),
       std::string(testing_support::kSampleItemId), 5},
      {"no default namespace",
       "<ApplicationControlPolicyContract xmlns:sdcac=\"" + sdcac +
           "\"><sdcac:ItemId>A</sdcac:ItemId><Priority>6</Priority>"
           "</ApplicationControlPolicyContract>",
       "A", 6},
      {"another prefix for the same namespace",
       "<ApplicationControlPolicyContract xmlns:sdcac=\"" + sdcac + "\" xmlns:x=\"" + sdcac +
           "\"><x:ItemId>B</x:ItemId><Priority>7</Priority></ApplicationControlPolicyContract>",
       "B", 7},
      {"no sdcac declared",
       "<ApplicationControlPolicyContract><ItemId>C</ItemId><Priority>8</Priority>"
       "</ApplicationControlPolicyContract>",
       std::nullopt, 8},
      {"contract elements under a prefix",
       "<c:ApplicationControlPolicyContract xmlns:c=\"urn:contracts\" xmlns:sdcac=\"" + sdcac +
           "\"><sdcac:ItemId>D</sdcac:ItemId><c:Priority>9</c:Priority>"
           "</c:ApplicationControlPolicyContract>",
       std::nullopt, 0},
      {"another root element", testing_support::clientItem("DenyExecuteContract", ""), std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    const auto document = parse(c.xml);
    qel::ContractXmlReader xml(document, std::string(kRoot));
    EXPECT_EQ(xml.stringValue("sdcac:ItemId"), c.itemId) << c.name;
    EXPECT_EQ(xml.integerValue("Priority"), c.priority) << c.name;
  }
}

TEST(ContractXmlReaderTest, BuildingNeedsAnItemIdAndWellFormedText) {
  testing_support::LogCapture log;
  // Text that cannot become a contract must come back as a null contract and not as an error, so
  // the check for a value holds for rejected text as well.
  const auto build = [](const std::string& xml) {
    auto built =
        qel::buildContract<qel::ApplicationControlPolicyContract>(xml, qel::ReferenceScope::none());
    EXPECT_TRUE(built.has_value());
    return built ? *built : nullptr;
  };
  // Empty text and text without a root element are both rejected, but with different messages: the
  // first complains about the string, the second about the document.
  EXPECT_EQ(build(""), nullptr);
  EXPECT_TRUE(log->contains("Client item XML string is invalid."));
  EXPECT_EQ(build("<!-- nothing -->"), nullptr);
  EXPECT_TRUE(log->contains("Client item XML document is invalid."));
  // The text is well formed and has an id, but under another root element, so the lookup of the id
  // finds nothing and that is what rejects it.
  EXPECT_EQ(build(testing_support::clientItem("DenyExecuteContract", "")), nullptr);
  EXPECT_TRUE(log->contains("ItemId is nil, new ApplicationControlPolicyContract is invalid"));
  EXPECT_TRUE(log->contains("Unable to set client item properties from xml."));

  // The repairing parse stands in for the tidy option: an unclosed element still reads.
  const auto repaired = build(item("<Priority>4</Priority><EndsProcessing>true"));
  // Fatal, because the lines after it dereference the contract.
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(repaired->Priority, 4);
  EXPECT_EQ(repaired->EndsProcessing, 1);

  // Entities are never expanded.
  const auto entity = build(
      "<!DOCTYPE ApplicationControlPolicyContract [<!ENTITY e \"expanded\">]>"
      "<ApplicationControlPolicyContract "
      "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\">"
      "<sdcac:ItemId>E</sdcac:ItemId><sdcac:Name>&e;</sdcac:Name>"
      "</ApplicationControlPolicyContract>");
  ASSERT_NE(entity, nullptr);
  // The unexpanded reference leaves the name present but empty, not absent, and the contract is
  // still built because its id does not depend on the entity.
  EXPECT_EQ(entity->Name, "");

  // Scheduled commands read their name and id unprefixed.
  auto command = qel::buildContract<qel::RemoteScheduledClientCommandContract>(
      testing_support::clientItem("RemoteScheduledClientCommandContract", ""),
      qel::ReferenceScope::none());
  ASSERT_TRUE(command.has_value());
  // The sample item writes its id under the sdcac prefix, which the unprefixed lookup does not
  // match, so no contract is built.
  EXPECT_EQ(*command, nullptr);
  command = qel::buildContract<qel::RemoteScheduledClientCommandContract>(
      "<RemoteScheduledClientCommandContract><ItemId>X</ItemId><Name>N</Name>"
      "</RemoteScheduledClientCommandContract>",
      qel::ReferenceScope::none());
  // Checks both layers before the dereferences below: no error was returned, and the contract is
  // not null.
  ASSERT_TRUE(command.has_value() && *command);
  EXPECT_EQ((*command)->ItemId, "X");
  EXPECT_EQ((*command)->Name, "N");
}

}  // namespace
