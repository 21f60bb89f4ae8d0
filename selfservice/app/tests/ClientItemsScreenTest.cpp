// A client-item screen against the stand-in core daemon: the search and the header clicks go
// to the core, the scheduled jobs' Run buttons, and a name holding markup shown as typed.
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTextBrowser>
#include <QTextDocument>

#include "selfservice/app/screens/ClientItemsScreenWidget.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/tests/ShellFixture.h"

namespace wrenfield::shell::testing {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;
using Kind = zv::AgentPolicyType::Kind;

// Runs the screen inside a full shell window, with the lists served by a scripted daemon. SetUp
// fills the script before the shell exists, writes a configuration, and waits for the
// scheduled-job row to reach the sidebar. Each test then selects a type, takes the detail widget
// as its screen, and reads the rows back through the screen's model. The item names, ids and dates
// are picked together so that search, sort and markup checks each single out different rows;
// changing one item can upset several expectations.
const auto kScheduledJob = zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand);
const auto kJan = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours(8);
// The one date in 2025. No name or id here contains "2025", so a search for it can match Banana
// job through its date text alone.
const auto kMar = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours(9);

class ClientItemsScreenTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    auto script = core.script();
    // Files a list under the kind's id and then its policy type's id; a kind without a policy type
    // gets an empty subtype key.
    const auto put = [&](const zv::ClientItemType& kind, std::vector<zv::ClientItemSummary> list) {
      const auto subtype = kind.policyType() ? kind.policyType()->id().uuidString() : std::string();
      script.summaries[kind.id().uuidString()][subtype] = std::move(list);
    };
    // The parsed id is dereferenced unchecked, so each id passed in must be a well-formed UUID.
    const auto item = [](const char* id, const char* name, auto date) {
      return zv::ClientItemSummary(*zv::Uuid::parse(id), name, date,
                                   zv::ClientItemSummary::Status::Summary);
    };
    // By code point "<" (0x3C) comes before "B" (0x42) and "B" before "a" (0x61), so this order is
    // exactly the reverse of an ascending name sort.
    put(kScheduledJob, {item("AB0E0053-0000-4000-8000-000000000001", "apple job", kJan),
                        item("CD0E0053-0000-4000-8000-000000000002", "Banana job", kMar),
                        item("EF0E0053-0000-4000-8000-000000000003", "<img src=x>", kJan)});
    put(zv::ClientItemType::clientCommand(),
        {item("120E0053-0000-4000-8000-000000000004", "a command", kJan)});
    // The script was edited as a copy, so the lists take effect only once it is handed back, here
    // before the shell starts asking.
    core.setScript(script);
    makeShell();
    shell->window().show();
    saveConfiguration(
        {{"baseUrl", "https://one.example/"}, {"clientItemsLastUpdated", "2024-01-31T08:15:00Z"}});
    // The lists arrive asynchronously. A failed assertion in SetUp keeps the test body from
    // running against a half-filled window.
    ASSERT_TRUE(processEventsUntil(
        [&] { return shell->window().sidebarRow("Agent Policy (Scheduled Job)") != nullptr; }));
  }

  // Gives null when the detail pane holds some other widget, so callers assert the result before
  // using it.
  ClientItemsScreenWidget* open(const zv::ClientItemType& type) {
    shell->window().select({std::nullopt, type});
    return dynamic_cast<ClientItemsScreenWidget*>(shell->window().detail());
  }
  // Reads the model's rows in their current order, so filtering and sorting both show up in the
  // result.
  static std::vector<std::string> names(const ClientItemsScreenWidget& screen) {
    std::vector<std::string> shown;
    for (const auto& row : screen.model().rows()) shown.push_back(row.summary.name());
    return shown;
  }
};

TEST_F(ClientItemsScreenTest, SearchAndHeaderClicksGoToTheCore) {
  auto* screen = open(kScheduledJob);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(names(*screen), (std::vector<std::string>{"apple job", "Banana job", "<img src=x>"}));
  saveScreenshot(shell->window(), "wrenfield/client-items-scheduled-job");

  struct SearchCase {
    std::string text;
    std::vector<std::string> found;
  };
  // "JOB" matches both names whatever their case but not the markup item. The empty search comes
  // last because it restores the three rows that the sorting checks below start from.
  const std::vector<SearchCase> searches = {
      {"cd0e0053", {"Banana job"}},  // a lowercase fragment of the upper-case id
      {"2025", {"Banana job"}},      // the "Last Updated" text only
      {"JOB", {"apple job", "Banana job"}},
      {"", {"apple job", "Banana job", "<img src=x>"}},
  };
  for (const auto& search : searches) {
    screen->search()->setText(QString::fromStdString(search.text));
    // Read straight after setText with no event processing, so the filter has to be applied before
    // setText returns.
    EXPECT_EQ(names(*screen), search.found) << search.text;
  }

  // Name: plain code-point order, so "B" before "a"; a second click reverses.
  screen->table()->horizontalHeader()->sectionClicked(0);
  EXPECT_EQ(names(*screen), (std::vector<std::string>{"<img src=x>", "Banana job", "apple job"}));
  EXPECT_EQ(screen->table()->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
  screen->table()->horizontalHeader()->sectionClicked(0);
  // Descending gives the same sequence as the unsorted list, so the indicator check on the next
  // line is what tells the two apart.
  EXPECT_EQ(names(*screen), (std::vector<std::string>{"apple job", "Banana job", "<img src=x>"}));
  EXPECT_EQ(screen->table()->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(ClientItemsScreenTest, RunButtonsOnlyForScheduledJobsAndMarkupShowsAsTyped) {
  auto* commands = open(zv::ClientItemType::clientCommand());
  ASSERT_NE(commands, nullptr);
  EXPECT_EQ(commands->runButton(0), nullptr);
  saveScreenshot(shell->window(), "wrenfield/client-items-commands");

  auto* jobs = open(kScheduledJob);
  ASSERT_NE(jobs, nullptr);
  const auto& model = jobs->model();
  // Row 2 is the markup item because this test clicks no header and the script's order still
  // stands.
  const auto markup = model.index(2, 0);
  EXPECT_EQ(model.data(markup, Qt::DisplayRole).toString(), "<img src=x>");
  QTextDocument tip;
  // Tooltips that look like HTML are rendered as such by Qt, so the model has to hand over escaped
  // text. Parsing it and reading the plain text back must give the name; a raw tag would become an
  // image instead.
  tip.setHtml(model.data(markup, Qt::ToolTipRole).toString());
  EXPECT_EQ(tip.toPlainText(), "<img src=x>");
  auto* cellLabel = jobs->table()->indexWidget(markup)->findChild<QLabel*>();
  ASSERT_NE(cellLabel, nullptr);
  // QLabel's default format guesses from the text and would render this name as markup, hence the
  // explicit plain format.
  EXPECT_EQ(cellLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(cellLabel->text(), "<img src=x>");

  auto* run = jobs->runButton(2);
  ASSERT_NE(run, nullptr);
  run->click();
  grantWhenAsked();
  auto* sheet = finishedSheet();
  ASSERT_NE(sheet, nullptr);
  // The message prints the id in lower case, while the call checked below carries the same id in
  // upper case.
  EXPECT_EQ(sheet->output()->toPlainText().toStdString(),
            "Submitted \"<img src=x> (ef0e0053-0000-4000-8000-000000000003)\" schedule to be run.");
  saveScreenshot(*sheet, "wrenfield/run-schedule");
  const auto calls = core.calls("runScheduleFor:record:with:");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().arguments,
            std::vector<std::string>{"EF0E0053-0000-4000-8000-000000000003"});
  sheet->closeButton()->click();
}

}  // namespace
}  // namespace wrenfield::shell::testing
