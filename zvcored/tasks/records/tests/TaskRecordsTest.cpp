/*
 * Checks how task records decode from JSON and how they are written back. Two helpers build the
 * JSON of an instance and of its parameters, and a third loads an expected text from the golden
 * folder. The first test runs a table of wrapped values, the second covers whole instances with
 * duplicate names and missing parts, and the third compares written records with the golden texts
 * and reads the statuses back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/Locations.h"
#include "zvcored/tasks/records/PendingTaskExecutionInstance.h"
#include "zvcored/tasks/records/TaskExecutionInstanceStatus.h"

using namespace zv::tasks;
using zv::Uuid;
using zv::uuidLiteral;

namespace {

const Uuid kInstance = uuidLiteral("A1000000-0000-4000-8000-000000000001");
const Uuid kCommand = uuidLiteral("B728DA95-7B21-46B6-A210-BA5697E25144");
const Uuid kTask = uuidLiteral("C3000000-0000-4000-8000-000000000003");

// A file that cannot be opened gives an empty text, so the comparison fails rather than passes,
// since a dumped record is never empty.
std::string golden(const std::string& name) {
  std::ifstream in(testing_support::sourceDirectory() / "zvcored/tasks/records/tests/golden" /
                   name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The $type names another record and the instance id is in lower case, so each test using this
// also shows that decoding ignores the one and accepts the other.
nlohmann::json instanceWith(nlohmann::json input) {
  return {{"$type", "http://elsewhere.example/dc/:SomethingElse"},
          {"InstanceId", kInstance.lowercaseString()},
          {"CommandId", kCommand.uuidString()},
          {"TaskId", kTask.uuidString()},
          {"Input", std::move(input)}};
}

// In nlohmann's brace syntax a list of pairs that each start with a text becomes an object, so
// this gives a parameter with its wrapper inside.
nlohmann::json parameter(const std::string& name, const std::string& type, nlohmann::json value) {
  return {{"Name", name}, {"Value", {{"ValueType", type}, {"Value", std::move(value)}}}};
}

}  // namespace

TEST(TaskRecordsTest, WrappedValuesDecodeByTheirTypeName) {
  const Uuid guid = uuidLiteral("0E0A0001-7C1D-4E2B-9A55-000000000001");
  struct Case {
    const char* name;
    nlohmann::json wrapper;
    std::optional<zv::ParameterValue> expected;  // none: the wrapper does not decode
  };
  // 1099511627776 is 2^40, more than 32 bits hold, and still has to decode under System.Int32.
  // Under a known type a bad or missing value is an error, whereas an unknown type gives the
  // placeholder text.
  const Case cases[] = {
      {"text",
       {{"ValueType", "System.String"}, {"Value", "echo hi"}},
       zv::ParameterValue("echo hi")},
      {"GUID in lower case",
       {{"ValueType", "System.Guid"}, {"Value", guid.lowercaseString()}},
       guid},
      {"2^40 as System.Int32",
       {{"ValueType", "System.Int32"}, {"Value", 1099511627776}},
       std::int64_t{1099511627776}},
      {"list of texts",
       {{"ValueType", "System.String[]"}, {"Value", {"a", ""}}},
       std::vector<std::string>{"a", ""}},
      {"list of GUIDs",
       {{"ValueType", "System.Guid[]"}, {"Value", {guid.uuidString()}}},
       std::vector<Uuid>{guid}},
      {"list of integers",
       {{"ValueType", "System.Int32[]"}, {"Value", {-1, 12}}},
       std::vector<std::int64_t>{-1, 12}},
      {"empty list",
       {{"ValueType", "System.Guid[]"}, {"Value", nlohmann::json::array()}},
       std::vector<Uuid>{}},
      // An unknown type is never read, not even when its value is missing.
      {"unknown type",
       {{"ValueType", "System.Double"}, {"Value", 1.5}},
       zv::ParameterValue("Unable to decode value")},
      {"unknown type without a value",
       {{"ValueType", "System.Int64"}},
       zv::ParameterValue("Unable to decode value")},
      {"type names are case-sensitive",
       {{"ValueType", "system.string"}, {"Value", "x"}},
       zv::ParameterValue("Unable to decode value")},
      {"foreign $type",
       {{"$type", "urn:other"}, {"ValueType", "System.String"}, {"Value", "x"}},
       zv::ParameterValue("x")},
      {"no ValueType", {{"Value", "x"}}, std::nullopt},
      {"known type without a value", {{"ValueType", "System.String"}}, std::nullopt},
      {"GUID that is no GUID",
       {{"ValueType", "System.Guid"}, {"Value", "{" + guid.uuidString() + "}"}},
       std::nullopt},
      {"number as text", {{"ValueType", "System.Int32"}, {"Value", "12"}}, std::nullopt},
      {"fraction", {{"ValueType", "System.Int32"}, {"Value", 1.5}}, std::nullopt},
      {"list with a stray element",
       {{"ValueType", "System.String[]"}, {"Value", {"a", 1}}},
       std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto decoded = ObjectWrapper::fromJson(test.wrapper);
    // ASSERT_EQ leaves the test at the first mismatch, which keeps the code below from
    // dereferencing an absent expected value; later cases then do not run.
    ASSERT_EQ(decoded.has_value(), test.expected.has_value());
    if (!decoded) continue;
    EXPECT_EQ(decoded->value, *test.expected);
    // The type name is kept as received, also for the unknown types whose value was replaced.
    EXPECT_EQ(decoded->valueType, test.wrapper["ValueType"]);
  }
}

TEST(TaskRecordsTest, AnInstanceDecodesWhateverItsTypeSaysAndNeedsItsInput) {
  // Script comes twice and Other has a type without a table row, yet the instance as a whole
  // decodes: neither is an error.
  const auto decoded = PendingTaskExecutionInstance::fromJson(instanceWith(nlohmann::json::array(
      {parameter("Script", "System.String", "first"), parameter("Other", "System.Double", 2.5),
       parameter("Script", "System.String", "second")})));
  ASSERT_TRUE(decoded) << decoded.error().description();
  EXPECT_EQ(decoded->instanceId, kInstance);
  // A later parameter of a name replaces the earlier one.
  const CommandParameters expected{{"Other", zv::ParameterValue("Unable to decode value")},
                                   {"Script", zv::ParameterValue("second")}};
  EXPECT_EQ(decoded->inputDictionary(), expected);
  // Written again, it carries the agent's own type.
  EXPECT_EQ(decoded->toJson()["$type"],
            "http://schemas.velmora.com/dc/Agent/:PendingTaskExecutionInstance");

  const auto empty = PendingTaskExecutionInstance::fromJson(instanceWith(nlohmann::json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->inputDictionary().empty());

  auto withoutInput = instanceWith({});
  // A missing key is an error, unlike the empty array above.
  withoutInput.erase("Input");
  const auto failed = PendingTaskExecutionInstance::fromJson(withoutInput);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(), "The key \"Input\" is missing.");
  EXPECT_FALSE(PendingTaskExecutionInstance::fromJson(instanceWith(
      nlohmann::json::array({{{"Value", {{"ValueType", "System.String"}, {"Value", "x"}}}}}))))
      << "a parameter without a name";
}

TEST(TaskRecordsTest, RecordsAreWrittenInTheirKeyOrderWithoutAbsentKeys) {
  // Three kinds of value are written: a list, whose braces make the single id an array, an
  // integer, and a type without a table row, which keeps its name System.Decimal but gets the
  // placeholder text instead of 1.5.
  const auto instance = *PendingTaskExecutionInstance::fromJson(instanceWith(nlohmann::json::array(
      {parameter("Ids", "System.Guid[]", {kTask.lowercaseString()}),
       parameter("Count", "System.Int32", 12), parameter("Odd", "System.Decimal", "1.5")})));
  // 2024-05-01T08:30:00.750Z: the completion time keeps whole seconds.
  const std::chrono::system_clock::time_point completed{std::chrono::milliseconds(1714552200750)};
  auto statuses = nlohmann::ordered_json::array(
      {TaskExecutionInstanceStatus::executing(instance).toJson(),
       TaskExecutionInstanceStatus::finished(instance, RemoteTaskInstanceState::closed, completed)
           .toJson(),
       TaskExecutionInstanceStatus::finished(instance, RemoteTaskInstanceState::faulted, completed,
                                             "Unable to create a command.")
           .toJson()});
  // The comparison is on text, so key order and the two-space indent count as well. dump ends
  // without a line break, hence the added one.
  EXPECT_EQ(instance.toJson().dump(2) + "\n", golden("pending-instance.json"));
  EXPECT_EQ(statuses.dump(2) + "\n", golden("statuses.json"));

  for (const auto& status : statuses) {
    // nlohmann::json sorts its keys while ordered_json compares them in order, so the check below
    // holds only if toJson restores the record's own order.
    const auto decoded =
        TaskExecutionInstanceStatus::fromJson(nlohmann::json::parse(status.dump()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toJson(), status);
  }
  // 5 and -1 are the nearest numbers outside the range 0 to 4.
  EXPECT_FALSE(remoteTaskInstanceState(5));
  EXPECT_FALSE(remoteTaskInstanceState(-1));
  // A status from elsewhere may carry a state the agent never sends.
  EXPECT_EQ(TaskExecutionInstanceStatus::fromJson({{"InstanceId", kInstance.uuidString()},
                                                   {"CommandId", kCommand.uuidString()},
                                                   {"InstanceState", 7}})
                ->instanceState,
            7);
}
