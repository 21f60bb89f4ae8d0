#pragma once

#include <QWidget>
#include <vector>

#include "base/config/util/ObservableProperty.h"
#include "selfservice/app/screens/ShellContext.h"
#include "selfservice/core/screens/adminprivileges/AdminPrivileges.h"

class QLabel;
class QPushButton;

namespace wrenfield::shell {

class ElidedLabel;

// The panel at the foot of the sidebar: the user line (red "Admin - " while just-in-time admin
// rights are granted) and, while they last, the time left in blue, counting down with each
// status the user application pushes.
class AdminPrivilegesPanel : public QWidget {
 public:
  explicit AdminPrivilegesPanel(const ShellContext& context, QWidget* parent = nullptr);

  ElidedLabel* userLine() const { return user_; }
  QLabel* expiry() const { return expiry_; }
  QLabel* icon() const { return icon_; }

 private:
  void refresh();

  const ShellContext& context_;
  QLabel* icon_;
  ElidedLabel* user_;
  QLabel* expiry_;
  std::vector<zv::PropertyObservation> observations_;
};

// The general screen's request/remove button, or the blue pending text. A click asks the user
// application to switch the mode and disables the button until the next status push.
class RequestAdminPrivilegesControl : public QWidget {
 public:
  explicit RequestAdminPrivilegesControl(const ShellContext& context, QWidget* parent = nullptr);

  QPushButton* button() const { return button_; }
  QLabel* pending() const { return pending_; }

 private:
  void refresh();

  const ShellContext& context_;
  RequestAdminPrivilegesButton model_;
  QPushButton* button_;
  QLabel* pending_;
  std::vector<zv::PropertyObservation> observations_;
};

}  // namespace wrenfield::shell
