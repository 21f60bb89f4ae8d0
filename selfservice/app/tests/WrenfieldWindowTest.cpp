// The window offscreen: the sidebar's rows, the sizes each selection fixes, the menus and the
// scene phase.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenuBar>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/ui/linux/tests/OffscreenApplication.h"
#include "selfservice/app/window/WrenfieldWindow.h"

namespace wrenfield::shell {
namespace {

using platform::ui::testing::processEventsUntil;
using Kind = zv::AgentPolicyType::Kind;

// A stand-in for a screen: a fixed width, as Home and Control Panel have, and some height.
QWidget* fixedScreen(int width, int height) {
  auto* screen = new QWidget;
  auto* layout = new QVBoxLayout(screen);
  auto* label = new QLabel("screen");
  // Only a lower bound: the layout's margins may come on top, so the size test expects a Home
  // height of at least 420, not exactly 420.
  label->setMinimumHeight(height);
  layout->addWidget(label);
  // Set on the screen itself, so the margins fall inside this width and cannot add to it.
  screen->setFixedWidth(width);
  return screen;
}

// Both vectors are optional; a null one drops the calls. The hooks keep the bare pointers, so a
// vector passed in must outlive the window: declare it first.
WrenfieldWindow::Hooks hooksFor(std::vector<ScenePhase>* phases = nullptr,
                                std::vector<QUrl>* opened = nullptr) {
  WrenfieldWindow::Hooks hooks;
  hooks.makeDetail = [](const SidebarSelection& selection) -> QWidget* {
    // An empty rootSidebarItem equals neither value, so a client-item selection falls through to
    // the label below.
    if (selection.rootSidebarItem == RootSidebarItem::general)
      return fixedScreen(kGeneralScreenWidth, 420);
    if (selection.rootSidebarItem == RootSidebarItem::controlPanel)
      return fixedScreen(kControlPanelScreenWidth, 200);
    if (selection.clientItemType) return new QLabel("items");
    return nullptr;
  };
  hooks.phaseChanged = [phases](ScenePhase phase) {
    if (phases) phases->push_back(phase);
  };
  hooks.openUrl = [opened](const QUrl& url) {
    if (opened) opened->push_back(url);
  };
  return hooks;
}

TEST(WrenfieldWindow, SidebarRowsFollowTheTypesWithEntriesAndGroupsAreNotSelectable) {
  WrenfieldWindow window("Wrenfield", hooksFor());
  EXPECT_EQ(window.windowTitle(), "Trelvan Wrenfield");
  EXPECT_EQ(window.objectName(), "main-window");
  EXPECT_EQ(window.sidebar()->topLevelItemCount(), 2);  // Home and Control Panel only
  EXPECT_EQ(window.sidebarRow("home")->text(0), "Home");
  EXPECT_EQ(window.sidebarRow("controlPanel")->text(0), "Control Panel");

  // The order given is not the order shown: commands come first here, yet Policies is the first
  // child, and Application Control precedes Scheduled Job. The bare agentPolicy() adds no row of
  // its own under Policies, which has two children for the three policy types passed.
  window.setClientItemTypes({zv::ClientItemType::clientCommand(), zv::ClientItemType::agentPolicy(),
                             zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand),
                             zv::ClientItemType::agentPolicy(Kind::ApplicationControlPolicy)});
  auto* group = window.sidebarRow("clientItems");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->text(0), "Client Items");
  ASSERT_EQ(group->childCount(), 2);
  EXPECT_EQ(group->child(0)->text(0), "Policies");
  EXPECT_EQ(group->child(1)->text(0), "Commands");
  auto* policies = window.sidebarRow("policies");
  ASSERT_EQ(policies->childCount(), 2);
  EXPECT_EQ(policies->child(0)->text(0), "Application Control");
  EXPECT_EQ(policies->child(1)->text(0), "Scheduled Job");
  for (auto* groupRow : {group, policies})
    EXPECT_FALSE(groupRow->flags() & Qt::ItemIsSelectable) << groupRow->text(0).toStdString();
  // Nothing has been selected yet, so this is the window's starting selection, and it has survived
  // the new list of types.
  EXPECT_TRUE(window.sidebarRow("home")->isSelected());

  // A click on a type row selects it; the selection stays when its row goes.
  auto* scheduled = window.sidebarRow("Agent Policy (Scheduled Job)");
  ASSERT_NE(scheduled, nullptr);
  window.sidebar()->setCurrentItem(scheduled);
  EXPECT_EQ(window.selection().clientItemType,
            zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand));
  // The new list leaves out the scheduled type. Its row is then looked up by key again, as the
  // earlier pointer may no longer be used.
  window.setClientItemTypes({zv::ClientItemType::clientCommand()});
  EXPECT_EQ(window.sidebarRow("Agent Policy (Scheduled Job)"), nullptr);
  EXPECT_EQ(window.selection().clientItemType,
            zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand));
  // This is the label hooksFor makes for a client-item selection, so the detail stays along with
  // the selection.
  EXPECT_EQ(qobject_cast<QLabel*>(window.detail())->text(), "items");
}

TEST(WrenfieldWindow, HomeAndControlPanelFixTheWidthWithAndWithoutTheSidebar) {
  WrenfieldWindow window("Wrenfield", hooksFor());
  window.show();
  // The width is the one expected of the whole splitter: showing the sidebar adds 215 to either
  // screen (815 - 600 and 665 - 450).
  struct SizeCase {
    SidebarSelection selection;
    bool sidebar;
    int width;
  };
  // The order matters to the checks after the loop: Home comes before Control Panel so that its
  // height has been measured, and the last case leaves Control Panel selected with the sidebar
  // hidden.
  const std::vector<SizeCase> cases = {
      {{RootSidebarItem::general, std::nullopt}, true, 815},
      {{RootSidebarItem::controlPanel, std::nullopt}, true, 665},
      {{RootSidebarItem::general, std::nullopt}, false, 600},
      {{RootSidebarItem::controlPanel, std::nullopt}, false, 450},
  };
  for (const auto& sizeCase : cases) {
    window.select(sizeCase.selection);
    window.setSidebarShown(sizeCase.sidebar);
    // Equal limits fix the width and can be read at once; the actual width may follow only when
    // events are processed, so it is waited for.
    EXPECT_EQ(window.splitter()->minimumWidth(), sizeCase.width);
    EXPECT_EQ(window.splitter()->maximumWidth(), sizeCase.width);
    ASSERT_TRUE(processEventsUntil([&] { return window.splitter()->width() == sizeCase.width; }))
        << sizeCase.width << " is " << window.splitter()->width();
  }
  // Control Panel keeps the height last measured on Home; client items leave the width free
  // and keep it as the least height.
  const auto height = window.generalScreenHeight();
  ASSERT_TRUE(height);
  EXPECT_GE(*height, 420);
  EXPECT_EQ(window.splitter()->maximumHeight(), *height);
  window.select({std::nullopt, zv::ClientItemType::clientCommand()});
  EXPECT_EQ(window.splitter()->maximumWidth(), QWIDGETSIZE_MAX);
  EXPECT_EQ(window.splitter()->minimumHeight(), *height);
  EXPECT_EQ(window.splitter()->maximumHeight(), QWIDGETSIZE_MAX);
  // The loop left the sidebar hidden, so a single trigger has to bring it back.
  window.sidebarAction()->trigger();
  EXPECT_TRUE(window.sidebarShown());
}

TEST(WrenfieldWindow, HelpOpensTheDocumentationAndThePhaseFollowsTheWindow) {
  std::vector<ScenePhase> phases;
  std::vector<QUrl> opened;
  WrenfieldWindow window("Wrenfield", hooksFor(&phases, &opened));
  EXPECT_EQ(window.helpAction()->text(), "Wrenfield Help");
  window.helpAction()->trigger();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front(), QUrl(kDocumentationAddress));

  EXPECT_TRUE(phases.empty());  // nothing before the window is shown
  window.show();
  // The phase may arrive through the event loop, so each change is awaited before the next one is
  // made. Waiting for a first entry also makes the later back() calls valid.
  ASSERT_TRUE(processEventsUntil([&] { return !phases.empty(); }));
  EXPECT_EQ(phases.back(), ScenePhase::active);
  window.hide();
  ASSERT_TRUE(processEventsUntil([&] { return phases.back() == ScenePhase::background; }));
  window.show();
  ASSERT_TRUE(processEventsUntil([&] { return phases.back() == ScenePhase::active; }));
  // The whole list is compared, so a phase reported twice for one show or hide would fail here
  // even though the waits above passed.
  EXPECT_EQ(phases, (std::vector<ScenePhase>{ScenePhase::active, ScenePhase::background,
                                             ScenePhase::active}));
  // The mapping is checked directly, without minimizing or maximizing the window.
  EXPECT_EQ(scenePhaseFor(QWindow::Minimized), ScenePhase::background);
  EXPECT_EQ(scenePhaseFor(QWindow::Maximized), ScenePhase::active);
}

}  // namespace
}  // namespace wrenfield::shell
