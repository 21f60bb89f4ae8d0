// The message action end to end: qeld as a child process in a temporary root, fed launches one
// at a time through a FIFO by its scripted event source (or, as root, real launches through
// fanotify on a tmpfs the test mounts), with the fake user application as the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/tests/QeldChild.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/FixtureBundle.h"
#include "testing/support/PtyProcess.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"
#include "testing/support/UserPrograms.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kNotice = "\r\n * Application denied. *\r\n\r\n";
constexpr const char* kPolicyId = "0E0A0201-7C1D-4E2B-9A55-000000000201";
constexpr const char* kDatabase = "/Library/Application Support/Velmora/Agent/ClientItems/test.db";

std::string item(std::string_view type, std::string_view id, const std::string& body) {
  return "<" + std::string(type) +
         " xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
         "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
         "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>" +
         std::string(id) + "</sdcac:ItemId><sdcac:Name>" + std::string(type) + "</sdcac:Name>" +
         body + "</" + std::string(type) + ">";
}

void write(const fs::path& file, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), mode);
}

class QeldMessageActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    apps = root / "/opt/apps";
    fs::create_directories(apps);
  }
  void TearDown() override {
    if (script >= 0) ::close(script);
  }

  // One policy for every process: programs in `folder` get the message of this type.
  void policy(const fs::path& folder, int messageType) {
    const auto database = root / kDatabase;
    fs::create_directories(database.parent_path());
    testing_support::ClientItemFixtureDatabase fixture(database);
    fixture.add({
        {"0E0A0202-7C1D-4E2B-9A55-000000000202", "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
         item("FileSpecificationFilterContract", "0E0A0202-7C1D-4E2B-9A55-000000000202",
              "<FilePath>" + folder.string() +
                  "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>")},
        {"0E0A0203-7C1D-4E2B-9A55-000000000203", "cbe8724c-3eda-418b-9c5b-82070e374651", "",
         item("DisplayAdvancedMessageContract", "0E0A0203-7C1D-4E2B-9A55-000000000203",
              "<Message>{{file-name}} is blocked</Message><Title>Blocked</Title><MessageType>" +
                  std::to_string(messageType) + "</MessageType>")},
        {kPolicyId, "d1ac38e2-3758-4aa0-a886-f306a8e0a993", "3b307399-b6ee-4605-9c2c-00e107293ac7",
         item("ApplicationControlPolicyContract", kPolicyId,
              "<Priority>0</Priority><PositiveFileFilterIds><a:guid>"
              "0E0A0202-7C1D-4E2B-9A55-000000000202</a:guid></PositiveFileFilterIds>"
              "<ApplicationActionIds><a:guid>0E0A0203-7C1D-4E2B-9A55-000000000203</a:guid>"
              "</ApplicationActionIds><AppliesToAllProcesses>true</AppliesToAllProcesses>")},
    });
    write(root / std::string(qel::QELDefaultAgentConfigurationPath),
          std::string(R"({"agentId": "A0000000-0000-4000-8000-000000000001", )") +
              R"("clientItemsDatabasePath": ")" + kDatabase + R"(", "enabledPolicies": [")" +
              kPolicyId + R"("]})");
  }

  // qeld on the scripted source reading launches from a FIFO, and (unless the test starts its
  // own) the fake application as root listening for its windows.
  void startScripted(qeld_testing::QeldChild::Settings settings = {}, bool rootApp = true) {
    const auto fifo = root / "/var/tmp/launches";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the open never waits for qeld, and qeld sees no end of the script.
    script = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(script, 0);
    settings.script = fifo;
    startQeld(std::move(settings), rootApp);
  }
  void startQeld(qeld_testing::QeldChild::Settings settings, bool rootApp = true) {
    settings.trustedPrograms = {ZV_FAKE_USER_APP};
    settings.timing = R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600,)"
                      R"( "authenticationStatusTimeout": 0.3})";
    qeld = std::make_unique<qeld_testing::QeldChild>(root.path(), std::move(settings));
    ASSERT_TRUE(qeld->started());
    if (!rootApp) return;
    app = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_FAKE_USER_APP}, environment());
    ASSERT_EQ(app->readLine(), "connected") << app->standardError();
    command("listen");
    sync();
  }
  std::vector<std::string> environment() const { return {"ZV_ROOT=" + root.path().string()}; }
  // The fake application as the user of that uid, installed as the user application is.
  std::unique_ptr<testing_support::ChildProcess> userApp(uid_t uid) {
    if (installedApp.empty())
      installedApp = testing_support::UserPrograms::install(root.path(), ZV_FAKE_USER_APP);
    auto command = testing_support::UserPrograms::asUser(uid);
    command.push_back(installedApp.string());
    return std::make_unique<testing_support::ChildProcess>(command, environment());
  }
  std::filesystem::path installedApp;

  void command(const std::string& line) { ASSERT_TRUE(app->write(line + "\n")); }
  // Everything the application printed up to the answer of a call made after the others.
  std::vector<std::string> sync() {
    command(syncCommand);
    std::vector<std::string> lines;
    while (auto line = app->readLine(5s)) {
      if (*line == syncCommand) return lines;
      lines.push_back(*line);
    }
    ADD_FAILURE() << "the application did not answer";
    return lines;
  }
  // The windows shown since the last look, once there are `expected` (or the wait ended); a
  // launch is decided apart from the application's calls, so its window may come later.
  std::size_t windowsFor(const fs::path& program, std::size_t expected) {
    std::size_t count = 0;
    // A window that does come may take long on a loaded machine; one that must not come is
    // asked for with the count it must stay at, which returns at once.
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
      for (const auto& line : sync())
        count += line == "notifier: postAdvancedMessage: " + program.string();
      if (count >= expected) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return count;
  }

  fs::path program(const std::string& name) {
    const auto file = apps / name;
    write(file, "#!/bin/sh\necho " + name + "\n", 0755);
    return file;
  }
  void launch(const fs::path& file, int pid) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    const auto line = R"({"type": "AUTH_EXEC", "pid": )" + std::to_string(pid) +
                      R"(, "ppid": 1, "path": ")" + file.string() + R"(", "arguments": [")" +
                      file.filename().string() + R"("], "euid": 0, "egid": 0, "device": )" +
                      std::to_string(info.st_dev) + R"(, "inode": )" + std::to_string(info.st_ino) +
                      "}\n";
    ASSERT_EQ(::write(script, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The answers qeld gave the pid so far ("allowed", "denied"), once there are `count` (or the
  // wait ended).
  std::vector<std::string> answers(const fs::path& file, int pid, std::size_t count,
                                   std::chrono::milliseconds wait = 5s) {
    const std::regex pattern("Scripted launch of " + file.string() + " \\(pid " +
                             std::to_string(pid) + "\\): (allowed|denied)");
    std::vector<std::string> found;
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      found.clear();
      std::ifstream log(qeld->logFile());
      std::smatch match;
      for (std::string line; std::getline(log, line);)
        if (std::regex_search(line, match, pattern)) found.push_back(match[1]);
      if (found.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return found;
  }
  std::string justifications() {
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
      if (entry.path().filename() == "QEEvents11.db")
        return testing_support::sqliteTool(
            entry.path(), "SELECT FilePath, PolicyId, Justification FROM QeJustification;");
    return "(no event database)";
  }

  testing_support::TestRoot root;
  fs::path apps;
  int script = -1;
  std::unique_ptr<qeld_testing::QeldChild> qeld;
  std::unique_ptr<testing_support::ChildProcess> app;
  // The call sync() makes: a user's application may not make root's "sync".
  std::string syncCommand = "sync";
};

TEST_F(QeldMessageActionTest, AJustificationHoldsTheLaunchUntilTheUserAnswersAndThenLetsOneRun) {
  policy(apps, 2);
  startScripted();
  const auto tool = program("tool");

  launch(tool, 1200);
  EXPECT_EQ(windowsFor(tool, 1), 1u);
  EXPECT_TRUE(answers(tool, 1200, 1, 300ms).empty()) << "held for the user";

  // The user's answer: the justification, the approval of the target, the response.
  command("justify " + tool.string() + " needed for the build");
  command("approve " + tool.string());
  command("answer " + tool.string() + " 20");
  EXPECT_EQ(answers(tool, 1200, 1), std::vector<std::string>{"allowed"});
  EXPECT_EQ(justifications(), tool.string() + "|" + kPolicyId + "|needed for the build\n");

  launch(tool, 1300);
  EXPECT_EQ(answers(tool, 1300, 1), std::vector<std::string>{"allowed"});
  EXPECT_EQ(windowsFor(tool, 0), 0u);
  launch(tool, 1400);
  EXPECT_EQ(answers(tool, 1400, 1), std::vector<std::string>{"denied"});
  EXPECT_EQ(windowsFor(tool, 1), 1u);

  // The same pid again before any answer: 21 at once and the window again (the earlier
  // launch of that pid can no longer be the one waiting and is refused).
  const auto other = program("other");
  launch(other, 2200);
  EXPECT_EQ(windowsFor(other, 1), 1u);
  launch(other, 2200);
  EXPECT_EQ(answers(other, 2200, 2), (std::vector<std::string>{"denied", "denied"}));
  EXPECT_EQ(windowsFor(other, 1), 1u);

  // A cancelled window forgets the program: its next launch is held again.
  command("cancel " + other.string());
  sync();
  launch(other, 2300);
  EXPECT_EQ(windowsFor(other, 1), 1u);
  EXPECT_TRUE(answers(other, 2300, 1, 300ms).empty());
}

// A user's application is heard only as the console user's: another user's can neither take
// the notifier connection (and with it the console user's windows) nor answer the console
// user's launches, and no user's application makes a call of root's programs.
TEST_F(QeldMessageActionTest, OnlyTheConsoleUsersApplicationGetsTheWindowsAndAnswersThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the user application as other users: needs root";
  constexpr uid_t kConsoleUid = 65534;
  const auto* account = ::getpwuid(kConsoleUid);
  if (!account) GTEST_SKIP() << "no account of uid 65534 to make the console user";
  const std::string consoleUser = account->pw_name;
  // The users' programs reach the root's socket folder.
  ::chmod(root.path().c_str(), 0755);
  policy(apps, 2);
  startScripted({.consoleUser = consoleUser}, /*rootApp=*/false);
  app = userApp(kConsoleUid);
  ASSERT_EQ(app->readLine(), "connected") << app->standardError();
  syncCommand = "sync-user";
  command("listen");
  sync();
  // Another user's application comes last, where it would take the connection over.
  auto stranger = userApp(kConsoleUid - 1);
  ASSERT_EQ(stranger->readLine(), "connected") << stranger->standardError();
  ASSERT_TRUE(stranger->write("listen\n"));
  const auto refusal = [&](std::string_view method, const std::string& why) {
    return "Refused the call " + std::string(method) + " on " +
           qel::QELXPCControlInterface::serviceId() + ": " + why;
  };
  const auto notConsole = "uid 65533) is not the console user (now " + consoleUser + ", uid 65534)";
  EXPECT_TRUE(qeld->logged(refusal("setCopyHelperNotificationListener:", "the caller (pid ")));
  EXPECT_TRUE(qeld->logged(notConsole));

  const auto tool = program("tool");
  launch(tool, 1200);
  EXPECT_EQ(windowsFor(tool, 1), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(tool.c_str(), &info), 0);
  const auto fileId = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.st_dev)) << 32) |
                      static_cast<std::uint32_t>(info.st_ino);
  ASSERT_TRUE(stranger->write("respond 21 " + std::to_string(fileId) + " 1200\n"));
  EXPECT_TRUE(qeld->logged(refusal("executionResponseForWaitingProcess:", "the caller (pid ")));
  EXPECT_TRUE(answers(tool, 1200, 1, 300ms).empty()) << "held for the console user";
  EXPECT_EQ(stranger->readLine(300ms), std::nullopt) << "the stranger got a window";

  command("answer " + tool.string() + " 21");
  EXPECT_EQ(answers(tool, 1200, 1), std::vector<std::string>{"denied"});

  // Root's calls stay root's, even from the console user's own application.
  for (const auto* call : {"restart", "runtask a|b", "listen-plugin"}) command(call);
  sync();
  for (const auto* method :
       {"restart", "runTaskWithArguments:", "setAuthPluginNotificationListener:"})
    EXPECT_TRUE(qeld->logged(refusal(method, "only root may make it"))) << method;
  EXPECT_FALSE(qeld->process().wait(0ms)) << "qeld restarted on a user's word";
}

// A qeld that has just started has no application to ask until the user's links: a launch held
// for the user meanwhile gets its window when it links, and is answered through it.
TEST_F(QeldMessageActionTest, ALaunchHeldBeforeTheApplicationLinksIsShownWhenItLinks) {
  policy(apps, 2);
  startScripted({}, /*rootApp=*/false);
  const auto tool = program("tool");
  launch(tool, 1200);
  ASSERT_TRUE(qeld->logged("No notifier connection, won't add event"));
  EXPECT_TRUE(answers(tool, 1200, 1, 300ms).empty()) << "held for the user";

  app = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{ZV_FAKE_USER_APP},
                                                        environment());
  ASSERT_EQ(app->readLine(), "connected") << app->standardError();
  command("listen");
  EXPECT_EQ(windowsFor(tool, 1), 1u);
  EXPECT_TRUE(qeld->logged("Sent the message of the launch held for pid 1200 ('" + tool.string() +
                           "') to the notifier of user 0"));
  command("justify " + tool.string() + " needed now");
  command("answer " + tool.string() + " 20");
  EXPECT_EQ(answers(tool, 1200, 1), std::vector<std::string>{"allowed"});

  // Linking again shows nothing more: the window went once.
  command("listen");
  EXPECT_EQ(windowsFor(tool, 0), 0u);
}

TEST_F(QeldMessageActionTest, ADenyMessageAnswersAtOnceAndTellsTheProgramsTerminal) {
  policy(apps, 0);
  startScripted();
  const auto tool = program("tool");
  testing_support::PtyProcess terminal;
  ASSERT_TRUE(terminal.started());
  launch(tool, terminal.pid());
  EXPECT_EQ(answers(tool, terminal.pid(), 1), std::vector<std::string>{"denied"});
  EXPECT_EQ(terminal.read(3s), kNotice);
  EXPECT_EQ(windowsFor(tool, 1), 1u);

  // A bundle's executable gets its window, never a terminal notice.
  const auto main = testing_support::writeBundle(apps / "Tool.app", "com.example.tool");
  launch(main, terminal.pid());
  EXPECT_EQ(answers(main, terminal.pid(), 1), std::vector<std::string>{"denied"});
  EXPECT_EQ(windowsFor(main, 1), 1u);
  EXPECT_EQ(terminal.read(500ms), "");
}

TEST_F(QeldMessageActionTest, ASignInRequestRunsOnceSignedInAndShowsItsWindowWhenTheAnswerIsLate) {
  policy(apps, 5);
  startScripted();
  const auto tool = program("tool");
  // The fake application answers "signed in" at once.
  launch(tool, 1200);
  EXPECT_EQ(answers(tool, 1200, 1), std::vector<std::string>{"allowed"});
  EXPECT_EQ(windowsFor(tool, 0), 0u);

  // The answer comes only after qeld gave up waiting for it, however loaded the machine.
  command("auth-hold 1");
  // The application reads its commands on a thread of their own: the hold counts only once a
  // later command has come back, or the sign-in request could be answered before it.
  sync();
  const auto late = program("late");
  launch(late, 1300);
  EXPECT_EQ(windowsFor(late, 1), 1u);
  EXPECT_TRUE(answers(late, 1300, 1, 300ms).empty()) << "held for the user";
  command("auth-hold 0");
}

TEST_F(QeldMessageActionTest, ARealLaunchOnAWatchedFileSystemIsDeniedOnItsTerminal) {
  auto tmpfs = testing_support::ScratchTmpfs::mount();
  if (!tmpfs) GTEST_SKIP() << tmpfs.error();
  const auto folder = (*tmpfs)->path() / "apps";
  fs::create_directories(folder);
  const auto tool = folder / "tool";
  fs::copy_file("/bin/true", tool);
  ::chmod(tool.c_str(), 0755);
  policy(folder, 0);
  startQeld({.fanotifyMount = (*tmpfs)->path()});
  testing_support::PtyProcess terminal(tool.string());
  ASSERT_TRUE(terminal.started());
  EXPECT_EQ(terminal.read(5s), kNotice);
  EXPECT_EQ(windowsFor(tool, 1), 1u);
}

}  // namespace
