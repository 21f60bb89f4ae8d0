/*
 * Checks the command outputs both as plain text and as coloured lines. The summary helper builds
 * records that differ in name, status and id, and the lines helper splits a StyledText back into
 * lines with their colours, so a test can compare the whole layout at once. The last test repeats
 * this with a very large reply.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "selfservice/core/screens/clientitems/ClientItemCommands.h"

namespace wrenfield {
namespace {

using zv::ClientItemSummary;
using Status = ClientItemSummary::Status;

ClientItemSummary summary(std::string name, Status status, std::string_view id) {
  // The parse result is dereferenced directly, so id must be a valid UUID text. The date is the
  // same for all records, as the output does not show it.
  return ClientItemSummary(*zv::Uuid::parse(id), std::move(name),
                           std::chrono::system_clock::time_point{}, status);
}

// The output as lines, each with the colour of its text (primary for an empty line).
std::vector<std::pair<std::string, ColorRole>> lines(const StyledText& text) {
  std::vector<std::pair<std::string, ColorRole>> result;
  std::string line;
  ColorRole role = ColorRole::primary;
  // line and role carry over from one run to the next, since a line may span several runs and a
  // run may hold several breaks.
  for (const auto& run : text.runs()) {
    for (const char c : run.text) {
      if (c == '\n') {
        // A line takes the colour of its last character. The break itself sets no role, so an
        // empty line is reported as primary instead of the colour before it.
        result.emplace_back(line, line.empty() ? ColorRole::primary : role);
        line.clear();
        continue;
      }
      line.push_back(c);
      role = run.role;
    }
  }
  // A text that does not end in a break still yields its last line.
  if (!line.empty()) result.emplace_back(line, role);
  return result;
}

constexpr std::string_view kIdA = "AAAAAAAA-0000-0000-0000-00000000000A";
constexpr std::string_view kIdB = "BBBBBBBB-0000-0000-0000-00000000000B";
constexpr std::string_view kIdC = "CCCCCCCC-0000-0000-0000-00000000000C";
constexpr std::string_view kIdD = "DDDDDDDD-0000-0000-0000-00000000000D";

TEST(ClientItemCommandsTest, TheUpdateOutputListsAdditionsThenRemovals) {
  // The UpToDate item sits between the two additions: it has to vanish from the counts and the
  // list, while A and B keep their order.
  const auto output = formatResult(
      std::vector{summary("A", Status::Added, kIdA), summary("D", Status::UpToDate, kIdD),
                  summary("B", Status::Added, kIdB), summary("C", Status::Removed, kIdC)});
  const std::vector<std::pair<std::string, ColorRole>> expected = {
      {"Added 2 client items.", ColorRole::green},
      {"Removed 1 client item.", ColorRole::red},
      {"", ColorRole::primary},
      {"Added:", ColorRole::primary},
      {"A (aaaaaaaa-0000-0000-0000-00000000000a)", ColorRole::green},
      {"B (bbbbbbbb-0000-0000-0000-00000000000b)", ColorRole::green},
      {"", ColorRole::primary},
      {"Removed:", ColorRole::primary},
      {"C (cccccccc-0000-0000-0000-00000000000c)", ColorRole::red},
  };
  EXPECT_EQ(lines(output), expected);
  // The text ends with the last item's own break, with no blank line after it.
  EXPECT_TRUE(output.plainText().ends_with(")\n"));
}

TEST(ClientItemCommandsTest, EachReplyHasItsOutput) {
  struct Case {
    const char* name;
    std::optional<std::vector<ClientItemSummary>> reply;
    std::string text;
    ColorRole firstRole;
  };
  // A failed call and an empty reply differ: only the absent one is an error. Statuses without a
  // list, UpToDate and NotFound, give the same text as an empty reply.
  const std::vector<Case> cases = {
      {"failed call", std::nullopt, "Failed to update client items.", ColorRole::red},
      {"empty reply", std::vector<ClientItemSummary>{}, "Command completed (no updates).",
       ColorRole::primary},
      {"only unchanged items",
       std::vector{summary("D", Status::UpToDate, kIdD), summary("E", Status::NotFound, kIdA)},
       "Command completed (no updates).", ColorRole::primary},
      {"one addition", std::vector{summary("A", Status::Added, kIdA)},
       "Added 1 client item.\n\nAdded:\nA (aaaaaaaa-0000-0000-0000-00000000000a)\n",
       ColorRole::green},
      {"one update", std::vector{summary("U", Status::Updated, kIdB)},
       "Updated 1 client item.\n\nUpdated:\nU (bbbbbbbb-0000-0000-0000-00000000000b)\n",
       ColorRole::primary},
  };
  for (const auto& [name, reply, text, firstRole] : cases) {
    SCOPED_TRACE(name);
    const auto output = formatResult(reply);
    EXPECT_EQ(output.plainText(), text);
    // The first run is the caption, or the whole message when there are no changes; an update is
    // primary, unlike an addition.
    EXPECT_EQ(output.runs().front().role, firstRole);
  }
  EXPECT_EQ(statusText(Status::Summary), "Unknown");
  EXPECT_EQ(statusText(Status::NotAdded), "Unknown");
}

TEST(ClientItemCommandsTest, RunSaysWhetherTheScheduleWasSubmitted) {
  const auto id = *zv::Uuid::parse(kIdA);
  // Quotes inside the name pass through as they are; only the outer pair comes from the message.
  EXPECT_EQ(runScheduleOutcome("Nightly \"Clean\"", id, true),
            StyledText("Submitted \"Nightly \"Clean\" (aaaaaaaa-0000-0000-0000-00000000000a)\" "
                       "schedule to be run."));
  EXPECT_EQ(runScheduleOutcome("Nightly", id, false),
            StyledText("Schedule not submitted.", ColorRole::red));
  // No reply at all reads the same as a refusal.
  EXPECT_EQ(runScheduleOutcome("Nightly", id, std::nullopt),
            StyledText("Schedule not submitted.", ColorRole::red));
}

// Names come from the management server: markup stays text and a control character cannot
// start a line of its own, however long the name and however many the items.
TEST(ClientItemCommandsTest, HugeRepliesAndHostileNamesKeepTheirShape) {
  // Each repetition mixes markup, two kinds of line break, an escape character and a right-to-left
  // override, until the name reaches 64 KiB.
  std::string name;
  while (name.size() < 64 * 1024) name += "<b>x</b>\n\r\x1b[2J\u202E";
  std::vector<ClientItemSummary> reply;
  for (int i = 0; i < 100000; ++i)
    reply.push_back(summary(i == 0 ? name : "item", i % 2 ? Status::Added : Status::Removed, kIdA));
  const auto output = formatResult(reply);
  const auto shown = lines(output);
  // Two captions, a blank line and a header for each of the two kinds, then the items: 2 + 4 +
  // 100000 = 100006 lines.
  ASSERT_EQ(shown.size(), 2 + 2 * 2 + 100000u);
  EXPECT_EQ(shown[0].first, "Added 50000 client items.");
  EXPECT_EQ(shown[1].first, "Removed 50000 client items.");
  EXPECT_TRUE(shown[4 + 50000 + 2].first.starts_with("<b>x</b>\uFFFD\uFFFD\uFFFD[2J\uFFFD<b>"));
  EXPECT_EQ(output.plainText().find('\x1b'), std::string::npos);
  EXPECT_EQ(runScheduleOutcome(name, *zv::Uuid::parse(kIdA), true).plainText().find('\n'),
            std::string::npos);
}

}  // namespace
}  // namespace wrenfield
