/*
 * Checks the scheduled command contract from XML text to typed values. The command helper writes
 * the root element with its namespaces and base properties, withCommandId adds the required
 * command id, and parameter adds one typed parameter named P, so a table row needs to state only
 * what it varies. The tests cover the full sample, the required properties, the conversion of each
 * parameter type, the skipping of faulty parameters and the constructor that takes plain values.
 * Log lines are compared as well, since a skipped parameter leaves no other trace.
 */
#include <gtest/gtest.h>

#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::contractFrom;
using testing_support::LogCapture;
using testing_support::sampleContract;

namespace {

using Values = RemoteScheduledClientCommandContract::ParameterValues;

const std::string kId = "0E0A1000-7C1D-4E2B-9A55-000000001000";
const std::string kCommand = "A1B2C3D4-0000-4000-8000-000000000021";

// The base argument can be replaced to leave out or prefix the name and id; by default both are
// present and valid. The mss prefix is declared here because the type attributes in the bodies use
// it.
std::string command(const std::string& body,
                    const std::string& base = "<ItemId>" + kId + "</ItemId><Name>Nightly</Name>") {
  return "<RemoteScheduledClientCommandContract xmlns:mss=\"urn:parameters\" "
         "xmlns:sdcac=\"urn:s\" xmlns:i=\"urn:i\">" +
         base + body + "</RemoteScheduledClientCommandContract>";
}

std::string withCommandId(const std::string& body) {
  return command("<ClientCommandId>" + kCommand + "</ClientCommandId>" + body);
}

// The value is inserted as raw XML, without escaping, which lets the list cases pass child
// elements through the same helper.
std::string parameter(const std::string& type, const std::string& value) {
  return "<InputParameterValues><ParameterValue><Name>P</Name><Value mss:type=\"" + type + "\">" +
         value + "</Value></ParameterValue></InputParameterValues>";
}

}  // namespace

TEST(RemoteScheduledClientCommandContractTest, SampleGivesTriggersAndTypedParameters) {
  LogCapture log;
  const auto contract = sampleContract<RemoteScheduledClientCommandContract>();
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->clientCommandId(), uuidLiteral(kCommand));
  ASSERT_EQ(contract->triggers().size(), 2u);
  EXPECT_EQ(kindName(contract->triggers()[0]), "BootTrigger");
  EXPECT_EQ(kindName(contract->triggers()[1]), "WeeklyTrigger");
  // The sample also holds a trigger of an unknown kind. It is logged and left out, which is why
  // two triggers are expected and the contract still succeeds.
  EXPECT_TRUE(log->contains("Unrecognized 'MonthlyTrigger' trigger."));

  // The spaces round the script text and the empty middle entry of the path list must survive,
  // since neither texts nor list entries are trimmed or dropped. The comparison covers the whole
  // map, so a faulty parameter that slipped in would fail it too.
  const Values expected{
      {"Count", std::int64_t{42}},
      {"Script", std::string(" echo hello ")},
      {"Verbose", true},
      {"Target", uuidLiteral("A1B2C3D4-0000-4000-8000-000000000022")},
      {"Paths", std::vector<std::string>{"/a", "", "/b"}},
      {"Items", std::vector<Uuid>{uuidLiteral("A1B2C3D4-0000-4000-8000-000000000023")}},
      {"Prefixed", std::string("read like the others")},
  };
  EXPECT_EQ(contract->parameterValues(), expected);
  EXPECT_TRUE(log->contains("Parameter value \"nope\" could not be parsed as \"guid\""));
  EXPECT_TRUE(log->contains("Duplicate parameter key encountered; value ignored"));
}

// The first row has both base elements under a prefix, which does not count as having them; the
// error names ItemId, the first one missed. The last row puts the command id in braces, a form
// refused here although GUID parameters accept it.
TEST(RemoteScheduledClientCommandContractTest, NameIdAndCommandIdAreRequired) {
  struct Case {
    std::string xml;
    std::string failure;
  } cases[] = {
      {command("<ClientCommandId>" + kCommand + "</ClientCommandId>",
               "<sdcac:ItemId>" + kId + "</sdcac:ItemId><sdcac:Name>x</sdcac:Name>"),
       "ItemId"},
      {command("<ClientCommandId>" + kCommand + "</ClientCommandId>",
               "<ItemId>" + kId + "</ItemId>"),
       "Name"},
      {command(""), "ClientCommandId"},
      {command("<ClientCommandId>{" + kCommand + "}</ClientCommandId>"), "ClientCommandId"},
  };
  for (const auto& c : cases) {
    const auto made = XmlBasedContractFactory::shared().makeContract(c.xml);
    ASSERT_FALSE(made) << c.xml;
    EXPECT_EQ(made.error(), XmlBasedContractError::invalidProperty(c.failure)) << c.xml;
  }
  // The counterpart to the failures: with name, id and command id present, triggers and parameters
  // may be absent and simply come out empty.
  const auto bare = contractFrom<RemoteScheduledClientCommandContract>(withCommandId(""));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->triggers().empty());
  EXPECT_TRUE(bare->parameterValues().empty());
}

// A row without an expected value means the parameter must be missing from the map, not stored in
// some default form. The number 9223372036854775808 is one above the largest 64-bit signed
// integer, so it is refused instead of wrapping round. The list rows differ from the scalar ones:
// stray text or a bad GUID is logged, yet the parameter stays with the entries that remain, even
// if that is none.
TEST(RemoteScheduledClientCommandContractTest, ParameterKindsTable) {
  struct Case {
    std::string type;
    std::string value;
    std::optional<ParameterValue> expected;
    std::string line;
  } cases[] = {
      {"mss:int", "+42", std::int64_t{42}, ""},
      {"mss:int", "-7", std::int64_t{-7}, ""},
      {"mss:int", " 1", std::nullopt, "Parameter value \" 1\" could not be parsed as \"int\""},
      {"mss:int", "1.5", std::nullopt, "could not be parsed as \"int\""},
      {"mss:int", "9223372036854775808", std::nullopt, "could not be parsed as \"int\""},
      {"mss:boolean", "true", true, ""},
      {"mss:boolean", "1", true, ""},
      {"mss:boolean", "false", false, ""},
      {"mss:boolean", "0", false, ""},
      {"mss:boolean", "True", std::nullopt,
       "Parameter value \"True\" could not be parsed as \"boolean\""},
      {"mss:boolean", "2", std::nullopt, "could not be parsed as \"boolean\""},
      {"mss:guid", "a1b2c3d4-0000-4000-8000-000000000021", uuidLiteral(kCommand), ""},
      {"mss:guid", "{A1B2C3D4-0000-4000-8000-000000000021}", uuidLiteral(kCommand), ""},
      {"mss:guid", "nope", std::nullopt,
       "Parameter value \"nope\" could not be parsed as \"guid\""},
      {"mss:ArrayOfstring", "", std::vector<std::string>{}, ""},
      {"mss:ArrayOfstring", "<s>a</s>text<s>b</s>", std::vector<std::string>{"a", "b"},
       "Unexpected XMLContent type \"text\"; ignoring"},
      {"mss:ArrayOfguid", "<g>x</g>text", std::vector<Uuid>{},
       "Unexpected XMLContent type text; ignoring"},
      {"mss:Int", "1", std::nullopt, "Unrecognized value type \"mss:Int\""},
      {"int", "1", std::nullopt, "Unrecognized value type \"int\""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto contract = contractFrom<RemoteScheduledClientCommandContract>(
        withCommandId(parameter(c.type, c.value)));
    // Asserted for the faulty rows too: a bad parameter must never fail the contract.
    ASSERT_TRUE(contract);
    const auto& values = contract->parameterValues();
    if (c.expected) {
      // The size is checked first, so that the lookup of P cannot throw on an empty map.
      ASSERT_EQ(values.size(), 1u) << c.type << " " << c.value;
      EXPECT_EQ(values.at("P"), *c.expected) << c.type << " " << c.value;
    } else {
      EXPECT_TRUE(values.empty()) << c.type << " " << c.value;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log->contains(c.line)) << c.line;
    }
  }
  // An unknown type is logged as an error, while a value that does not parse gets a notice. The
  // table compares only the text, so level and category are checked here on the last line
  // captured.
  LogCapture log;
  contractFrom<RemoteScheduledClientCommandContract>(withCommandId(parameter("mss:Int", "1")));
  EXPECT_EQ(log->lines().back().level, platform::LogLevel::Error);
  EXPECT_EQ(log->lines().back().category, "parametervalues");
}

// The first three parameters each lack one part, in the order the parser checks them: name, value,
// type. The fourth has an empty Name element, which counts as present, so it is kept under the
// empty key.
TEST(RemoteScheduledClientCommandContractTest, FaultyParametersAreLeftOutAlone) {
  LogCapture log;
  const auto contract = contractFrom<RemoteScheduledClientCommandContract>(
      withCommandId("<InputParameterValues>"
                    "<ParameterValue><Value mss:type=\"mss:int\">1</Value></ParameterValue>"
                    "<ParameterValue><Name>NoValue</Name></ParameterValue>"
                    "<ParameterValue><Name>NoType</Name><Value>1</Value></ParameterValue>"
                    "<ParameterValue><Name></Name><Value mss:type=\"mss:string\">empty name</Value>"
                    "</ParameterValue></InputParameterValues>"));
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->parameterValues(), (Values{{"", std::string("empty name")}}));
  EXPECT_TRUE(log->contains("Missing <Name> element in parameter value"));
  EXPECT_TRUE(log->contains("Missing <Value> element in parameter value"));
  EXPECT_TRUE(
      log->contains("Missing \"mss:type\" attribute for <Value> element in parameter value"));
}

// The text "1" must stay a string here: this constructor has no type attribute to go by, and a
// reader asking for an integer would find none.
TEST(RemoteScheduledClientCommandContractTest, MemberwiseValuesAreTexts) {
  const RemoteScheduledClientCommandContract contract(uuidLiteral(kId), "Made",
                                                      uuidLiteral(kCommand), {}, {{"A", "1"}});
  EXPECT_EQ(contract.parameterValues(), (Values{{"A", std::string("1")}}));
  EXPECT_EQ(contract.contractType().name, "RemoteScheduledClientCommandContract");
}
