#pragma once

#include <QDialog>
#include <vector>

#include "base/config/util/ObservableProperty.h"
#include "selfservice/app/screens/ShellContext.h"

class QProgressBar;
class QTableWidget;

namespace wrenfield::shell {

// The agent configuration as a read-only table of titles and values, with a busy bar over it
// until the configuration has been read; it follows the configuration while open. "Done"
// (Return) closes it.
class ConfigurationSheet : public QDialog {
 public:
  ConfigurationSheet(const ShellContext& context, QWidget* window);

  QTableWidget* table() const { return table_; }
  QProgressBar* busy() const { return busy_; }

 private:
  void refresh();

  const ShellContext& context_;
  QTableWidget* table_;
  QProgressBar* busy_;
  std::vector<zv::PropertyObservation> observations_;
};

}  // namespace wrenfield::shell
