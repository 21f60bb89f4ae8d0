#pragma once

#include <QWidget>
#include <vector>

#include "base/config/util/ObservableProperty.h"
#include "selfservice/app/screens/ShellContext.h"

class QLabel;
class QVBoxLayout;

namespace wrenfield::shell {

class QtCommandButton;
class SecuredButton;

// Home: the agent's facts, its server with the registration indicator, Register and Edit...,
// and the policy summary with the admin request and the client-item update. Every value comes
// from the agent state and is redrawn whenever it changes; 600 wide.
class GeneralScreenWidget : public QWidget {
 public:
  explicit GeneralScreenWidget(const ShellContext& context, QWidget* parent = nullptr);

  // A row's value by its label ("Version:", "Client Items:", ...).
  QLabel* value(const std::string& label) const;
  QLabel* registrationIndicator() const { return indicator_; }
  QtCommandButton* registerButton() const { return register_; }
  SecuredButton* editButton() const { return edit_; }
  QtCommandButton* updateButton() const { return update_; }

 private:
  void refresh();

  const ShellContext& context_;
  QLabel* indicator_;
  QtCommandButton* register_;
  SecuredButton* edit_;
  QtCommandButton* update_;
  std::vector<zv::PropertyObservation> observations_;
};

// "Update Client Items": asks the core daemon to update now and reports what changed.
QtCommandButton* makeUpdateClientItemsButton(const ShellContext& context, QWidget* parent);

}  // namespace wrenfield::shell
