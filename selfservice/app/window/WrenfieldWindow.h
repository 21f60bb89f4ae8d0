#pragma once

#include <QMainWindow>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "selfservice/app/window/ScenePhase.h"
#include "selfservice/app/window/SidebarRows.h"

class QSplitter;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QAction;

namespace wrenfield::shell {

// The online help the Help menu opens.
inline constexpr const char* kDocumentationAddress =
    "https://docs.velmora.example.com/agent/macos/";

// The application's one window, "Trelvan Wrenfield": a splitter with the sidebar (the navigation
// tree over the admin privileges panel) and the detail, a stack holding the selected screen.
// Home and Control Panel fix the width (with the sidebar's 215 when it is shown) and the height
// to the General screen's preferred height; client items leave the width free and keep that
// height as the least. The window only shows and forwards: screens come from `makeDetail`, and
// the scene phase goes to `phaseChanged` each time it changes.
class WrenfieldWindow : public QMainWindow {
 public:
  struct Hooks {
    // Makes the detail screen for a selection (nothing: an empty detail).
    std::function<QWidget*(const SidebarSelection&)> makeDetail;
    std::function<void(ScenePhase)> phaseChanged;
    // Opens an address in the user's browser.
    std::function<void(const QUrl&)> openUrl;
  };

  WrenfieldWindow(std::string appName, Hooks hooks, QWidget* adminPanel = nullptr);

  // Rebuilds the navigation for the client-item types that have an entry; the selection stays,
  // even when its row is gone.
  void setClientItemTypes(const std::vector<zv::ClientItemType>& typesWithEntries);

  const SidebarSelection& selection() const { return selection_; }
  // Selects as a click on the row would.
  void select(const SidebarSelection& selection);
  void setSidebarShown(bool shown);
  bool sidebarShown() const { return sidebarShown_; }
  // The General screen's last measured preferred height.
  std::optional<int> generalScreenHeight() const { return generalScreenHeight_; }

  QTreeWidget* sidebar() const { return tree_; }
  QTreeWidgetItem* sidebarRow(const std::string& key) const;
  QWidget* detail() const;
  QSplitter* splitter() const { return splitter_; }
  QAction* helpAction() const { return helpAction_; }
  QAction* sidebarAction() const { return sidebarAction_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void fillTree(const std::vector<SidebarRow>& rows);
  void showDetail();
  void measureGeneralScreen();
  void applySizeLimits();
  void reportPhase(ScenePhase phase);

  Hooks hooks_;
  QSplitter* splitter_;
  QWidget* sidebarColumn_;
  QTreeWidget* tree_;
  QStackedWidget* stack_;
  QAction* helpAction_;
  QAction* sidebarAction_;
  SidebarSelection selection_{RootSidebarItem::general, std::nullopt};
  std::vector<zv::ClientItemType> types_;
  std::map<std::string, SidebarSelection> selections_;  // by row key
  bool sidebarShown_ = true;
  bool rebuilding_ = false;
  std::optional<int> generalScreenHeight_;
  std::optional<ScenePhase> phase_;
  bool phaseConnected_ = false;
};

}  // namespace wrenfield::shell
