#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/authorization/linux/AuthorizationPluginHost.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ManagedRightPolicy.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::AuthorizationPluginHost;

constexpr const char* kManagedRight = "com.example.managed";

std::size_t entriesOf(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

// The plug-in loaded by the host in this process, asking a real qeld (a child in a temporary
// root) whose policy gives the programs of one folder a managed right. Launches reach qeld
// through its scripted event source.
class QelAuthPluginProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    // The plug-in keeps its own copy of the system root, which it reads from the environment.
    ::setenv("ZV_ROOT", root.path().c_str(), 1);
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(trusted, std::string(ZV_QELD) + "\n" + ZV_FAKE_PLUGIN + "\n" +
                                            ZV_AUTHHOST + "\n" + self.string() + "\n");
    ::chmod(trusted.c_str(), 0644);
    setting("timing.json", R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600,
                               "authorizationPluginAnswerWait": 20,
                               "authorizationPluginAcceptanceWait": 2})");
    installPlugin(0755);
    tool = program("opt/rights/tool");
    other = program("opt/other/other");
    testing_support::writeManagedRightPolicy(root, tool.parent_path(), kManagedRight);
  }

  void TearDown() override { ::unsetenv("ZV_ROOT"); }

  void setting(const std::string& name, const std::string& text) {
    const auto file = root / "etc/velmora" / name;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }
  std::filesystem::path installPlugin(mode_t mode) {
    const auto folder = root / std::string(platform::SystemRoot::kInstallFolder) / "authorization";
    std::filesystem::create_directories(folder);
    pluginFile = folder / "QelAuthPlugin.so";
    std::filesystem::copy_file(ZV_AUTH_PLUGIN, pluginFile,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(pluginFile.c_str(), mode);
    return pluginFile;
  }
  std::filesystem::path program(const std::string& logical) {
    const auto file = root / logical;
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file("/bin/sleep", file);
    return file;
  }
  std::vector<std::string> environment() const { return {"ZV_ROOT=" + root.path().string()}; }

  // Starts qeld and launches the managed tool, returning once qeld gives it the right.
  void startQeldWithManagedTool() {
    const auto script = root / "events.jsonl";
    ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
    setting("event-source.json",
            R"({"source": "scripted", "script": ")" + script.string() + R"("})");
    qeld = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{ZV_QELD},
                                                           environment());
    const auto socket =
        root / platform::SystemRoot::kSocketFolder / qel::QELXPCControlInterface::serviceId();
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << qeld->standardError();
    events.open(script);
    toolProcess = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{tool.string(), "120"}, environment());
    otherProcess = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{other.string(), "120"}, environment());
    testing_support::ChildProcess fake({ZV_FAKE_PLUGIN}, environment());
    ASSERT_EQ(fake.readLine(), "connected") << fake.standardError();
    // qeld loads its policies after its socket is up: a launch seen before then is sent again.
    std::string answer;
    for (int i = 0; i < 300 && answer != "right 1"; ++i) {
      events << R"({"type": "AUTH_EXEC", "pid": )" << toolProcess->pid()
             << R"(, "euid": 0, "path": ")" << tool.string() << R"(", "actorPath": ")"
             << tool.string() << "\"}\n"
             << std::flush;
      fake.write(std::string("right ") + kManagedRight + " " + std::to_string(toolProcess->pid()) +
                 "\n");
      answer = fake.readLine().value_or("");
      if (answer != "right 1") std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(answer, "right 1") << qeld->standardError();
  }

  std::unique_ptr<AuthorizationPluginHost> load() {
    auto host = AuthorizationPluginHost::load(pluginFile, {});
    EXPECT_TRUE(host) << host.error();
    return host ? std::move(*host) : nullptr;
  }

  // One evaluation to its end, as the host runs it.
  std::optional<ZvAuthResult> evaluate(AuthorizationPluginHost& host, const std::string& right,
                                       const std::filesystem::path& client, pid_t pid) {
    auto session = host.createMechanism(
        "Evaluate",
        {{"authorize-right", right}, {"client-path", client}, {"client-pid", std::to_string(pid)}});
    if (!session) return std::nullopt;
    (*session)->invoke();
    return (*session)->waitForResult(30s);
  }

  // A copy of the shell in the folder (managed or not) that is started, made known to qeld, and
  // then told to exec zvauthorize for the right, typing the lines given; its exit status.
  std::optional<int> authorizeFrom(const std::string& folder, const std::string& typed) {
    const auto shell = root / folder / "requester";
    if (!std::filesystem::exists(shell)) {
      std::filesystem::create_directories(shell.parent_path());
      std::filesystem::copy_file("/bin/sh", shell);
    }
    testing_support::ChildProcess requester({shell.string(), "-c",
                                             std::string("read go; exec /usr/bin/setsid ") +
                                                 "--wait " + ZV_AUTHORIZE + " " + kManagedRight},
                                            environment());
    events << R"({"type": "AUTH_EXEC", "pid": )" << requester.pid() << R"(, "euid": 0, "path": ")"
           << shell.string() << R"(", "actorPath": ")" << shell.string() << "\"}\n"
           << std::flush;
    std::this_thread::sleep_for(500ms);
    requester.write("go\n" + typed);
    requester.closeStandardInput();
    const auto status = requester.wait(30s);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

  testing_support::TestRoot root;
  std::filesystem::path pluginFile, tool, other;
  std::unique_ptr<testing_support::ChildProcess> qeld, toolProcess, otherProcess;
  std::ofstream events;
};

TEST_F(QelAuthPluginProcessTest, ThePluginExportsOnlyItsEntryAndNamesItsTwoMechanismsExactly) {
  auto symbols = platform::runCommand({"/usr/bin/nm", "-D", "--defined-only", ZV_AUTH_PLUGIN});
  ASSERT_TRUE(symbols) << symbols.error();
  EXPECT_EQ(symbols->standardOutput.substr(symbols->standardOutput.find(' ') + 1),
            "T AuthorizationPluginCreate\n");

  auto host = load();
  ASSERT_TRUE(host);
  for (const char* id : {"evaluate", "Evaluate ", "", "QelAuthPlugin:Evaluate"}) {
    auto refused = host->createMechanism(id, {});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), kZvAuthInternal) << id;
  }
  for (const char* id : {"Evaluate", "EvaluateFinderCopy"})
    EXPECT_TRUE(host->createMechanism(id, {})) << id;
}

TEST_F(QelAuthPluginProcessTest, APluginOthersCouldChangeIsNotLoaded) {
  installPlugin(0775);
  auto host = AuthorizationPluginHost::load(pluginFile, {});
  ASSERT_FALSE(host);
  EXPECT_NE(host.error().find("writable by others"), std::string::npos) << host.error();
}

TEST_F(QelAuthPluginProcessTest, AManagedRightIsAllowedForItsProcessOnlyAndNeverForAnotherRight) {
  ASSERT_NO_FATAL_FAILURE(startQeldWithManagedTool());
  auto host = load();
  ASSERT_TRUE(host);
  ASSERT_EQ(evaluate(*host, kManagedRight, tool, toolProcess->pid()), kZvAuthResultAllow)
      << qeld->standardError();
  // The allow of one right is not replayed for another right of the same process.
  EXPECT_EQ(evaluate(*host, "com.example.unmanaged", tool, toolProcess->pid()), kZvAuthResultDeny);
  EXPECT_EQ(evaluate(*host, kManagedRight, other, otherProcess->pid()), kZvAuthResultDeny);
  // A client that claims the managed program's pid while naming another program is not it.
  EXPECT_EQ(evaluate(*host, kManagedRight, other, toolProcess->pid()), kZvAuthResultDeny);
  // Replayed from the store, and still right.
  EXPECT_EQ(evaluate(*host, kManagedRight, tool, toolProcess->pid()), kZvAuthResultAllow);
}

TEST_F(QelAuthPluginProcessTest, ADestroyedMechanismsLateAnswerTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(startQeldWithManagedTool());
  auto host = load();
  ASSERT_TRUE(host);
  for (int i = 0; i < 20; ++i) {
    auto session =
        host->createMechanism("Evaluate", {{"authorize-right", kManagedRight},
                                           {"client-path", other},
                                           {"client-pid", std::to_string(otherProcess->pid())}});
    ASSERT_TRUE(session);
    (*session)->invoke();
  }
  // A later mechanism still gets its own answer.
  EXPECT_EQ(evaluate(*host, kManagedRight, tool, toolProcess->pid()), kZvAuthResultAllow);
}

// The host may unload the plug-in as soon as it is destroyed: no thread of the plug-in may still
// run its code then, even with answers to mechanisms the engine already let go under way. While
// it is loaded, mechanisms the engine let go leave no connection open behind them, and once it
// is unloaded, nothing of it holds a descriptor.
TEST_F(QelAuthPluginProcessTest, NoThreadOfThePluginOutlivesItAndNoMechanismLeavesADescriptor) {
  ASSERT_NO_FATAL_FAILURE(startQeldWithManagedTool());
  const auto threads = entriesOf("/proc/self/task");
  const auto descriptorsBefore = entriesOf("/proc/self/fd");
  for (int round = 0; round < 5; ++round) {
    auto host = load();
    ASSERT_TRUE(host);
    EXPECT_EQ(evaluate(*host, kManagedRight, tool, toolProcess->pid()), kZvAuthResultAllow);
    const auto descriptors = entriesOf("/proc/self/fd");
    for (int i = 0; i < 5; ++i) {
      auto session =
          host->createMechanism("Evaluate", {{"authorize-right", kManagedRight},
                                             {"client-path", other},
                                             {"client-pid", std::to_string(otherProcess->pid())}});
      ASSERT_TRUE(session);
      (*session)->invoke();
    }
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
  }
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptorsBefore);
}

// The whole way: a program in the managed folder runs zvauthorize for the managed right, which
// zvauthhost decides with the plug-in, which asks qeld: granted. A program elsewhere is denied by
// the plug-in, and the right's own definition then asks for an administrator's credentials.
TEST_F(QelAuthPluginProcessTest, ZvauthorizeIsGrantedTheManagedRightInTheManagedProgramOnly) {
  ASSERT_NO_FATAL_FAILURE(startQeldWithManagedTool());
  testing_support::ChildProcess host({ZV_AUTHHOST}, environment());
  const auto socket = root / platform::SystemRoot::kSocketFolder / "com.velmora.authorization";
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(socket)) << host.standardError();
  EXPECT_EQ(authorizeFrom("opt/rights", ""), 0) << host.standardError() << qeld->standardError();
  EXPECT_EQ(authorizeFrom("opt/other", "bob\nwrong\nbob\nwrong\nbob\nwrong\n"), 1)
      << host.standardError();
}

// Without qeld the plug-in's question goes unanswered, so after the answer wait its window asks
// the requester; a requester that never answers is denied at zvauthhost's time limit, and its
// zvauthorize ends with that answer though it still waits for what is typed.
TEST_F(QelAuthPluginProcessTest, AnUnansweredWindowIsDeniedAtTheHostsTimeLimit) {
  setting("timing.json", R"({"authorizationPluginAnswerWait": 0.2,
                             "authorizationMechanismTimeLimit": 2})");
  platform::PlistAuthorizationDatabase(root / platform::PlistAuthorizationDatabase::kLogicalPath)
      .rightSet("com.example.window",
                {{"class", "evaluate-mechanisms"},
                 {"mechanisms", platform::PlistValue::Array{"QelAuthPlugin:Evaluate"}}});
  testing_support::ChildProcess host({ZV_AUTHHOST}, environment());
  const auto socket = root / platform::SystemRoot::kSocketFolder / "com.velmora.authorization";
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(socket)) << host.standardError();
  const auto started = std::chrono::steady_clock::now();
  // Standard input stays open and silent.
  testing_support::ChildProcess requester(
      {"/usr/bin/setsid", "--wait", ZV_AUTHORIZE, "com.example.window"}, environment());
  const auto status = requester.wait(30s);
  if (!status) {
    std::stringstream log;
    log << std::ifstream(root / "var/log/velmora/zvauthhost.log").rdbuf();
    FAIL() << "zvauthorize still waits: " << requester.standardError() << log.str();
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << requester.standardError();
  EXPECT_NE(requester.standardError().find("wants to make changes"), std::string::npos)
      << "the window asked: " << requester.standardError();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

// qeld answers a copy of an application it holds no candidate for, later, over the notifier
// channel the plug-in handed it: "not evaluated", which opens the window.
TEST_F(QelAuthPluginProcessTest, AFileManagerCopyIsAnsweredOverTheNotifierChannel) {
  ASSERT_NO_FATAL_FAILURE(startQeldWithManagedTool());
  auto host = load();
  ASSERT_TRUE(host);
  auto session = host->createMechanism(
      "EvaluateFinderCopy",
      {{"authorize-right", "com.apple.desktopservices"},
       {"prompt", "\u201CFinder\u201D wants to copy \u201CGhost.app\u201D."}});
  ASSERT_TRUE(session);
  (*session)->setAdministratorCheck(
      [](std::string_view name, std::string_view) { return name == "alice"; });
  std::atomic<int> asked = 0;
  (*session)->setCredentialAsker([&](const std::string&) {
    ++asked;
    return std::optional<AuthorizationPluginHost::Credentials>({"alice", "secret"});
  });
  (*session)->invoke();
  EXPECT_EQ((*session)->waitForResult(30s), kZvAuthResultAllow) << qeld->standardError();
  EXPECT_EQ(asked, 1);
}

TEST_F(QelAuthPluginProcessTest, AnUnidentifiedClientGetsTheCredentialWindow) {
  auto host = load();
  ASSERT_TRUE(host);
  const std::map<std::string, std::string> hints = {{"authorize-right", kManagedRight},
                                                    {"client-path", "/opt/nowhere/ghost"},
                                                    {"prompt", "ghost wants to make changes."}};

  // A host without a requester to ask cancels.
  auto cancelled = host->createMechanism("Evaluate", hints);
  ASSERT_TRUE(cancelled);
  (*cancelled)->invoke();
  EXPECT_EQ((*cancelled)->waitForResult(30s), kZvAuthResultUserCanceled);

  std::atomic<int> asked = 0;
  std::string prompt;
  auto session = host->createMechanism("Evaluate", hints);
  ASSERT_TRUE(session);
  (*session)->setAdministratorCheck([](std::string_view name, std::string_view word) {
    return name == "al\u00EFce" && word == "p\u00E4ss";
  });
  (*session)->setCredentialAsker([&](const std::string& shown) {
    prompt = shown;
    const int attempt = ++asked;
    return std::optional<AuthorizationPluginHost::Credentials>(
        {"al\u00EFce", attempt < 10 ? "wrong" : "p\u00E4ss"});
  });
  (*session)->invoke();
  EXPECT_EQ((*session)->waitForResult(30s), kZvAuthResultAllow);
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(prompt, "ghost wants to make changes.");
}

}  // namespace
