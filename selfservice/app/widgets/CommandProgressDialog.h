#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "selfservice/core/text/StyledText.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace wrenfield::shell {

// The sheet a command runs under: its title over a busy bar with "Cancel" while the command
// runs; once its output is there the title turns gray, the bar is full at half opacity, Cancel
// is disabled, and the output shows in a selectable, scrollable area with "Close" (Return).
// Both buttons (and Escape) call `cancelled`, and the caller dismisses the sheet; what a late
// result does is the caller's business.
class CommandProgressDialog : public QDialog {
 public:
  static constexpr int kDetailsMinWidth = 600;
  static constexpr int kDetailsMinHeight = 200;

  CommandProgressDialog(QWidget* window, const std::string& title, std::function<void()> cancelled);

  // Shows the finished state with the output (an empty output shows as given: the caller
  // turns it into its success line).
  void setOutput(const StyledText& output);
  bool finished() const { return finished_; }
  // Closes the sheet without calling `cancelled`.
  void dismiss();

  QTextBrowser* output() const { return output_; }
  QProgressBar* bar() const { return bar_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* closeButton() const { return close_; }
  QLabel* titleLabel() const { return title_; }

 protected:
  void reject() override;

 private:
  std::function<void()> cancelled_;
  QLabel* title_;
  QProgressBar* bar_;
  QPushButton* cancel_;
  QTextBrowser* output_;
  QPushButton* close_;
  bool finished_ = false;
};

}  // namespace wrenfield::shell
