// A held launch from the real enforcement service, answered by Trelvan's core: qeld runs as a
// child in a test root on its scripted event source, with one policy that holds the programs of
// a folder for a justification; the manager and its window answer it over the real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/notifications/tests/ManagerFixture.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/SqliteTool.h"

namespace trelvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPolicyId = "0E0A0201-7C1D-4E2B-9A55-000000000301";
constexpr const char* kDatabase = "/Library/Application Support/Velmora/Agent/ClientItems/test.db";

std::string item(std::string_view type, std::string_view id, const std::string& body) {
  return fmt::format(
      "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
      "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
      "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>{1}</sdcac:ItemId>"
      "<sdcac:Name>{0}</sdcac:Name>{2}</{0}>",
      type, id, body);
}

class QeldFlow : public testing::ManagerFixture {
 protected:
  QeldFlow() {
    useFakeQeld = false;
    alsoTrusted = {ZV_QELD};
  }
  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    apps = root / "/opt/apps";
    fs::create_directories(apps);
    policy();
    startQeld();
  }
  void TearDown() override {
    if (script >= 0) ::close(script);
    ManagerFixture::TearDown();
  }

  // Programs in the folder need a justification before they run.
  void policy() {
    const auto database = root / kDatabase;
    fs::create_directories(database.parent_path());
    testing_support::ClientItemFixtureDatabase fixture(database);
    fixture.add({
        {"0E0A0202-7C1D-4E2B-9A55-000000000302", "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
         item("FileSpecificationFilterContract", "0E0A0202-7C1D-4E2B-9A55-000000000302",
              "<FilePath>" + apps.string() +
                  "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>")},
        {"0E0A0203-7C1D-4E2B-9A55-000000000303", "cbe8724c-3eda-418b-9c5b-82070e374651", "",
         item("DisplayAdvancedMessageContract", "0E0A0203-7C1D-4E2B-9A55-000000000303",
              "<Message>{{file-name}} needs a reason</Message><Title>Reason</Title>"
              "<MessageType>2</MessageType>")},
        {kPolicyId, "d1ac38e2-3758-4aa0-a886-f306a8e0a993", "3b307399-b6ee-4605-9c2c-00e107293ac7",
         item("ApplicationControlPolicyContract", kPolicyId,
              "<Priority>0</Priority><PositiveFileFilterIds><a:guid>"
              "0E0A0202-7C1D-4E2B-9A55-000000000302</a:guid></PositiveFileFilterIds>"
              "<ApplicationActionIds><a:guid>0E0A0203-7C1D-4E2B-9A55-000000000303</a:guid>"
              "</ApplicationActionIds><AppliesToAllProcesses>true</AppliesToAllProcesses>")},
    });
    testing_support::writeFile(
        root / std::string(qel::QELDefaultAgentConfigurationPath),
        fmt::format(R"({{"agentId": "A0000000-0000-4000-8000-000000000001", )"
                    R"("clientItemsDatabasePath": "{}", "enabledPolicies": ["{}"]}})",
                    kDatabase, kPolicyId));
  }
  void startQeld() {
    const auto fifo = root / "/var/tmp/launches";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    script = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(script, 0);
    testing_support::writeFile(root / "/etc/velmora/event-source.json",
                               R"({"source": "scripted", "script": ")" + fifo.string() + R"("})");
    testing_support::writeFile(
        root / "/etc/velmora/timing.json",
        R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600})");
    process = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_QELD},
        std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
    const auto socket =
        root / platform::SystemRoot::kSocketFolder / qel::QELXPCControlInterface::serviceId();
    ASSERT_TRUE(pump([&] { return fs::exists(socket); })) << process->standardError();
    control->send("listen", [endpoint = services->notifierEndpoint()](auto& proxy) {
      proxy.call(&qel::QELDaemonControlXPC::setCopyHelperNotificationListener, endpoint);
    });
    ASSERT_TRUE(services->waitForNotifierConnection(std::chrono::seconds(10)));
  }
  fs::path program(const std::string& name) {
    const auto file = apps / name;
    testing_support::writeFile(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }
  void launch(const fs::path& file, int pid) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    const auto line =
        fmt::format(
            R"({{"type": "AUTH_EXEC", "pid": {}, "ppid": 1, "path": "{}", "arguments": ["{}"], )"
            R"("euid": 0, "egid": 0, "device": {}, "inode": {}}})",
            pid, file.string(), file.filename().string(), info.st_dev, info.st_ino) +
        "\n";
    ASSERT_EQ(::write(script, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // qeld's answer to the pid, once it has given one.
  std::optional<std::string> answer(const fs::path& file, int pid) {
    const std::regex pattern("Scripted launch of " + file.string() + " \\(pid " +
                             std::to_string(pid) + "\\): (allowed|denied)");
    std::optional<std::string> found;
    pump([&] {
      std::ifstream log(root / platform::SystemRoot::kLogFolder / "qeld.log");
      std::smatch match;
      for (std::string line; std::getline(log, line);)
        if (std::regex_search(line, match, pattern)) found = match[1];
      return found.has_value();
    });
    return found;
  }
  fs::path apps;
  int script = -1;
  std::unique_ptr<testing_support::ChildProcess> process;
};

TEST_F(QeldFlow, AHeldLaunchIsDeniedAtOnceAndTheJustifiedProgramThenRuns) {
  const auto tool = program("tool");
  launch(tool, 1200);
  // The launch never waits on the window: Trelvan denies it at once.
  EXPECT_EQ(answer(tool, 1200), "denied");
  ASSERT_TRUE(pump([&] { return !controllers.empty(); }));
  auto window = controllers[0];
  EXPECT_EQ(window->storedEvent().filePath, tool.string());
  const auto html = panels[0]->html.back();
  EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"webview.css\">\n</head>"),
            std::string::npos);
  EXPECT_NE(html.find("<body>tool needs a reason</body>"), std::string::npos) << html;

  window->controlTextDidChange("needed for the build");
  window->primaryButtonPressed();
  panels[0]->pressAlertButton();
  ASSERT_TRUE(pump([&] { return panels[0]->closed; }));
  control->waitUntilSent();

  // The approved target runs without a window, and the reason is stored.
  launch(tool, 1300);
  EXPECT_EQ(answer(tool, 1300), "allowed");
  EXPECT_EQ(controllers.size(), 1u);
  std::string rows;
  ASSERT_TRUE(pump([&] {
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
      if (entry.path().filename() == "QEEvents11.db")
        rows = testing_support::sqliteTool(
            entry.path(), "SELECT FilePath, PolicyId, Justification FROM QeJustification;");
    return !rows.empty();
  }));
  EXPECT_EQ(rows, tool.string() + "|" + kPolicyId + "|needed for the build\n");
}

}  // namespace
}  // namespace trelvan
