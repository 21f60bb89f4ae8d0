/*
 * Checks when a trigger that fires once, or repeats at an interval, is due next. Scenarios hold
 * Berlin wall-clock text, which the helpers turn into a trigger, a fixed current time and an
 * optional last run before printing the resolved instant back as text. The table covers runs
 * without a random delay; the delay has its own test, which repeats the resolution over many seeds
 * because the drawn offset differs. The last test follows the same path through its log lines.
 */
#include <gtest/gtest.h>

#include "base/triggers/OnceTrigger.h"
#include "base/triggers/tests/TriggerTestSupport.h"
#include "testing/support/TestRoot.h"

using namespace trigger_test;
using namespace zv;

namespace {

// A null text means the part is absent from the trigger or the call. Only now and expected must be
// set in each scenario, as they are used without a check.
struct OnceScenario {
  const char* start = nullptr;
  const char* end = nullptr;
  const char* duration = nullptr;
  const char* interval = nullptr;
  // Optional because unset differs from false: unset with no end boundary still lets the duration
  // end the runs, while false keeps a given end boundary in force.
  std::optional<bool> stopAtDurationEnd;
  const char* last = nullptr;
  const char* now = nullptr;
  const char* expected = nullptr;
};

const auto kOnceBerlin = zone("Europe/Berlin");

// The delay is a separate argument, so one scenario can be resolved with several delays and the
// table rows stay free of randomness.
OnceTrigger makeTrigger(const OnceScenario& s, const char* randomDelay = nullptr) {
  RepetitionPattern repetition;
  if (s.duration) repetition.duration = TimeDuration::fromIso8601(s.duration);
  if (s.interval) repetition.interval = TimeDuration::fromIso8601(s.interval);
  // A null interval is swapped for a placeholder first, since a string_view must not be built from
  // a null pointer.
  if (std::string_view(s.interval ? s.interval : "-") == "") repetition.interval = TimeDuration();
  repetition.stopAtDurationEnd = s.stopAtDurationEnd;
  return OnceTrigger(s.start ? std::optional(boundary(s.start, kOnceBerlin)) : std::nullopt,
                     s.end ? std::optional(boundary(s.end, kOnceBerlin)) : std::nullopt,
                     randomDelay ? TimeDuration::fromIso8601(randomDelay) : std::nullopt,
                     repetition);
}

// Start, end, last and now are all read in Berlin and the result is shown there too, so a row can
// be checked by plain clock arithmetic.
std::string resolveOnce(const OnceScenario& s) {
  const FixedScheduleEnvironment environment(at(s.now, kOnceBerlin), kOnceBerlin);
  const auto last = s.last ? std::optional(at(s.last, kOnceBerlin)) : std::nullopt;
  return show(makeTrigger(s).resolveNext(last, environment), kOnceBerlin);
}

}  // namespace

// A start already past is raised to now, and so is a repetition that was missed: a last run on 1
// May plus two hours is long gone, so the answer is 12:00 today. A last run at 11:30 plus two
// hours is still ahead and stays 13:30. Once it has run, a trigger without an interval has no next
// time. A duration of two hours from 09:00 closes at 11:00, so now at 10:00 still runs and now at
// 11:30 does not, unless an end boundary at 20:00 applies instead.
TEST(OnceTriggerResolverTest, RunsAtItsStartOrAtOnceAndRepeatsOnlyWithAnInterval) {
  const OnceScenario scenarios[] = {
      {.start = "2024-06-01 13:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-01 13:00:00"},
      {.start = "2024-06-01 11:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-01 12:00:00"},
      {.start = "2024-06-01 11:00:00",
       .last = "2024-06-01 11:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "none"},
      {.start = "2024-06-01 11:00:00",
       .interval = "PT2H",
       .last = "2024-06-01 11:30:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-01 13:30:00"},
      {.start = "2024-06-01 11:00:00",
       .interval = "PT2H",
       .last = "2024-05-01 11:30:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-01 12:00:00"},
      // An empty interval element moves nothing: it counts as no interval, no back-to-back runs.
      {.start = "2024-06-01 11:00:00",
       .interval = "",
       .last = "2024-06-01 11:30:00",
       .now = "2024-06-01 12:00:00",
       .expected = "none"},
      {.start = "2024-06-01 11:00:00",
       .interval = "PT0S",
       .last = "2024-06-01 11:30:00",
       .now = "2024-06-01 12:00:00",
       .expected = "none"},
      // The repetition duration ends the runs when there is no end boundary...
      {.start = "2024-06-01 09:00:00",
       .duration = "PT2H",
       .now = "2024-06-01 10:00:00",
       .expected = "2024-06-01 10:00:00"},
      {.start = "2024-06-01 09:00:00",
       .duration = "PT2H",
       .now = "2024-06-01 11:30:00",
       .expected = "none"},
      // ...or when stopAtDurationEnd says so; otherwise the end boundary stays.
      {.start = "2024-06-01 09:00:00",
       .end = "2024-06-01 20:00:00",
       .duration = "PT2H",
       .stopAtDurationEnd = true,
       .now = "2024-06-01 11:30:00",
       .expected = "none"},
      {.start = "2024-06-01 09:00:00",
       .end = "2024-06-01 20:00:00",
       .duration = "PT2H",
       .stopAtDurationEnd = false,
       .now = "2024-06-01 11:30:00",
       .expected = "2024-06-01 11:30:00"},
      {.start = "2024-06-01 09:00:00",
       .end = "2024-06-01 11:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "none"},
      {.now = "2024-06-01 12:00:00", .expected = "none"},
  };
  for (const auto& s : scenarios) {
    // The start and the last run may be null, and streaming a null char pointer is undefined,
    // hence the dashes.
    EXPECT_EQ(resolveOnce(s), s.expected)
        << (s.start ? s.start : "-") << " last " << (s.last ? s.last : "-") << " now " << s.now;
  }
}

// The start lies an hour back, so the undelayed run is now itself and the distance from now is
// exactly the drawn delay.
TEST(OnceTriggerResolverTest, RandomDelayStaysBelowItAndBeforeTheEnd) {
  const OnceScenario open{.start = "2024-06-01 11:00:00", .now = "2024-06-01 12:00:00"};
  const auto now = at("2024-06-01 12:00:00", kOnceBerlin);
  std::set<std::int64_t> offsets;
  // The seed is the only thing that changes between rounds, so a failure can be repeated and any
  // spread in the results comes from the draw.
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const FixedScheduleEnvironment environment(now, kOnceBerlin, seed);
    const auto next = makeTrigger(open, "PT10M").resolveNext(std::nullopt, environment);
    ASSERT_TRUE(next);
    const auto offset = std::chrono::duration_cast<std::chrono::seconds>(*next - now).count();
    EXPECT_GE(offset, 0);
    // Ten minutes are 600 seconds, and the full delay must never be reached.
    EXPECT_LE(offset, 599);
    offsets.insert(offset);
  }
  // Guards against a delay that is constant or drawn from a few values, which would pass the two
  // range checks above.
  EXPECT_GT(offsets.size(), 100u);

  // An offset that would reach the end boundary is not taken.
  const OnceScenario closing{
      .start = "2024-06-01 11:00:00", .end = "2024-06-01 12:00:01", .now = "2024-06-01 12:00:00"};
  // The end is one second after now while the delay may be up to an hour, so nearly any draw would
  // overshoot it.
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const FixedScheduleEnvironment environment(now, kOnceBerlin, seed);
    const auto next = makeTrigger(closing, "PT1H").resolveNext(std::nullopt, environment);
    // Dropping the offset must not drop the run: a time is still returned.
    ASSERT_TRUE(next);
    EXPECT_LE(*next, now);
  }

  // A delay worth nothing (empty, months only) delays nothing.
  for (const char* nothing : {"PT0S", "P1M"}) {
    const FixedScheduleEnvironment environment(now, kOnceBerlin);
    EXPECT_EQ(makeTrigger(open, nothing).resolveNext(std::nullopt, environment), now) << nothing;
  }
}

TEST(OnceTriggerResolverTest, LogsItsStepsUnderItsCategory) {
  // Must exist before the trigger is resolved, as the checks read the lines it collects during
  // that call.
  testing_support::LogCapture capture;
  const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", kOnceBerlin), kOnceBerlin);
  makeTrigger({.start = "2024-06-01 11:00:00"}, "PT10M").resolveNext(std::nullopt, environment);
  EXPECT_TRUE(capture->contains("OnceTriggerResolver: nrt < now; updating nrt to now"));
  // This is the configured delay in seconds, PT10M being 600, and not the offset that was drawn.
  EXPECT_TRUE(capture->contains("OnceTriggerResolver: randomDelay = 600"));
  // The result is logged in UTC, two hours behind Berlin in June. Now is 10:00 there and a delay
  // below ten minutes cannot leave that hour, so the text is matched only as far as the hour.
  EXPECT_TRUE(capture->contains("OnceTriggerResolver: retVal = 2024-06-01 10:"));
  for (const auto& line : capture->lines()) EXPECT_EQ(line.category, "oncetriggerresolver");
  // Empties the capture so that the next check can only be met by the second call.
  capture->clear();
  // A default trigger has no start, so resolving stops at the message about it.
  OnceTrigger().resolveNext(std::nullopt, environment);
  EXPECT_TRUE(capture->contains("OnceTriggerResolver: Missing start date."));
}
