// Home against the stand-in core daemon: the creation values, the values after a
// configuration write, and Register with the daemon up and stopped.
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>

#include "selfservice/app/screens/GeneralScreenWidget.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/tests/ShellFixture.h"
#include "selfservice/app/widgets/StyledTextWriter.h"

namespace wrenfield::shell::testing {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;
using Kind = zv::AgentPolicyType::Kind;

// Checks the Home screen's rows and its Register button against a scripted daemon, then the
// shell's refusal to start without a needed fact. The helpers build numbered items and file them
// in the script, and the fixture reads a row's text by its label. Script and shell have an order:
// the counts are set before the shell is made, and the configuration is written afterwards so that
// the same window can be seen empty and then filled. The number passed here is zero-padded into
// the last UUID group, so equal numbers give equal ids: 3 ends in 000000000003.
zv::ClientItemSummary summary(int number) {
  const auto id = *zv::Uuid::parse(fmt::format("0E0A0053-0000-4000-8000-{:012}", number));
  return zv::ClientItemSummary(id, "item " + std::to_string(number), {},
                               zv::ClientItemSummary::Status::Summary);
}

void put(testing_support::FakeCoreDaemon::Script& script, const zv::ClientItemType& kind,
         std::vector<zv::ClientItemSummary> list) {
  // A kind without a policy type is filed under an empty subtype key, next to the lists of its
  // subtypes.
  const auto subtype = kind.policyType() ? kind.policyType()->id().uuidString() : std::string();
  script.summaries[kind.id().uuidString()][subtype] = std::move(list);
}

class GeneralScreenTest : public ShellFixture {
 protected:
  GeneralScreenWidget* home() {
    return dynamic_cast<GeneralScreenWidget*>(shell->window().detail());
  }
  std::string shown(const char* label) {
    auto* value = home()->value(label);
    // The marker keeps a missing row apart from a row that shows "<empty>".
    return value ? value->text().toStdString() : "(no row)";
  }
  // The first colour of the finished sheet's output (invalid: the primary colour).
  static QColor outputColour(CommandProgressDialog& sheet) {
    const auto format = sheet.output()->document()->begin().begin().fragment().charFormat();
    // Text without a colour of its own gives an invalid QColor, which compares equal to QColor()
    // in the checks.
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                            : QColor();
  }
};

TEST_F(GeneralScreenTest, ShowsCreationValuesThenTheConfigurationAndTheDaemonsCounts) {
  auto script = core.script();
  // Four digits, so that the thousands separator shows: 1234 must appear as "1,234".
  script.applicablePolicyCount = 1234;
  // Items 1 to 3 appear here and again in the two policy lists below, while the commands add 4 and
  // 5. The expected count is the 5 distinct ids; adding up the four lists would give 3 + 2 + 1 + 2
  // = 8.
  put(script, zv::ClientItemType::agentPolicy(), {summary(1), summary(2), summary(3)});
  put(script, zv::ClientItemType::agentPolicy(Kind::ApplicationControlPolicy),
      {summary(1), summary(2)});
  put(script, zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand), {summary(3)});
  put(script, zv::ClientItemType::clientCommand(), {summary(4), summary(5)});
  core.setScript(script);
  makeShell();
  shell->window().show();
  ASSERT_NE(home(), nullptr);
  for (const auto* label :
       {"Agent ID:", "Server URL:", "Applicable Policies:", "Policies Last Updated:"})
    EXPECT_EQ(shown(label), "<empty>") << label;
  // The count starts as a real zero, unlike the rows above with their placeholder.
  EXPECT_EQ(shown("Client Items:"), "0");
  EXPECT_FALSE(home()->registrationIndicator()->property("registered").toBool());
  saveScreenshot(shell->window(), "wrenfield/home-empty");

  // The agent id is written in lower case on purpose; the screen must show it in upper case.
  saveConfiguration({{"baseUrl", "https://one.example/<img src=x>"},
                     {"agentId", "0e0a0053-0000-4000-8000-0000000000aa"},
                     {"platformId", "0E0A0053-0000-4000-8000-0000000000BB"},
                     {"clientItemsLastUpdated", "2024-01-31T08:15:00Z"}});
  // The count needs the daemon's lists as well as the configuration, so the remaining values are
  // read after it has settled.
  ASSERT_TRUE(processEventsUntil([&] { return shown("Client Items:") == "5"; }))
      << shown("Client Items:");
  EXPECT_EQ(shown("Agent ID:"), "0E0A0053-0000-4000-8000-0000000000AA");
  EXPECT_EQ(shown("Server URL:"), "https://one.example/<img src=x>");
  EXPECT_EQ(home()->value("Server URL:")->textFormat(), Qt::PlainText);
  EXPECT_EQ(shown("Applicable Policies:"), "1,234");
  // Looks for the year alone, which leaves the date format open.
  EXPECT_NE(shown("Policies Last Updated:").find("2024"), std::string::npos);
  EXPECT_TRUE(home()->registrationIndicator()->property("registered").toBool());
  EXPECT_NE(shell->window().sidebarRow("Agent Policy (Scheduled Job)"), nullptr);
  saveScreenshot(shell->window(), "wrenfield/home-filled");
}

TEST_F(GeneralScreenTest, RegisterReportsTheReplyAndAStoppedDaemonInRed) {
  makeShell();
  shell->window().show();
  ASSERT_NE(home(), nullptr);
  struct Case {
    bool daemonUp;
    std::string output;
    bool red;
  };
  // The stopped daemon has to be the second case, since nothing starts it again within the test.
  const std::vector<Case> cases = {{true, "Registration initiated.", false},
                                   {false, "Registration not initiated.", true}};
  for (const auto& testCase : cases) {
    if (!testCase.daemonUp) core.stop();
    home()->registerButton()->click();
    grantWhenAsked();
    auto* sheet = finishedSheet();
    ASSERT_NE(sheet, nullptr) << testCase.output;
    EXPECT_EQ(sheet->output()->toPlainText().toStdString(), testCase.output);
    // The success text must carry no colour of its own, which outputColour reports as an invalid
    // colour.
    EXPECT_EQ(outputColour(*sheet), testCase.red ? *colourFor(ColorRole::red) : QColor());
    saveScreenshot(*sheet, testCase.red ? "wrenfield/register-failed" : "wrenfield/register");
    sheet->closeButton()->click();
    // The old sheet has to be gone before the next round, or finishedSheet could pick it up again.
    ASSERT_TRUE(processEventsUntil(
        [&] { return shownDialog<CommandProgressDialog>("command-progress") == nullptr; }));
  }
  // Two presses but one recorded call: the second found the daemon stopped.
  EXPECT_EQ(core.calls("registerWith:").size(), 1u);
}

// The start-up refuses a shell without the facts the agent state reads, naming the missing one.
TEST(WrenfieldShellStart, AMissingDependencyStopsTheStartByName) {
  platform::ui::QtExecutionContext context;
  WrenfieldShell::Options options;
  // Clears a single fact, so the error can name just this one.
  options.agentInfo.facts.version = nullptr;
  const auto started = WrenfieldShell::start(context.get_executor(), std::move(options));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Wrenfield cannot start: the agent state's version is missing");
  EXPECT_FALSE(WrenfieldShell::start({}, {})) << "no main executor";
}

}  // namespace
}  // namespace wrenfield::shell::testing
