// A held launch from the real enforcement service, answered by Trelvan's core: qeld runs as a
// child in a test root on its scripted event source, with one policy that holds the programs of
// a folder for a justification; the manager and its window answer it over the real sockets.
#include <gtest/gtest.h>

#include "app/notifications/tests/ManagerFixture.h"
#include "app/notifications/tests/QeldChild.h"
#include "testing/support/SqliteTool.h"

namespace trelvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QeldFlow : public testing::ManagerFixture {
 protected:
  QeldFlow() {
    useFakeQeld = false;
    alsoTrusted = {ZV_QELD};
  }
  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    qeld = std::make_unique<testing::QeldChild>(root.path(), root / "/opt/apps");
    ASSERT_TRUE(qeld->scriptOpen());
    qeld->start();
    ASSERT_TRUE(pump([&] { return fs::exists(qeld->socket()); })) << qeld->standardError();
    control->send("listen", [endpoint = services->notifierEndpoint()](auto& proxy) {
      proxy.call(&qel::QELDaemonControlXPC::setCopyHelperNotificationListener, endpoint);
    });
    ASSERT_TRUE(services->waitForNotifierConnection(std::chrono::seconds(10)));
    // The manager sees the connection before qeld has taken it as its notifier; a held launch
    // in between finds no notifier and waits for its deadline.
    ASSERT_TRUE(qeld->logged("Set Notifier Connection", [this](const auto& condition) {
      return pump(condition);
    })) << qeld->output();
  }
  std::optional<std::string> answer(const fs::path& file, int pid) {
    return qeld->answer(file, pid, [this](const auto& condition) { return pump(condition); });
  }
  std::unique_ptr<testing::QeldChild> qeld;
};

TEST_F(QeldFlow, AHeldLaunchIsDeniedAtOnceAndTheJustifiedProgramThenRuns) {
  const auto tool = qeld->program("tool");
  ASSERT_TRUE(qeld->launch(tool, 1200));
  // The launch never waits on the window: Trelvan denies it at once.
  EXPECT_EQ(answer(tool, 1200), "denied") << qeld->output();
  ASSERT_TRUE(pump([&] { return !controllers.empty(); })) << qeld->output();
  auto window = controllers[0];
  EXPECT_EQ(window->storedEvent().filePath, tool.string());
  const auto html = panels[0]->html.back();
  EXPECT_NE(html.find("<link rel=\"stylesheet\" type=\"text/css\" href=\"webview.css\">\n</head>"),
            std::string::npos);
  EXPECT_NE(html.find("<body>tool needs a reason</body>"), std::string::npos) << html;

  window->controlTextDidChange("needed for the build");
  window->primaryButtonPressed();
  panels[0]->pressAlertButton();
  ASSERT_TRUE(pump([&] { return panels[0]->closed; }));
  control->waitUntilSent();
  ASSERT_TRUE(qeld->approved(tool, [this](const auto& condition) { return pump(condition); }));

  // The approved target runs without a window, and the reason is stored.
  ASSERT_TRUE(qeld->launch(tool, 1300));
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
  EXPECT_EQ(rows, tool.string() + "|" + testing::QeldChild::kPolicyId + "|needed for the build\n");
}

}  // namespace
}  // namespace trelvan
