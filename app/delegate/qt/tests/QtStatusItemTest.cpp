// The tray icon's menu in each just-in-time mode, drawn offscreen and saved for people to see.
#include <QMenu>

#include "app/delegate/qt/QtStatusItem.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"

namespace trelvan {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

TEST(QtStatusItem, TheMenuShowsEachModeAndItsItemsReachTheActions) {
  std::vector<std::string> chosen;
  // The actions note their names in chosen directly, with no executor between, so the order of
  // calls can be compared.
  QtStatusItem item({[&] { chosen.push_back("utility"); }, [&] { chosen.push_back("toggle"); },
                     [&] { chosen.push_back("about"); }, [&] { chosen.push_back("reopen"); }});
  // The mode only names the screenshot; the menu beside it is what is shown and checked.
  const struct {
    const char* mode;
    StatusMenu menu;
  } modes[] = {
      {"0", {"Request JIT Admin Privileges...", true, std::nullopt}},
      {"1", {"JIT Admin Privileges Request pending RITM0042", false, std::nullopt}},
      {"2",
       {"Remove JIT Admin Privileges (expire in 00:09:59)", true,
        "JIT Admin Privileges expire in 00:09:59"}},
  };
  for (const auto& mode : modes) {
    item.show(mode.menu);
    // The menu may still be null or hold the previous mode's title, so this waits until the new
    // title is in place before reading the rest.
    ASSERT_TRUE(processEventsUntil([&] {
      return item.menu() &&
             item.menu()->actions().at(1)->text().toStdString() == mode.menu.jitTitle;
    }));
    const auto actions = item.menu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Wrenfield");
    EXPECT_EQ(actions[1]->isEnabled(), mode.menu.jitEnabled);
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "About Trelvan");
    item.menu()->popup({0, 0});
    saveScreenshot(*item.menu(), std::string("trelvan/tray-menu-mode-") + mode.mode);
    item.menu()->hide();
  }
  // Index 2 is the separator. The last mode shown has its item enabled, which "toggle" needs: Qt
  // ignores trigger() on a disabled action. "reopen" belongs to a click on the icon, so it is not
  // expected.
  for (int index : {0, 1, 3}) item.menu()->actions()[index]->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"utility", "toggle", "about"}));
  item.remove();
  ASSERT_TRUE(processEventsUntil([&] { return !item.visible(); }));
}

}  // namespace
}  // namespace trelvan
