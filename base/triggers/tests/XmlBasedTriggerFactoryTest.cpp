/*
 * Checks how trigger elements in contract XML become typed triggers. makeTriggers reads a whole
 * list under an expected root, keeps the readable entries and logs the failures, while makeTrigger
 * reads a single element and returns its error to the caller. The tests build documents from
 * string fragments, call the shared factory or one with its own registry, and compare kind names,
 * error codes and captured log lines. A log capture has to exist before the factory call whose
 * lines it checks.
 */
#include <gtest/gtest.h>

#include "base/triggers/XmlBasedTriggerFactory.h"
#include "base/triggers/tests/TriggerTestSupport.h"
#include "testing/support/TestRoot.h"

using namespace trigger_test;
using namespace zv;

namespace {

const FixedScheduleEnvironment kBerlinEnvironment(utc("2024-06-01 00:00:00"),
                                                  zone("Europe/Berlin"));

// Wraps the fragments in a contract whose default namespace differs from the one bound to the
// prefix t. Both forms of trigger element can therefore appear in one list, and the root name can
// be changed to test a mismatch.
XmlDocument contract(std::string_view triggers,
                     std::string_view root = "RemoteScheduledClientCommandContract") {
  const auto text = std::string("<") + std::string(root) +
                    " xmlns=\"urn:contracts\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\""
                    " xmlns:t=\"urn:triggers\"><Name>n</Name><Triggers>" +
                    std::string(triggers) + "</Triggers></" + std::string(root) + ">";
  auto document = XmlDocument::parse(text);
  // The streamed part is evaluated only when the expectation fails, which matters because error()
  // may be read only when parsing gave no document.
  EXPECT_TRUE(document) << document.error().description();
  return std::move(*document);
}

std::vector<std::string_view> kinds(const std::vector<Trigger>& triggers) {
  std::vector<std::string_view> names;
  for (const auto& trigger : triggers) names.push_back(kindName(trigger));
  return names;
}

constexpr const char* kBoot = "<Trigger i:type=\"BootTrigger\"><Repetition/></Trigger>";
// Both the element names and the type value carry a prefix here, unlike in kBoot, so tests using
// the two cover both spellings.
constexpr const char* kWeekly =
    "<t:Trigger i:type=\"t:WeeklyTrigger\"><t:Repetition/><t:DaysOfWeek>Monday</t:DaysOfWeek>"
    "</t:Trigger>";

}  // namespace

// An unknown kind in the middle of the list must neither stop the reading nor disturb the order of
// its neighbours. It is logged at Info level, whereas an entry that cannot be read is logged as an
// error.
TEST(XmlBasedTriggerFactoryTest, KeepsReadableTriggersInDocumentOrderAndLogsTheOthers) {
  testing_support::LogCapture capture;
  const auto document = contract(
      std::string(kBoot) + "<Trigger i:type=\"MonthlyTrigger\"><Repetition/></Trigger>" + kWeekly);
  const auto triggers = XmlBasedTriggerFactory::shared().makeTriggers(
      document, "RemoteScheduledClientCommandContract", kBerlinEnvironment);
  EXPECT_EQ(kinds(triggers), (std::vector<std::string_view>{"BootTrigger", "WeeklyTrigger"}));
  // This must be a fatal check, since front() on an empty list is undefined.
  ASSERT_EQ(capture->lines().size(), 1u);
  const auto line = capture->lines().front();
  EXPECT_EQ(line.message, "Unrecognized 'MonthlyTrigger' trigger.");
  EXPECT_EQ(line.level, platform::LogLevel::Info);
  EXPECT_EQ(line.category, "xmlbasedtrigger");
  EXPECT_EQ(line.subsystem, "com.velmora.zv.common");
}

TEST(XmlBasedTriggerFactoryTest, SkipsATriggerWithoutKindOrThatCannotBeRead) {
  testing_support::LogCapture capture;
  // The two bad entries fail at different steps: the first has no type attribute to choose a kind
  // by, the second names a known kind but lacks its Repetition element. The valid entries on
  // either side show that reading continues after both.
  const auto document = contract(std::string(kBoot) + "<Trigger><Repetition/></Trigger>" +
                                 "<Trigger i:type=\"DailyTrigger\"></Trigger>" + kWeekly);
  const auto triggers = XmlBasedTriggerFactory::shared().makeTriggers(
      document, "RemoteScheduledClientCommandContract", kBerlinEnvironment);
  EXPECT_EQ(kinds(triggers), (std::vector<std::string_view>{"BootTrigger", "WeeklyTrigger"}));
  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "Unexpected error parsing trigger: The trigger attribute i:type is missing.");
  EXPECT_EQ(lines[0].level, platform::LogLevel::Error);
  // The expected text is built from the error's own description, so this check pins the code and
  // the node name but not the wording.
  const TriggerError missingRepetition{TriggerErrorCode::InvalidNode, "Repetition", ""};
  EXPECT_EQ(lines[1].message,
            "Unexpected error parsing trigger: " + missingRepetition.description());
}

TEST(XmlBasedTriggerFactoryTest, ReadsTheKindNameFromTheTypeAttribute) {
  struct Case {
    const char* type;
    const char* kind;
  };
  // Without a colon the whole value is the kind; otherwise it is the part after the first colon,
  // up to a second one if present. So "a:BootTrigger:b" gives BootTrigger, while "BootTrigger:"
  // gives an empty name. Matching is case-sensitive.
  const Case cases[] = {
      {"BootTrigger", "BootTrigger"},
      {"t:BootTrigger", "BootTrigger"},
      {":BootTrigger", "BootTrigger"},
      {"a:BootTrigger:b", "BootTrigger"},
      {"BootTrigger:", nullptr},
      {"boottrigger", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto document = triggerDocument(c.type, "<Repetition/>");
    const auto trigger =
        XmlBasedTriggerFactory::shared().makeTrigger(*document.rootElement(), kBerlinEnvironment);
    if (c.kind != nullptr) {
      // A fatal check, because the next line dereferences the result.
      ASSERT_TRUE(trigger) << c.type;
      EXPECT_EQ(kindName(*trigger), c.kind);
    } else {
      ASSERT_FALSE(trigger) << c.type;
      EXPECT_EQ(trigger.error().code, TriggerErrorCode::UnrecognizedTrigger) << c.type;
    }
  }
  const auto colon = triggerDocument("BootTrigger:", "<Repetition/>");
  // The error carries the name that was looked up, here the empty text after the colon, not the
  // full attribute value.
  EXPECT_EQ(XmlBasedTriggerFactory::shared().makeTrigger(*colon.rootElement()).error().name, "");
}

TEST(XmlBasedTriggerFactoryTest, OtherRootsAndMissingListsGiveNothingWithoutALogLine) {
  testing_support::LogCapture capture;
  const auto& factory = XmlBasedTriggerFactory::shared();
  // A different root is an ordinary case, not a failure: the result is an empty list and nothing
  // is logged, just as for a contract without a Triggers element.
  EXPECT_TRUE(factory
                  .makeTriggers(contract(kBoot, "OtherContract"),
                                "RemoteScheduledClientCommandContract", kBerlinEnvironment)
                  .empty());
  auto noList = XmlDocument::parse(
      "<RemoteScheduledClientCommandContract><Name/>"
      "</RemoteScheduledClientCommandContract>");
  EXPECT_TRUE(
      factory.makeTriggers(*noList, "RemoteScheduledClientCommandContract", kBerlinEnvironment)
          .empty());
  EXPECT_TRUE(capture->lines().empty());
}

TEST(XmlBasedTriggerFactoryTest, RegistryKeepsTheLaterOfTwoKindsWithOneName) {
  // Reads the element as a logon trigger and wraps it in the general Trigger type, which is the
  // result type a registry entry has to return. An error is passed on unchanged.
  const auto readAsLogon =
      [](const XmlNode& element,
         const ScheduleEnvironment& environment) -> std::expected<Trigger, TriggerError> {
    auto trigger = LogonTrigger::fromXml(element, environment);
    if (!trigger) return std::unexpected(trigger.error());
    return Trigger(*trigger);
  };
  // Both entries register the name BootTrigger. Getting a LogonTrigger back proves that the second
  // replaced the first; had the first won, the kind would be BootTrigger.
  const XmlBasedTriggerFactory factory(
      {XmlBasedTriggerFactory::Kind::of<BootTrigger>(), {"BootTrigger", readAsLogon}});
  const auto document = triggerDocument("BootTrigger", "<Repetition/>");
  const auto trigger = factory.makeTrigger(*document.rootElement(), kBerlinEnvironment);
  ASSERT_TRUE(trigger);
  EXPECT_EQ(kindName(*trigger), "LogonTrigger");
  // With an empty registry even a well-formed boot trigger is refused, so there is no built-in
  // fallback.
  EXPECT_FALSE(XmlBasedTriggerFactory({}).makeTrigger(*document.rootElement(), kBerlinEnvironment));
}
