/*
 * Finds Trelvan's widgets by polling Qt's live widget lists, then acts on them with simulated keys
 * and clicks. The waiting lookups share one pattern: a lambda scans the widgets and stores a match
 * in a local, and waitFor repeats it until that local is set or time runs out, so a timeout yields
 * null. Callers check for null before passing a window on, since it is dereferenced unchecked.
 */
#include "app/delegate/qt/tools/OffscreenUser.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/windows/qt/QtMessagePanel.h"
#include "platform/ui/linux/HtmlView.h"

namespace trelvan {

bool OffscreenUser::waitFor(const std::function<bool()>& condition) const {
  // Qt takes int milliseconds: the default 60 s becomes 60000.
  return QTest::qWaitFor(condition, static_cast<int>(wait_.count()));
}

QWidget* OffscreenUser::messageWindow(const QString& title) const {
  QWidget* found = nullptr;
  waitFor([&] {
    // The scan runs on past a match, so the last of several is returned.
    for (auto* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == QtMessagePanel::kWindowName && widget->isVisible() &&
          (title.isEmpty() || widget->windowTitle() == title))
        found = widget;
    return found != nullptr;
  });
  return found;
}

QPushButton* OffscreenUser::button(QWidget* window, const QString& text) const {
  QPushButton* found = nullptr;
  waitFor([&] {
    for (auto* candidate : window->findChildren<QPushButton*>())
      if (candidate->isVisible() && candidate->isEnabled() && candidate->text() == text)
        found = candidate;
    return found != nullptr;
  });
  return found;
}

bool OffscreenUser::type(QWidget* window, const QString& text) const {
  // Looked up once, without waiting: a window lacking a line edit fails at once.
  auto* field = window->findChild<QLineEdit*>();
  if (!field || !waitFor([&] { return field->isVisible() && field->isEnabled(); })) return false;
  // With everything selected, the first key typed replaces the old text.
  field->selectAll();
  QTest::keyClicks(field, text);
  return true;
}

QString OffscreenUser::message(QWidget* window) {
  auto* view = window->findChild<platform::ui::HtmlView*>();
  return view ? view->toPlainText() : QString();
}

QMessageBox* OffscreenUser::alert(const QString& text) const {
  QMessageBox* found = nullptr;
  waitFor([&] {
    for (auto* widget : QApplication::allWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget);
          box && box->isVisible() && box->text() == text)
        found = box;
    return found != nullptr;
  });
  return found;
}

bool OffscreenUser::dismiss(QMessageBox* alert) {
  // front() below needs a non-empty list.
  if (!alert || alert->buttons().empty()) return false;
  alert->buttons().front()->click();
  return true;
}

}  // namespace trelvan
