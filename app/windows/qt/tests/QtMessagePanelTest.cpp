// Message windows drawn offscreen by the real controller: each kind's buttons as the controller
// set them, a short message without a scroll bar, links to the opener, the alert as a sheet.
// Every window is saved under the build folder's "screenshots/trelvan".
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/windows/QELMessageWindowController.h"
#include "app/windows/qt/QtMessagePanel.h"
#include "platform/ui/linux/HtmlView.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"
#include "testing/support/CertificateChain.h"

namespace trelvan {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

class QtMessageWindow : public ::testing::Test {
 protected:
  void open(qel::QELStoredEvent event) {
    qel::QELEventRequest::Options options;
    options.timers = [](auto, auto) { return nullptr; };
    auto request = qel::QELEventRequest::initWithStoredEvent(std::move(event), options);
    auto slot = std::make_shared<std::weak_ptr<QELMessageWindowController>>();
    auto owned = std::make_unique<QtMessagePanel>(
        io.get_executor(), slot, [this](const QUrl& url) { opened.push_back(url); });
    panel = owned.get();
    controller = QELMessageWindowController::initWithEvent(
        request, std::move(owned), {io.get_executor(), io.get_executor(), nullptr, nullptr});
    *slot = controller;
    controller->showWindow();
    ASSERT_TRUE(run([&] { return panel->window() && panel->window()->isVisible(); }));
  }
  // Runs the controller's executor and Qt's events until the condition holds.
  bool run(const std::function<bool()>& condition) {
    return processEventsUntil([&] {
      io.restart();
      io.poll();
      return condition();
    });
  }
  template <typename T>
  T* find(const QString& text) {
    for (auto* child : panel->window()->findChildren<T*>())
      if (child->text() == text) return child;
    return nullptr;
  }
  static qel::QELStoredEvent event(std::string message = "<p>Blocked</p>") {
    qel::QELStoredEvent stored;
    stored.filePath = "/usr/local/bin/tool";
    stored.vnode_id = 0x0000000100000042;
    stored.pid = 4242;
    stored.showMessage = true;
    stored.message = std::move(message);
    return stored;
  }
  void TearDown() override {
    controller.reset();
    QCoreApplication::processEvents();
  }

  asio::io_context io;
  QtMessagePanel* panel = nullptr;
  std::shared_ptr<QELMessageWindowController> controller;
  std::vector<QUrl> opened;
};

TEST_F(QtMessageWindow, EachKindShowsTheButtonsTheControllerChose) {
  const struct {
    const char* name;
    std::function<void(qel::QELStoredEvent&)> shape;
  } kinds[] = {
      {"justification", [](auto& e) { e.justificationRequired = true; }},
      {"approval", [](auto& e) { e.approvalTypeId = "type"; }},
      {"held", [](auto& e) { e.kernelResponseDependsOnMessage = true; }},
      {"plain", [](auto&) {}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto stored = event();
    kind.shape(stored);
    open(stored);
    const auto& state = controller->state();
    auto* primary = find<QPushButton>(QString::fromStdString(state.continueButtonTitle));
    ASSERT_TRUE(primary);
    EXPECT_TRUE(run([&] { return primary->isEnabled() == state.isContinueEnabled; }));
    EXPECT_EQ(panel->window()->windowTitle().toStdString(), state.title);
    EXPECT_EQ(find<QPushButton>("Cancel")->isVisible(), !state.hideCancelButton);
    EXPECT_EQ(panel->window()->findChild<QLineEdit*>()->isVisible(), !state.justificationHidden);
    auto* html = panel->window()->findChild<platform::ui::HtmlView*>();
    EXPECT_TRUE(run([&] { return !html->verticalScrollBar()->isVisible(); }));
    saveScreenshot(*panel->window(), std::string("trelvan/message-") + kind.name);
    controller->close();
    controller.reset();
  }
}

TEST_F(QtMessageWindow, ALinkGoesToTheOpenerAndTheWindowStays) {
  open(event(R"(<p>Read <a href="https://help.example.test/why">why</a></p>)"));
  auto* html = panel->window()->findChild<platform::ui::HtmlView*>();
  const auto anchor = html->document()->find("why");
  ASSERT_FALSE(anchor.isNull());
  QTest::mouseClick(html->viewport(), Qt::LeftButton, {},
                    html->cursorRect(anchor).center() - QPoint(4, 0));
  ASSERT_TRUE(run([&] { return !opened.empty(); }));
  EXPECT_EQ(opened.front(), QUrl("https://help.example.test/why"));
  EXPECT_TRUE(panel->window()->isVisible());
}

TEST_F(QtMessageWindow, AJustificationIsTypedAndConfirmedOnASheet) {
  auto stored = event();
  stored.justificationRequired = true;
  open(stored);
  auto* field = panel->window()->findChild<QLineEdit*>();
  QTest::keyClicks(field, "needed for the build");
  ASSERT_TRUE(run([&] { return controller->state().isContinueEnabled; }));
  auto* primary =
      find<QPushButton>(QString::fromStdString(controller->state().continueButtonTitle));
  ASSERT_TRUE(run([&] { return primary->isEnabled(); }));
  saveScreenshot(*panel->window(), "trelvan/message-justification-typed");
  QTest::mouseClick(primary, Qt::LeftButton);
  ASSERT_TRUE(run([&] { return panel->sheet() && panel->sheet()->isVisible(); }));
  EXPECT_EQ(panel->sheet()->windowModality(), Qt::WindowModal);
  saveScreenshot(*panel->sheet(), "trelvan/message-justification-alert");
}

// A window that faded out (a sign-in panel loses the focus to the browser) is hidden, and comes
// back whole when its event is posted again.
TEST_F(QtMessageWindow, AFadedOutWindowComesBackWhenBroughtToTheFront) {
  open(event());
  bool faded = false;
  panel->fadeOut([&] { faded = true; });
  ASSERT_TRUE(run([&] { return faded && !panel->window()->isVisible(); }));
  panel->bringToFront();
  EXPECT_TRUE(
      run([&] { return panel->window()->isVisible() && panel->window()->windowOpacity() == 1.0; }));

  // Brought back, or faded in, while a fade-out is still under way: that fade-out still ends
  // (its end is reported once) but leaves the panel shown and opaque.
  for (const bool fadeIn : {false, true}) {
    SCOPED_TRACE(fadeIn ? "faded in" : "brought to the front");
    int ends = 0;
    panel->fadeOut([&] { ++ends; });
    if (fadeIn)
      panel->fadeIn();
    else
      panel->bringToFront();
    ASSERT_TRUE(run([&] { return ends == 1; }));
    EXPECT_TRUE(run([&] { return panel->window()->windowOpacity() == 1.0; }));
    // Past both fades' time, however long the condition waits.
    processEventsUntil(
        [&] {
          io.restart();
          io.poll();
          return false;
        },
        400);
    EXPECT_TRUE(panel->window()->isVisible());
    EXPECT_EQ(panel->window()->windowOpacity(), 1.0);
    EXPECT_EQ(ends, 1);
  }
}

// The panel goes, and its main executor right after it, before Qt has deleted the window (as
// when the application stops, or a controller ends while its window fades): the window's last
// events reach nothing that is gone. A fade-out whose end is due when the panel goes ends in
// the very pass of Qt's events that closes the window, after the panel's state went with it:
// reaching that freed state corrupted the fade's guard, which Qt reported when it deleted the
// window ("QObject: shared QObject was deleted directly"), and the heap, which aborted a later
// allocation (a sanitizer build names the freed state at once).
TEST(QtMessagePanelEnd, AWindowClosedAfterItsPanelAndMainExecutorWentPostsNothing) {
  // Qt's complaints about objects' lifetimes are counted; every message still goes on as before,
  // and the handler is put back however the test ends.
  static std::vector<std::string> complaints;
  static QtMessageHandler previous = nullptr;
  complaints.clear();
  previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.startsWith("QObject:")) complaints.push_back(message.toStdString());
        if (previous) previous(type, context, message);
      });
  const std::unique_ptr<void, void (*)(void*)> restore(
      &previous, [](void*) { qInstallMessageHandler(previous); });
  for (const bool fading : {false, true}) {
    SCOPED_TRACE(fading ? "while its fade-out is due to end" : "while it is active");
    auto io = std::make_unique<asio::io_context>();
    auto panel = std::make_unique<QtMessagePanel>(
        io->get_executor(), std::make_shared<std::weak_ptr<QELMessageWindowController>>());
    panel->fadeIn();
    ASSERT_TRUE(processEventsUntil([&] {
      return panel->window() && panel->window()->isActiveWindow() &&
             panel->window()->windowOpacity() == 1.0;
    }));
    const QPointer<QWidget> window = panel->window();
    bool faded = false;
    if (fading) {
      panel->fadeOut([&] { faded = true; });
      ASSERT_TRUE(processEventsUntil([&] { return window->windowOpacity() < 1.0; }));
      // The Qt thread is busy past the fade's end.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    panel.reset();
    io.reset();
    EXPECT_TRUE(processEventsUntil([&] { return window.isNull(); }));
    EXPECT_FALSE(faded);
  }
  EXPECT_TRUE(complaints.empty()) << complaints.front();
}

// The signing chain of the program, leaf first, in a sheet of the window.
TEST_F(QtMessageWindow, PublisherInfoListsTheSigningChainOnASheet) {
  open(event());
  const auto& chain = testing_support::CertificateChain::shared();
  std::vector<zv::Certificate> certificates;
  for (const auto* member : {&chain.leaf, &chain.intermediate, &chain.root}) {
    auto certificate =
        zv::Certificate::make(testing_support::CertificateChain::readDer(member->der));
    ASSERT_TRUE(certificate);
    certificates.push_back(std::move(*certificate));
  }
  bool ended = false;
  panel->showCertificates(certificates, [&] { ended = true; });
  ASSERT_TRUE(run([&] { return panel->sheet() && panel->sheet()->isVisible(); }));
  EXPECT_EQ(panel->sheet()->windowTitle(), "Publisher Info");
  EXPECT_EQ(panel->sheet()->windowModality(), Qt::WindowModal);
  auto* list = panel->sheet()->findChild<QListWidget*>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count(), 3);
  const std::string names[] = {chain.leaf.commonName, chain.intermediate.commonName,
                               chain.root.commonName};
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(list->item(row)->text().toStdString().rfind(names[row] + "\nIssued by: ", 0), 0u)
        << list->item(row)->text().toStdString();
  saveScreenshot(*panel->sheet(), "trelvan/publisher-info");
  auto* ok = panel->sheet()->findChild<QPushButton*>();
  ASSERT_TRUE(ok);
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(run([&] { return ended; }));
}

}  // namespace
}  // namespace trelvan
