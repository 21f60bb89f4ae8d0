/*
 * Joins a navigation tree and a stack holding one detail screen, keeping both in step with a
 * single current selection. A click on a row and a direct call meet in select(), which marks the
 * row, replaces the screen and then sets the size limits. The tree is rebuilt from row data when
 * the client-item types change, without touching the screen. A flag silences the tree's signal
 * while code changes the tree, and the last measured General height carries over to the other
 * screens.
 */
#include "selfservice/app/window/WrenfieldWindow.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/ui/linux/DesktopServices.h"

namespace wrenfield::shell {
namespace {

constexpr int kKeyRole = Qt::UserRole;
constexpr int kAdminPanelBottomMargin = 5;

QIcon iconFor(const std::string& key) {
  auto* style = QApplication::style();
  if (key == "home") return style->standardIcon(QStyle::SP_DirHomeIcon);
  if (key == "controlPanel") return style->standardIcon(QStyle::SP_ComputerIcon);
  if (key == "clientItems") return style->standardIcon(QStyle::SP_DirIcon);
  return {};
}

}  // namespace

WrenfieldWindow::WrenfieldWindow(std::string appName, Hooks hooks, QWidget* adminPanel)
    : hooks_(std::move(hooks)) {
  setWindowTitle("Trelvan Wrenfield");
  setObjectName("main-window");
  if (!hooks_.openUrl) hooks_.openUrl = platform::ui::openLink;

  splitter_ = new QSplitter(Qt::Horizontal, this);
  // No handle between the columns, so the widths add up exactly.
  splitter_->setHandleWidth(0);
  splitter_->setChildrenCollapsible(false);
  sidebarColumn_ = new QWidget(splitter_);
  auto* column = new QVBoxLayout(sidebarColumn_);
  column->setContentsMargins(0, 0, 0, kAdminPanelBottomMargin);
  tree_ = new QTreeWidget(sidebarColumn_);
  tree_->setObjectName("sidebar");
  tree_->header()->hide();
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setMinimumWidth(kSidebarWidth);
  column->addWidget(tree_, 1);
  if (adminPanel) column->addWidget(adminPanel);
  stack_ = new QStackedWidget(splitter_);
  // Both columns are already children of the splitter; adding them again in this order makes the
  // sidebar index 0 and the stack index 1, which the stretch factors below count on.
  splitter_->addWidget(sidebarColumn_);
  splitter_->addWidget(stack_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  setCentralWidget(splitter_);

  auto* view = menuBar()->addMenu("View");
  sidebarAction_ = view->addAction("Hide Sidebar");
  sidebarAction_->setObjectName("toggle-sidebar");
  sidebarAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
  connect(sidebarAction_, &QAction::triggered, this, [this] { setSidebarShown(!sidebarShown_); });
  auto* help = menuBar()->addMenu("Help");
  helpAction_ = help->addAction(QString::fromStdString(appName + " Help"));
  helpAction_->setObjectName("help");
  connect(helpAction_, &QAction::triggered, this,
          [this] { hooks_.openUrl(QUrl(kDocumentationAddress)); });

  // Clearing the tree or marking a row from code fires this signal too, so rebuilding_ holds it
  // back. An empty selection keeps the current screen.
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (rebuilding_) return;
    const auto items = tree_->selectedItems();
    if (items.isEmpty()) return;
    const auto found = selections_.find(items.front()->data(0, kKeyRole).toString().toStdString());
    if (found != selections_.end()) select(found->second);
  });

  fillTree(sidebarRows(types_));
  showDetail();
}

// Group rows get no entry in selections_, so the map holds only keys that can be selected. The
// rebuild opens each row again, whatever the user had folded, and marks the row of the current
// selection if it is still there.
void WrenfieldWindow::fillTree(const std::vector<SidebarRow>& rows) {
  rebuilding_ = true;
  tree_->clear();
  selections_.clear();
  const std::function<void(const SidebarRow&, QTreeWidgetItem*)> add =
      [&](const SidebarRow& row, QTreeWidgetItem* parent) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
        item->setText(0, QString::fromStdString(row.title));
        item->setIcon(0, iconFor(row.key));
        item->setData(0, kKeyRole, QString::fromStdString(row.key));
        if (row.selection) selections_.emplace(row.key, *row.selection);
        // Group rows hold their children and are never selected.
        item->setFlags(row.selection ? Qt::ItemIsEnabled | Qt::ItemIsSelectable
                                     : Qt::ItemIsEnabled);
        for (const auto& child : row.children) add(child, item);
        item->setExpanded(true);
        if (row.selection && *row.selection == selection_) item->setSelected(true);
      };
  for (const auto& row : rows) add(row, nullptr);
  rebuilding_ = false;
}

void WrenfieldWindow::setClientItemTypes(const std::vector<zv::ClientItemType>& typesWithEntries) {
  // The order of the types counts in this comparison. An unchanged list leaves the tree alone,
  // folded groups included.
  if (typesWithEntries == types_) return;
  types_ = typesWithEntries;
  fillTree(sidebarRows(types_));
}

QTreeWidgetItem* WrenfieldWindow::sidebarRow(const std::string& key) const {
  for (QTreeWidgetItemIterator it(tree_); *it; ++it)
    if ((*it)->data(0, kKeyRole).toString().toStdString() == key) return *it;
  return nullptr;
}

void WrenfieldWindow::select(const SidebarSelection& selection) {
  if (selection == selection_) return;
  selection_ = selection;
  // selection_ is already new and the signal is muted, so marking the row does not lead back into
  // select(). When there is no such row, nothing is marked but the detail still changes.
  rebuilding_ = true;
  tree_->clearSelection();
  if (auto* row = sidebarRow(sidebarKey(selection))) row->setSelected(true);
  rebuilding_ = false;
  showDetail();
}

QWidget* WrenfieldWindow::detail() const { return stack_->currentWidget(); }

void WrenfieldWindow::showDetail() {
  while (stack_->count() > 0) {
    auto* old = stack_->widget(0);
    stack_->removeWidget(old);
    // Destruction waits for the event loop, so a screen whose own event led here is not deleted
    // while still handling it.
    old->deleteLater();
  }
  QWidget* screen = hooks_.makeDetail ? hooks_.makeDetail(selection_) : nullptr;
  if (!screen) screen = new QWidget;
  stack_->addWidget(screen);
  stack_->setCurrentWidget(screen);
  if (selection_.rootSidebarItem == RootSidebarItem::general) {
    screen->installEventFilter(this);
    measureGeneralScreen();
  }
  applySizeLimits();
}

// Comparing with detail() ignores late events from a replaced screen that still waits for
// deletion.
bool WrenfieldWindow::eventFilter(QObject* watched, QEvent* event) {
  // The General screen's content changed (the agent's data arrived): measure it again.
  if (watched == detail() && event->type() == QEvent::LayoutRequest &&
      selection_.rootSidebarItem == RootSidebarItem::general) {
    measureGeneralScreen();
    applySizeLimits();
  }
  return QMainWindow::eventFilter(watched, event);
}

void WrenfieldWindow::measureGeneralScreen() {
  auto* screen = detail();
  // A screen without a layout has no preferred height.
  if (screen && screen->sizeHint().height() > 0) generalScreenHeight_ = screen->sizeHint().height();
}

// With a measured height of 480, Home and Control Panel get 480 as both minimum and maximum, while
// a client item gets 480 as minimum and no practical maximum. Before the first measurement the
// minimum is 0 and the height is free.
void WrenfieldWindow::applySizeLimits() {
  if (const auto width = navigationMaxWidth(selection_, sidebarShown_)) {
    splitter_->setFixedWidth(*width);
  } else {
    // setFixedWidth() sets both bounds, so both have to be released.
    splitter_->setMinimumWidth(0);
    splitter_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  const bool fixedHeight = selection_.rootSidebarItem == RootSidebarItem::general ||
                           selection_.rootSidebarItem == RootSidebarItem::controlPanel;
  splitter_->setMinimumHeight(generalScreenHeight_.value_or(0));
  splitter_->setMaximumHeight(fixedHeight && generalScreenHeight_ ? *generalScreenHeight_
                                                                  : QWIDGETSIZE_MAX);
  adjustSize();
}

void WrenfieldWindow::setSidebarShown(bool shown) {
  sidebarShown_ = shown;
  sidebarColumn_->setVisible(shown);
  sidebarAction_->setText(shown ? "Hide Sidebar" : "Show Sidebar");
  applySizeLimits();
}

void WrenfieldWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The native window handle may not exist before the window is shown, and showEvent() can come
  // many times, so the flag keeps the connection single.
  if (!phaseConnected_ && windowHandle()) {
    phaseConnected_ = true;
    connect(windowHandle(), &QWindow::visibilityChanged, this,
            [this](QWindow::Visibility visibility) { reportPhase(scenePhaseFor(visibility)); });
  }
  reportPhase(ScenePhase::active);
}

// phase_ starts empty, so the first phase is reported whatever it is; repeats from showEvent() and
// the visibility signal are dropped.
void WrenfieldWindow::reportPhase(ScenePhase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  if (hooks_.phaseChanged) hooks_.phaseChanged(phase);
}

}  // namespace wrenfield::shell
