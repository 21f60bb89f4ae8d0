// Wrenfield over the real programs as children in a test root: the development management
// server, zvcored and Trelvan. The window is driven in this process, as root, so nothing asks
// for a password; the Wrenfield program itself is started too and links with the real Trelvan.
// Trelvan and the program run as root in mount namespaces of their own, with a folder of the
// test bound over root's home (where their log files go), so they never write into the
// machine's home folders.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTextBrowser>
#include <fstream>

#include "base/config/names/Constants.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/files/UserFolders.h"
#include "platform/process/CommandRunner.h"
#include "platform/ui/linux/QtCodeInFiles.h"
#include "selfservice/app/screens/ClientItemsScreenWidget.h"
#include "selfservice/app/screens/ControlPanelScreenWidget.h"
#include "selfservice/app/screens/GeneralScreenWidget.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/tests/ShellFixture.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace wrenfield::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;
using testing_support::ChildProcess;

constexpr const char* kAgentDirectory = "/Library/Application Support/Velmora/Agent";
constexpr const char* kServingLine = "[com.velmora.zv.common:daemon] Waiting for connections...";
constexpr const char* kAgentPolicy = "84296579-224E-4919-BA98-ABF3F3616AF9";
constexpr const char* kApplicationControlPolicy = "0E0A0005-7C1D-4E2B-9A55-000000000005";
constexpr const char* kInventoryCommand = "FF1F1C25-70BC-496C-85CE-7DF424DD3B13";
constexpr const char* kInventorySchedule = "0E0A0110-7C1D-4E2B-9A55-000000000110";
constexpr const char* kTrelvanPushed = "Sending JIT mode status";
constexpr const char* kTrelvanStarted = "Trelvan " ZV_PROJECT_VERSION " started";
const auto kScheduledJob =
    zv::ClientItemType::agentPolicy(zv::AgentPolicyType::Kind::RemoteScheduledClientCommand);

class WrenfieldWithRealDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs zvcored, Trelvan and the development server in a test root: needs "
                      "root";
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    if (auto why = whyOwnHomeCannotBeMade()) GTEST_SKIP() << *why;
    // As the program does: the daemon lets in no caller that runs code no file backs.
    platform::ui::keepQtCodeInFiles();

    core_tests::prepareDaemonRoot(root, agentDirectory / "Certificates", ZV_ZVCORED);
    // Both ends of every link check that the other is one of the agent's programs.
    core_tests::writeRootOwned(root, platform::CodeRequirement::kTrustedProgramsFile,
                               fs::read_symlink("/proc/self/exe").string() + "\n" + ZV_ZVCORED +
                                   "\n" + ZV_TRELVAN + "\n" + ZV_WRENFIELD + "\n");
    // The daemon's line once it takes calls, and Trelvan's pushes, are debug lines.
    core_tests::writeRootOwned(root, "/etc/velmora/log-levels",
                               "com.velmora.zv.common debug\ncom.velmora.qel debug\n");
    core_tests::writeRootOwned(root, "/etc/velmora/timing.json",
                               R"({"clientItemPolicyInterval": 1})");
    ASSERT_TRUE(startServer());
    testing_support::InstalledAgentPrograms::install(root.path());
    const auto tool = root / std::string(zv::Constants::File::xmlSecTool);
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
    testing_support::writeFile(
        agentDirectory / "agentconfiguration.json",
        nlohmann::json{{"baseUrl", serverUrl}, {"installCode", "WREN-FIELD-0053"}}.dump());
    ASSERT_TRUE(startDaemon());

    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }

  void TearDown() override {
    shell.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
    if (HasFailure()) {
      std::cerr << "zvcored:\n" << daemonLog() << "\n";
      if (server) std::cerr << "server:\n" << server->standardError() << "\n";
      std::cerr << "Trelvan:\n" << logOf(trelvanHome, "Trelvan") << "\n";
      std::cerr << "Wrenfield:\n" << logOf(wrenfieldHome, "Wrenfield") << "\n";
    }
  }

  // The server's items, as its folder holds them: an application-control policy and a
  // scheduled job (a once trigger in the past) with the inventory command it runs.
  bool startServer() {
    const auto items = root / "/var/lib/devserver/clientitems";
    fs::create_directories(items);
    const auto serve = [&](const std::string& sample, const std::string& id,
                           const std::string& type, const std::string& subtype, bool applicable) {
      fs::copy_file(testing_support::sourceDirectory() / sample, items / (id + ".xml"));
      nlohmann::json kind{{"TypeId", type}, {"Applicable", applicable}};
      kind["SubTypeId"] = subtype.empty() ? nlohmann::json() : nlohmann::json(subtype);
      testing_support::writeFile(items / (id + ".json"), kind.dump());
    };
    serve("testing/clientitems/valid/ApplicationControlConfigPolicyContract.xml",
          kApplicationControlPolicy, kAgentPolicy, "D2472570-096B-47BB-AF85-953689AF6867", true);
    serve("testing/clientitems/commands/MacInventoryCommand.xml", kInventoryCommand,
          "B78345F7-E743-404B-AB73-C25B8D410FEE", "", false);
    serve("testing/demo/clientitems/MacInventorySchedule.xml", kInventorySchedule, kAgentPolicy,
          "20C9B286-8CFA-4D01-9881-E4DA386BD2A9", true);
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZV_DEVSERVER, "--data", (root / "/var/lib/devserver").string()});
    const auto url = server->readLine(120s);
    if (!url || !url->starts_with("https://")) {
      ADD_FAILURE() << "the development server does not serve: " << server->standardError();
      return false;
    }
    serverUrl = *url;
    core_tests::writeRootOwned(
        root, "/etc/ssl/certs/ca-certificates.crt",
        testing_support::readFile(root / "/var/lib/devserver/pki/dev-ca.pem"));
    return true;
  }

  std::string daemonLog() const {
    std::ifstream in(root / "/var/log/velmora/zvcored.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool startDaemon() {
    daemon =
        std::make_unique<ChildProcess>(std::vector<std::string>{ZV_ZVCORED},
                                       std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
    if (testing_support::eventually(
            [&] { return daemonLog().find(kServingLine) != std::string::npos; }))
      return true;
    ADD_FAILURE() << "zvcored does not serve";
    return false;
  }

  // The command line in front of a program that runs as root with `home` bound over root's home,
  // in a mount namespace of its own that nobody else sees. Not a user namespace as well: the
  // agent's peer checks read the caller's namespaces, which a user namespace may not.
  static std::vector<std::string> withOwnHome(const fs::path& home) {
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$1\" /root && shift && exec \"$@\"",
            "sh",
            home.string()};
  }
  static std::optional<std::string> whyOwnHomeCannotBeMade() {
    testing_support::TempDir home;
    auto command = withOwnHome(home.path());
    command.push_back("/bin/true");
    const auto result = platform::runCommand(command);
    if (result && result->exitedWith(0)) return std::nullopt;
    return "cannot run a program in a mount namespace of its own with /root bound over: " +
           (result ? result->standardError : result.error());
  }

  // One of the user's programs (Trelvan, Wrenfield) as root in the runtime folder, offscreen,
  // with `home` as root's home.
  std::unique_ptr<ChildProcess> startUserProgram(const char* program, const fs::path& home) {
    fs::create_directories(home);
    auto command = withOwnHome(home);
    const std::vector<std::string> environment{
        "/usr/bin/env", "ZV_ROOT=" + root.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
        "QT_QPA_PLATFORM=offscreen",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string()};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program);
    return std::make_unique<ChildProcess>(command);
  }

  // Started once its utility service listens (it logs the start after that). A killed one's
  // socket is left in place: the new Trelvan must cope with it.
  bool startTrelvan() {
    const auto before = countIn(logOf(trelvanHome, "Trelvan"), kTrelvanStarted);
    trelvan = startUserProgram(ZV_TRELVAN, trelvanHome);
    if (testing_support::eventually(
            [&] { return countIn(logOf(trelvanHome, "Trelvan"), kTrelvanStarted) > before; }))
      return true;
    ADD_FAILURE() << "Trelvan does not serve: " << trelvan->standardError();
    return false;
  }

  static std::size_t countIn(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

  // A program's log file in the home folder given to it.
  static std::string logOf(const fs::path& home, const std::string& program) {
    std::ifstream in(home / std::string(platform::UserFolders::kLogFolder) / (program + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t trelvanPushes() const {
    return countIn(logOf(trelvanHome, "Trelvan"), kTrelvanPushed);
  }

  WrenfieldShell& makeShell() {
    WrenfieldShell::Options options;
    options.agentInfo.watcher = {std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
    options.beeper = beeper;
    options.openUrl = [](const QUrl&) {};
    options.locale = {"en_US", "UTC"};
    options.link = {std::chrono::duration<double>(2.0), std::chrono::duration<double>(0.5)};
    shell = WrenfieldShell::start(context.get_executor(), std::move(options)).value();
    shell->window().show();
    return *shell;
  }

  // Presses the command button and answers the finished sheet's output, closing the sheet.
  std::string pressAndRead(QPushButton& button) {
    button.click();
    CommandProgressDialog* sheet = nullptr;
    processEventsUntil([&] {
      sheet = shownDialog<CommandProgressDialog>("command-progress");
      return sheet && sheet->finished();
    });
    if (!sheet || !sheet->finished()) return "(no finished sheet)";
    const auto text = sheet->output()->toPlainText().toStdString();
    sheet->closeButton()->click();
    processEventsUntil(
        [&] { return shownDialog<CommandProgressDialog>("command-progress") == nullptr; });
    return text;
  }

  std::string logLevels() const {
    return testing_support::readFile(root / "/etc/velmora/log-levels");
  }

  QPushButton* adminButton() { return shell->window().findChild<QPushButton*>("request-admin"); }

  testing_support::TestRoot root;
  fs::path agentDirectory = root / kAgentDirectory;
  fs::path runtime = root.path() / "run-user";
  fs::path trelvanHome = root.path() / "home-trelvan";
  fs::path wrenfieldHome = root.path() / "home-wrenfield";
  std::string serverUrl;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> daemon;
  std::unique_ptr<ChildProcess> trelvan;
  platform::ui::QtExecutionContext context;
  std::shared_ptr<CountingBeeper> beeper = std::make_shared<CountingBeeper>();
  std::unique_ptr<WrenfieldShell> shell;
};

TEST_F(WrenfieldWithRealDaemons, RegisterItemsRunSendEventsExportAndTheSwitchReachTheDaemon) {
  makeShell();
  auto* home = dynamic_cast<GeneralScreenWidget*>(shell->window().detail());
  ASSERT_NE(home, nullptr);
  EXPECT_FALSE(home->registrationIndicator()->property("registered").toBool());

  // Register: the daemon registers with the server, and Home turns green with the Agent ID.
  EXPECT_EQ(pressAndRead(*home->registerButton()), "Registration initiated.");
  ASSERT_TRUE(processEventsUntil(
      [&] { return home->registrationIndicator()->property("registered").toBool(); }));
  const auto saved =
      nlohmann::json::parse(testing_support::readFile(agentDirectory / "agentconfiguration.json"));
  const auto agentId = saved.value("agentId", "");
  ASSERT_FALSE(agentId.empty()) << saved.dump();
  const auto shownId = QString::fromStdString(agentId).toUpper();
  EXPECT_TRUE(processEventsUntil([&] { return home->value("Agent ID:")->text() == shownId; }))
      << home->value("Agent ID:")->text().toStdString();
  EXPECT_EQ(home->value("Server URL:")->text().toStdString(), serverUrl);

  // The server's items are listed, and Run hands the schedule to the daemon.
  ASSERT_TRUE(processEventsUntil(
      [&] { return shell->window().sidebarRow("Agent Policy (Scheduled Job)") != nullptr; }));
  shell->window().select({std::nullopt, kScheduledJob});
  auto* jobs = dynamic_cast<ClientItemsScreenWidget*>(shell->window().detail());
  ASSERT_NE(jobs, nullptr);
  ASSERT_TRUE(processEventsUntil([&] { return jobs->model().rows().size() == 1; }));
  EXPECT_EQ(jobs->model().rows().front().summary.name(), "Machine inventory, once");
  saveScreenshot(shell->window(), "wrenfield/process-scheduled-job");
  auto* run = jobs->runButton(0);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(pressAndRead(*run), "Submitted \"Machine inventory, once (" +
                                    QString(kInventorySchedule).toLower().toStdString() +
                                    ")\" schedule to be run.");
  EXPECT_TRUE(testing_support::eventually([&] {
    return daemonLog().find(std::string("Scheduling ") + kInventorySchedule +
                            " task to be run...") != std::string::npos;
  }));

  // Send Events leaves the uploader's marker.
  shell->window().select({RootSidebarItem::controlPanel, std::nullopt});
  auto* panel = dynamic_cast<ControlPanelScreenWidget*>(shell->window().detail());
  ASSERT_NE(panel, nullptr);
  // The spool as the event uploader makes it when it starts.
  const auto marker = agentDirectory / "Transfer/Ready/.sendevents";
  fs::create_directories(marker.parent_path());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(pressAndRead(*panel->sendEventsButton()), "Sending events initiated.");
  EXPECT_TRUE(fs::exists(marker));

  // Export writes the archive where the save dialog said.
  testing_support::TempDir scratch;
  const auto archive = scratch.path() / "Agent Logs #1.logarchive";
  panel->exportButton()->click();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(processEventsUntil([&] {
    dialog = shownDialog<QFileDialog>("archive-save-dialog");
    return dialog != nullptr;
  }));
  dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(archive.string()));
  static_cast<QDialog*>(dialog)->accept();
  CommandProgressDialog* sheet = nullptr;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        sheet = shownDialog<CommandProgressDialog>("command-progress");
        return sheet && sheet->finished();
      },
      120000));
  EXPECT_EQ(sheet->output()->toPlainText().toStdString().rfind(
                "Export to file '" + archive.string() + "' completed.", 0),
            0u)
      << sheet->output()->toPlainText().toStdString();
  // The daemon delivers the compressed archive beside the name given.
  const auto delivered = archive.string() + ".tar.xz";
  const auto listed = platform::runCommand({"tar", "-tJf", delivered});
  EXPECT_TRUE(listed && listed->exitedWith(0) && !listed->standardOutput.empty()) << delivered;
  sheet->closeButton()->click();

  // The switch loads off, and each move changes the daemon's log levels.
  auto* toggle = panel->diagnosticLogs()->toggle();
  ASSERT_TRUE(processEventsUntil([&] { return toggle->isEnabled(); }));
  EXPECT_FALSE(toggle->isChecked());
  const auto levelsOff = logLevels();
  toggle->click();
  ASSERT_TRUE(processEventsUntil([&] { return toggle->isEnabled() && logLevels() != levelsOff; }));
  EXPECT_TRUE(toggle->isChecked());
  const auto levelsOn = logLevels();
  EXPECT_NE(levelsOn.find("com.velmora.zv.core Debug"), std::string::npos) << levelsOn;
  toggle->click();
  ASSERT_TRUE(processEventsUntil([&] { return toggle->isEnabled() && logLevels() != levelsOn; }));
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(beeper->count, 0);
}

TEST_F(WrenfieldWithRealDaemons, TheAdminButtonFollowsTrelvanThroughAKillAndARestart) {
  ASSERT_TRUE(startTrelvan());
  makeShell();
  ASSERT_TRUE(processEventsUntil([&] { return adminButton()->isEnabled(); }, 30000))
      << trelvan->standardError();
  // Trelvan pushes the mode over the link as soon as it is made.
  EXPECT_TRUE(processEventsUntil([&] { return trelvanPushes() >= 1; }));

  trelvan->kill(SIGKILL);
  trelvan->wait();
  ASSERT_TRUE(processEventsUntil([&] { return !adminButton()->isEnabled(); }, 10000));

  const auto before = trelvanPushes();
  ASSERT_TRUE(startTrelvan());
  ASSERT_TRUE(processEventsUntil([&] { return adminButton()->isEnabled(); }, 30000))
      << trelvan->standardError();
  EXPECT_TRUE(processEventsUntil([&] { return trelvanPushes() > before; }));
}

// The program itself: it starts over the real daemon, and Trelvan pushes it the mode.
TEST_F(WrenfieldWithRealDaemons, TheProgramStartsAndTrelvanLinksWithIt) {
  ASSERT_TRUE(startTrelvan());
  auto program = startUserProgram(ZV_WRENFIELD, wrenfieldHome);
  EXPECT_TRUE(testing_support::eventually([&] {
    return logOf(wrenfieldHome, "Wrenfield").find("Wrenfield " ZV_PROJECT_VERSION " started") !=
           std::string::npos;
  })) << program->standardError();
  EXPECT_TRUE(testing_support::eventually([&] { return trelvanPushes() >= 1; }))
      << program->standardError();
  program->kill(SIGTERM);
  EXPECT_TRUE(program->wait(120s));
}

}  // namespace
}  // namespace wrenfield::shell::testing
