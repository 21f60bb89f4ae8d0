/*
 * Checks how trigger elements become trigger objects, and which faults reject a trigger and which
 * only drop a value. Small snippets of child elements are wrapped in a Trigger element, parsed and
 * read with New York as the machine's zone. Some tests read one known kind directly, while the
 * malformed cases go through the factory, which has only the document to tell it the kind.
 * Missing, empty, nil and repeated elements have different results, and much of the checking is
 * about keeping them apart.
 */
#include <gtest/gtest.h>

#include "base/triggers/Trigger.h"
#include "base/triggers/TriggerXmlReader.h"
#include "base/triggers/XmlBasedTriggerFactory.h"
#include "base/triggers/tests/TriggerTestSupport.h"
#include "testing/support/TestRoot.h"

using namespace trigger_test;
using namespace zv;

namespace {

// The machine's zone while triggers are read.
const FixedScheduleEnvironment kNewYork(utc("2024-06-01 00:00:00"), zone("America/New_York"));

template <typename Kind>
std::expected<Kind, TriggerError> read(std::string_view children) {
  // The document is destroyed on return, so the trigger handed back must not refer to its text.
  const auto document = triggerDocument(Kind::kindName, children);
  return Kind::fromXml(*document.rootElement(), kNewYork);
}

// Only for literals known to parse, as the result is dereferenced unchecked.
TimeDuration duration(const char* text) { return *TimeDuration::fromIso8601(text); }

}  // namespace

TEST(TriggerXmlReaderTest, ReadsEveryKindWithItsOwnFields) {
  const auto once = read<OnceTrigger>(
      "<StartBoundary>2024-06-02T09:00:00</StartBoundary><EndBoundary>2024-06-30T18:00:00Z"
      "</EndBoundary><Repetition><Duration>PT4H</Duration><Interval>PT1H</Interval>"
      "<StopAtDurationEnd>true</StopAtDurationEnd></Repetition><RandomDelay>PT10M</RandomDelay>");
  ASSERT_TRUE(once) << once.error().description();
  // Text without a zone mark is taken in the machine's zone. The end carries a Z, so 18:00 UTC
  // becomes 14:00 in New York's summer time.
  EXPECT_EQ(once->start, boundary("2024-06-02 09:00:00", zone("America/New_York")));
  EXPECT_EQ(once->end, boundary("2024-06-30 14:00:00", zone("America/New_York")));
  EXPECT_EQ(once->repetition, (RepetitionPattern{duration("PT4H"), duration("PT1H"), true}));
  EXPECT_EQ(once->randomDelay, duration("PT10M"));

  const auto registration = read<RegistrationTrigger>("<Repetition/><Delay>PT5M</Delay>");
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->delay, duration("PT5M"));
  EXPECT_FALSE(registration->start);

  const auto boot = read<BootTrigger>("<Repetition/><Delay></Delay>");
  ASSERT_TRUE(boot);
  // An empty Delay is a zero duration, whereas a missing one, as in the logon trigger below, is no
  // value.
  EXPECT_EQ(boot->delay, TimeDuration());

  const auto logon = read<LogonTrigger>("<Repetition/><UserSid>S-1-5-21-7 </UserSid>");
  ASSERT_TRUE(logon);
  EXPECT_EQ(logon->delay, std::nullopt);
  // The user's text is kept exactly, including the trailing space, and an empty element gives an
  // empty string instead of no value.
  EXPECT_EQ(logon->userSid, "S-1-5-21-7 ");
  EXPECT_EQ(read<LogonTrigger>("<Repetition/><UserSid/>")->userSid, "");

  const auto daily = read<DailyTrigger>(
      "<Repetition/><RandomDelay i:nil=\"true\"/><DaysInterval>+3</DaysInterval>");
  ASSERT_TRUE(daily);
  // A nil RandomDelay reads as zero here, while the weekly trigger below, which has no such
  // element, gets no value at all.
  EXPECT_EQ(daily->randomDelay, TimeDuration());
  EXPECT_EQ(daily->daysInterval, 3);
  // A missing interval defaults to 1.
  EXPECT_EQ(read<DailyTrigger>("<Repetition/>")->daysInterval, 1);

  const auto weekly = read<WeeklyTrigger>(
      "<Repetition/><WeeksInterval>2</WeeksInterval><DaysOfWeek>Monday Friday</DaysOfWeek>");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->weeksInterval, 2);
  EXPECT_EQ(weekly->daysOfWeek, DaysOfWeek::monday.united(DaysOfWeek::friday));
  EXPECT_EQ(weekly->randomDelay, std::nullopt);
}

TEST(TriggerXmlReaderTest, MalformedValuesRejectTheTrigger) {
  struct Case {
    const char* kind;
    const char* children;
    TriggerErrorCode code;
    const char* name;
  };
  // A required element that is missing or repeated is an invalid node. Text is not trimmed, so one
  // stray space is enough to fail a duration or a number. The reported name is the element's,
  // except for an unknown weekday, where it is the offending word itself. The last value,
  // 9223372036854775808, is one above the 64-bit maximum.
  const Case cases[] = {
      {"DailyTrigger", "<StartBoundary>2024-06-02T09:00:00</StartBoundary>",
       TriggerErrorCode::InvalidNode, "Repetition"},
      {"DailyTrigger", "<Repetition/><Repetition/>", TriggerErrorCode::InvalidNode, "Repetition"},
      {"WeeklyTrigger", "<Repetition/>", TriggerErrorCode::InvalidNode, "DaysOfWeek"},
      {"WeeklyTrigger",
       "<Repetition/><DaysOfWeek>Monday</DaysOfWeek><DaysOfWeek>Monday</DaysOfWeek>",
       TriggerErrorCode::InvalidNode, "DaysOfWeek"},
      {"WeeklyTrigger", "<Repetition/><DaysOfWeek>monday</DaysOfWeek>",
       TriggerErrorCode::UnrecognizedDayOfTheWeek, "monday"},
      {"DailyTrigger", "<Repetition><Interval>1H</Interval></Repetition>",
       TriggerErrorCode::TypeConversion, "Interval"},
      {"DailyTrigger", "<Repetition><Duration> PT1H</Duration></Repetition>",
       TriggerErrorCode::TypeConversion, "Duration"},
      {"DailyTrigger", "<Repetition><StopAtDurationEnd/></Repetition>", TriggerErrorCode::NoValue,
       "StopAtDurationEnd"},
      {"BootTrigger", "<Repetition/><Delay>PT1X</Delay>", TriggerErrorCode::TypeConversion,
       "Delay"},
      {"OnceTrigger", "<Repetition/><RandomDelay>P1D </RandomDelay>",
       TriggerErrorCode::TypeConversion, "RandomDelay"},
      {"DailyTrigger", "<Repetition/><DaysInterval> 2</DaysInterval>",
       TriggerErrorCode::TypeConversion, "DaysInterval"},
      {"DailyTrigger", "<Repetition/><DaysInterval></DaysInterval>", TriggerErrorCode::NoValue,
       "DaysInterval"},
      {"DailyTrigger", "<Repetition/><DaysInterval>2.5</DaysInterval>",
       TriggerErrorCode::TypeConversion, "DaysInterval"},
      {"DailyTrigger", "<Repetition/><DaysInterval>+-2</DaysInterval>",
       TriggerErrorCode::TypeConversion, "DaysInterval"},
      {"WeeklyTrigger",
       "<Repetition/><WeeksInterval>9223372036854775808</WeeksInterval><DaysOfWeek>Monday"
       "</DaysOfWeek>",
       TriggerErrorCode::TypeConversion, "WeeksInterval"},
  };
  for (const auto& c : cases) {
    const auto document = triggerDocument(c.kind, c.children);
    const auto outcome =
        XmlBasedTriggerFactory::shared().makeTrigger(*document.rootElement(), kNewYork);
    // Has to stop the test here, because the next lines read an error that a successful result
    // would not hold.
    ASSERT_FALSE(outcome) << c.children;
    EXPECT_EQ(outcome.error().code, c.code) << c.children;
    EXPECT_EQ(outcome.error().name, c.name) << c.children;
  }
}

TEST(TriggerXmlReaderTest, NegativeAndZeroIntervalsAreReadAsWritten) {
  // The reader does not correct these values. Counting intervals below 1 as 1 happens when the
  // next run is resolved, so the stored trigger still shows what was written.
  EXPECT_EQ(read<DailyTrigger>("<Repetition/><DaysInterval>0</DaysInterval>")->daysInterval, 0);
  EXPECT_EQ(read<DailyTrigger>("<Repetition/><DaysInterval>-4</DaysInterval>")->daysInterval, -4);
}

TEST(TriggerXmlReaderTest, BoundariesReadUtcOrTheMachinesZoneAndSkipWhatIsNoDate) {
  // Has to exist before any trigger is read, or the error lines would be missed.
  testing_support::LogCapture capture;
  const auto newYork = zone("America/New_York");
  struct Case {
    const char* text;
    std::optional<DateComponents> expected;
  };
  // The date is searched for within the text, and a form ending in Z wins even over an earlier one
  // without it: of the two dates in one case the second is taken, and midnight UTC becomes 20:00
  // the evening before. An offset such as +02:00 is not applied, and after a fraction the Z is not
  // seen, so both read as noon in New York.
  const Case cases[] = {
      {"2024-06-01T12:00:00Z", boundary("2024-06-01 08:00:00", newYork)},
      {"2024-06-01T12:00:00", boundary("2024-06-01 12:00:00", newYork)},
      {"2024-06-01T12:00:00+02:00", boundary("2024-06-01 12:00:00", newYork)},
      {"2024-06-01T12:00:00.5Z", boundary("2024-06-01 12:00:00", newYork)},
      {"starts 2024-06-01T12:00:00 local", boundary("2024-06-01 12:00:00", newYork)},
      {"2024-06-01T12:00:00 then 2024-07-01T00:00:00Z", boundary("2024-06-30 20:00:00", newYork)},
      {"2024-03-10T02:30:00", boundary("2024-03-10 03:30:00", newYork)},
      {"2024-02-30T00:00:00", std::nullopt},
      {"2024-06-01 12:00:00", std::nullopt},
      {"noon", std::nullopt},
  };
  for (const auto& c : cases) {
    // The lines are counted for each case, so those of the previous case have to go first.
    capture->clear();
    const auto trigger = read<BootTrigger>(std::string("<StartBoundary>") + c.text +
                                           "</StartBoundary><Repetition/>");
    ASSERT_TRUE(trigger) << c.text;
    EXPECT_EQ(trigger->start, c.expected) << c.text;
    // An unreadable boundary does not reject the trigger. It is left out and leaves exactly one
    // error line quoting the text.
    if (!c.expected) {
      ASSERT_EQ(capture->lines().size(), 1u) << c.text;
      const auto line = capture->lines().front();
      EXPECT_EQ(line.message, std::string("Could not parse date \"") + c.text + "\"");
      EXPECT_EQ(line.category, "xmlbasedtrigger");
      EXPECT_EQ(line.level, platform::LogLevel::Error);
    }
  }
  // A repeated boundary counts as absent.
  EXPECT_FALSE(read<BootTrigger>("<StartBoundary>2024-06-01T12:00:00</StartBoundary>"
                                 "<StartBoundary>2024-06-01T12:00:00</StartBoundary><Repetition/>")
                   ->start);
}

TEST(TriggerXmlReaderTest, RepetitionChildrenHonourNilAndCountRepeatsAsAbsent) {
  struct Case {
    const char* repetition;
    RepetitionPattern expected;
  };
  // A nil of true or 1 makes the child absent whatever its text, while false or an empty nil lets
  // it be read. An empty Interval is present with a zero duration, but a repeated one counts as
  // absent. Names match without their prefix but with their case, so x:Interval is read and
  // interval is ignored. The nil in the last case also spares the empty StopAtDurationEnd the
  // missing-value error it would otherwise cause.
  const Case cases[] = {
      {"<Repetition/>", {}},
      {"<Repetition i:nil=\"true\"/>", {}},
      {"<Repetition><Duration i:nil=\"true\">PT1H</Duration></Repetition>", {}},
      {"<Repetition><Duration i:nil=\"false\">PT1H</Duration></Repetition>",
       {duration("PT1H"), {}, {}}},
      {"<Repetition><Duration i:nil=\"\">PT1H</Duration></Repetition>", {duration("PT1H"), {}, {}}},
      {"<Repetition><Interval></Interval></Repetition>", {{}, TimeDuration(), {}}},
      {"<Repetition><Interval>PT1H</Interval><Interval>PT2H</Interval></Repetition>", {}},
      {"<Repetition><x:Interval xmlns:x=\"urn:x\">PT5M</x:Interval><interval>PT1H</interval>"
       "</Repetition>",
       {{}, duration("PT5M"), {}}},
      {"<Repetition><StopAtDurationEnd i:nil=\"1\"/></Repetition>", {}},
  };
  for (const auto& c : cases) {
    const auto trigger = read<BootTrigger>(c.repetition);
    ASSERT_TRUE(trigger) << c.repetition;
    EXPECT_EQ(trigger->repetition, c.expected) << c.repetition;
  }
}

TEST(TriggerXmlReaderTest, BooleanTextReadsTheFirstMeaningfulCharacter) {
  // Leading blanks, a sign and zeros are passed over before one character decides. In " +01" that
  // leaves the 1, and in "Yo" the Y is enough.
  for (const char* text : {"true", "TRUE", "yes", "1", " +01", "\t-7", "Yo"}) {
    EXPECT_EQ(TriggerXmlReader::booleanValue(text, "x"), true) << text;
  }
  // Text that runs out before a deciding character, such as blanks alone or "000", is false.
  for (const char* text : {"false", "0", "no", "  ", "000", "-0", "x"}) {
    EXPECT_EQ(TriggerXmlReader::booleanValue(text, "x"), false) << text;
  }
  // Text with no characters at all is an error, unlike text made of blanks.
  EXPECT_EQ(TriggerXmlReader::booleanValue("", "x").error().code, TriggerErrorCode::NoValue);
}
