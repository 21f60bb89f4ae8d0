#pragma once

#include <QString>
#include <chrono>
#include <functional>

class QMessageBox;
class QPushButton;
class QWidget;

namespace trelvan {

// Acts on Trelvan's windows in this process as the person at the computer would: finds the
// message window of a title, types into its field, presses its buttons and answers its alerts.
// Every lookup runs Qt's events while it waits (the windows are drawn on this thread), up to
// the wait given; what is not there by then is answered with nothing. For the run script's
// driver and the flow tests, which both run Trelvan's start-up offscreen.
class OffscreenUser {
 public:
  explicit OffscreenUser(std::chrono::milliseconds wait = std::chrono::seconds(60)) : wait_(wait) {}

  // Runs Qt's events until the condition holds; false after the wait.
  bool waitFor(const std::function<bool()>& condition) const;
  // The visible message window with the title (any title when it is empty), once there is one.
  QWidget* messageWindow(const QString& title) const;
  // The window's visible button with the text, once it is there and enabled.
  QPushButton* button(QWidget* window, const QString& text) const;
  // Replaces what the window's field holds with the text, key by key; false when the field
  // does not take text within the wait.
  bool type(QWidget* window, const QString& text) const;
  // The text the window's message shows.
  static QString message(QWidget* window);
  // The visible alert with the text (a sheet or a window of its own), once one is up.
  QMessageBox* alert(const QString& text) const;
  // Presses the alert's first button; false without an alert.
  static bool dismiss(QMessageBox* alert);

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace trelvan
