/*
 * Shows the status item as a tray icon with a menu and passes clicks on to the callbacks given at
 * construction. show() and remove() hand their work to the Qt thread, where the first show()
 * builds the widgets and later ones only refresh them. The widgets sit in one shared block, so an
 * update that runs after the item is gone finds nothing and returns.
 */
#include "app/delegate/qt/QtStatusItem.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

#include "platform/log/Logger.h"
#include "platform/ui/linux/QtMainThread.h"

namespace trelvan {
namespace {

// The status item's image: a shield drawn in the panel's text colour.
QIcon statusImage() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(40, 40, 40));
  QPainterPath shield;
  // The outline is symmetrical about x = 16 and spans 3 to 29 across and 2 to 30 down, inside the
  // 32 by 32 pixmap.
  shield.moveTo(16, 2);
  shield.lineTo(29, 7);
  shield.cubicTo(29, 20, 23, 27, 16, 30);
  shield.cubicTo(9, 27, 3, 20, 3, 7);
  shield.closeSubpath();
  painter.drawPath(shield);
  return QIcon(pixmap);
}

}  // namespace

struct QtStatusItem::Parts {
  Actions actions;
  std::unique_ptr<QMenu> menu;
  // Declared after the menu so that it is destroyed first: the tray icon refers to the menu
  // without owning it.
  std::unique_ptr<QSystemTrayIcon> icon;
  QAction* jitItem = nullptr;
  bool toldNoHost = false;

  void build() {
    // The menu doubles as the mark that everything is built, so repeated calls add no second set
    // of items.
    if (menu) return;
    menu = std::make_unique<QMenu>("Dravik");
    QObject::connect(menu->addAction("Wrenfield"), &QAction::triggered,
                     [this] { actions.openUtilityWindow(); });
    jitItem = menu->addAction(QString());
    QObject::connect(jitItem, &QAction::triggered, [this] { actions.toggleJITMode(); });
    menu->addSeparator();
    QObject::connect(menu->addAction("About Trelvan"), &QAction::triggered,
                     [this] { actions.openAboutBox(); });
    icon = std::make_unique<QSystemTrayIcon>(statusImage());
    icon->setContextMenu(menu.get());
    QObject::connect(icon.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) actions.reopen();
                     });
  }
};

QtStatusItem::QtStatusItem(Actions actions) : parts_(std::make_shared<Parts>()) {
  parts_->actions = std::move(actions);
}

// Queued work holds the parts weakly: widgets must not go while the application drops its
// queue at exit.
QtStatusItem::~QtStatusItem() {
  // Off the Qt thread, the last step moves the parts into queued work so that the widgets are
  // destroyed there.
  auto* application = QCoreApplication::instance();
  if (!application || application->thread() == QThread::currentThread()) return;
  platform::ui::runOnQtThread([parts = std::move(parts_)] {});
}

void QtStatusItem::show(const StatusMenu& state) {
  platform::ui::runOnQtThread([weak = std::weak_ptr(parts_), state] {
    auto parts = weak.lock();
    if (!parts) return;
    // Must come first: jitItem and icon are null until the parts are built.
    parts->build();
    parts->jitItem->setText(QString::fromStdString(state.jitTitle));
    parts->jitItem->setEnabled(state.jitEnabled);
    parts->icon->setToolTip(QString::fromStdString(state.tooltip.value_or("")));
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !parts->toldNoHost) {
      parts->toldNoHost = true;
      platform::Logger("com.velmora.qel", "appdelegate")
          .info("No tray host runs on this desktop: the status item waits for one");
    }
    parts->icon->show();
  });
}

void QtStatusItem::remove() {
  platform::ui::runOnQtThread([weak = std::weak_ptr(parts_)] {
    // Only hides the icon, so a later show() reuses the same widgets. The icon is null when
    // nothing was ever shown.
    if (auto parts = weak.lock(); parts && parts->icon) parts->icon->hide();
  });
}

QMenu* QtStatusItem::menu() const { return parts_->menu.get(); }

bool QtStatusItem::visible() const { return parts_->icon && parts_->icon->isVisible(); }

}  // namespace trelvan
