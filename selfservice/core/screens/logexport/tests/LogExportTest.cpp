/*
 * Takes the log export button through its steps by answering stored callbacks, and checks the
 * proposed archive name and the outcome text on their own. The scripted helper keeps the grants,
 * save panel requests and daemon calls, so a test can stop at any step, cancel there or answer
 * late. The expected order is press, grant, panel answer, daemon reply.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "selfservice/core/screens/logexport/LogExport.h"

namespace wrenfield {
namespace {

using namespace std::chrono;
using State = ExportLogsButton::State;

// Written out again here, so a change to the reminder in exportOutcome must be made here too.
constexpr std::string_view kWarning =
    "\n\n\u26A0\uFE0F Warning: disable the 'Diagnostic Logs' toggle to avoid affecting system "
    "performance\nif troubleshooting is complete.";

TEST(LogExportTest, TheProposedNameCarriesTheVersionAndTheLocalMoment) {
  // A fixed moment in UTC. The digits of the date and time are not checked, as the name is meant
  // to show local time.
  const system_clock::time_point moment = sys_days{2025y / March / 14} + 9h + 26min + 53s;
  const auto name = defaultArchiveName("1.2.3", moment, {"en_US", ""});
  EXPECT_TRUE(name.starts_with("Dravik 1.2.3 Agent Logs ")) << name;
  // A slash would turn the proposed file name into a path with folders.
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_EQ(name.find(':'), std::string::npos);
  EXPECT_NE(name.find(" at "), std::string::npos) << name;
}

TEST(LogExportTest, TheOutcomeNamesThePathAndAlwaysWarns) {
  struct Case {
    std::optional<std::filesystem::path> path;
    Reply reply;
    std::string line;
    ColorRole role;
  };
  const std::vector<Case> cases = {
      {"/var/tmp/logs", true, "Export to file '/var/tmp/logs' completed.", ColorRole::primary},
      {"/var/tmp/logs", false, "Export to file '/var/tmp/logs' failed.", ColorRole::red},
      {"/var/tmp/logs", std::nullopt, "Export to file '/var/tmp/logs' failed.", ColorRole::red},
      {std::nullopt, std::nullopt, "Export to file '<unknown>' failed.", ColorRole::red},
  };
  for (const auto& [path, reply, line, role] : cases) {
    const auto text = exportOutcome(path, reply);
    // One run for the result line and one for the reminder, after a success as well as a failure.
    ASSERT_EQ(text.runs().size(), 2u);
    EXPECT_EQ(text.runs()[0], (StyledRun{line, role}));
    EXPECT_EQ(text.runs()[1], (StyledRun{std::string(kWarning), ColorRole::blue}));
  }
}

// An export whose save panel and daemon answer when the test says so.
struct Scripted {
  // Entries stay after they are answered, so an index can reach an older request, as the late
  // reply below does.
  std::vector<Completion<bool>> grants;
  std::vector<std::pair<SavePanelRequest, Completion<SavePanelAnswer>>> panels;
  std::vector<std::pair<std::string, Completion<Reply>>> exports;
  std::shared_ptr<ExportLogsButton> button;

  Scripted() {
    button = ExportLogsButton::create(
        {.authorize = [this](auto done) { grants.push_back(std::move(done)); },
         .choose = [this](auto request,
                          auto done) { panels.emplace_back(request, std::move(done)); },
         .exportTo = [this](auto url, auto done) { exports.emplace_back(url, std::move(done)); },
         .proposedName = [] { return std::string("Dravik 1.0 Agent Logs now"); }});
  }
  // Leaves the button exporting when a path is given; with std::nullopt it is already finished, as
  // no daemon call is made.
  void pressAndChoose(std::optional<std::filesystem::path> chosen) {
    button->press();
    grants.back()(true);
    panels.back().second({true, std::move(chosen)});
  }
};

TEST(LogExportTest, AnExportGoesFromThePanelToTheDaemonToItsOutcome) {
  Scripted s;
  s.button->press();
  EXPECT_EQ(s.button->state(), State::authorizing);
  s.grants.back()(true);
  EXPECT_EQ(s.button->state(), State::choosing);
  ASSERT_EQ(s.panels.size(), 1u);
  EXPECT_EQ(s.panels.back().first.directory, "/var/tmp");
  EXPECT_EQ(s.panels.back().first.proposedName, "Dravik 1.0 Agent Logs now");
  const std::filesystem::path chosen = "/var/tmp/my logs #%\u00E9";
  s.panels.back().second({true, chosen});
  EXPECT_EQ(s.button->state(), State::exporting);
  EXPECT_TRUE(s.button->dialogShown());
  EXPECT_FALSE(s.button->dialog().details);
  ASSERT_EQ(s.exports.size(), 1u);
  EXPECT_EQ(s.exports.back().first, "file:///var/tmp/my%20logs%20%23%25%C3%A9");
  s.exports.back().second(true);
  EXPECT_EQ(s.button->state(), State::finished);
  // The outcome shows the path as chosen, not the escaped URL sent to the daemon.
  EXPECT_EQ(s.button->output()->runs()[0].text,
            "Export to file '/var/tmp/my logs #%\u00E9' completed.");
  EXPECT_EQ(s.button->dialog().title,
            "Exporting Agent logs. This may take a few minutes, please be patient...");
  s.button->cancel();  // "Close"
  EXPECT_EQ(s.button->state(), State::idle);
  EXPECT_FALSE(s.button->output());
  EXPECT_FALSE(s.button->location());
}

TEST(LogExportTest, EveryWayOutLeavesNothingBehind) {
  {
    SCOPED_TRACE("authorization refused");
    Scripted s;
    s.button->press();
    s.grants.back()(false);
    EXPECT_EQ(s.button->state(), State::idle);
    EXPECT_TRUE(s.panels.empty());
  }
  {
    SCOPED_TRACE("panel cancelled, or no main window");
    Scripted s;
    s.button->press();
    s.grants.back()(true);
    // A path comes with the not-OK answer to show that ok alone decides and the path is not kept.
    s.panels.back().second({false, "/var/tmp/x"});
    EXPECT_EQ(s.button->state(), State::idle);
    EXPECT_TRUE(s.exports.empty());
    EXPECT_FALSE(s.button->location());
  }
  {
    SCOPED_TRACE("OK without a location");
    Scripted s;
    s.pressAndChoose(std::nullopt);
    EXPECT_TRUE(s.exports.empty());
    EXPECT_EQ(s.button->state(), State::finished);
    EXPECT_EQ(s.button->output()->runs()[0],
              (StyledRun{"Export to file '<unknown>' failed.", ColorRole::red}));
  }
  {
    SCOPED_TRACE("cancelled while exporting, the late reply dropped");
    Scripted s;
    s.pressAndChoose("/var/tmp/first");
    s.button->cancel();
    EXPECT_EQ(s.button->state(), State::idle);
    EXPECT_FALSE(s.button->location());
    s.pressAndChoose("/var/tmp/second");
    // The button is exporting again, so the state cannot tell this reply from the awaited one;
    // only the generation can. Taken by mistake, it would report the second file as completed.
    s.exports[0].second(true);  // the first export answers late
    EXPECT_EQ(s.button->state(), State::exporting);
    EXPECT_FALSE(s.button->output());
    s.exports[1].second(false);
    EXPECT_EQ(s.button->output()->runs()[0].text, "Export to file '/var/tmp/second' failed.");
  }
  {
    SCOPED_TRACE("the button gone before the daemon answers");
    Scripted s;
    s.pressAndChoose("/var/tmp/x");
    s.button.reset();
    // Nothing is left to inspect: the callback must find its weak pointer expired and return.
    s.exports.back().second(true);
  }
}

}  // namespace
}  // namespace wrenfield
