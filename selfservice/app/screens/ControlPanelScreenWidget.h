#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "selfservice/app/screens/ShellContext.h"
#include "selfservice/app/widgets/CommandProgressDialog.h"
#include "selfservice/core/screens/controlpanel/DiagnosticLogsToggle.h"
#include "selfservice/core/screens/logexport/LogExport.h"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace wrenfield::shell {

class QtCommandButton;

// The diagnostic-logging switch with its title and help text. The core's toggle decides its
// position and whether it is enabled; a refused authorization beeps and alerts there.
class DiagnosticLogsSwitch : public QWidget {
 public:
  explicit DiagnosticLogsSwitch(const ShellContext& context, QWidget* parent = nullptr);
  ~DiagnosticLogsSwitch() override;

  QCheckBox* toggle() const { return switch_; }
  QLabel* help() const { return help_; }
  const DiagnosticLogsToggle& model() const { return *model_; }

 private:
  void refresh();

  const ShellContext& context_;
  std::shared_ptr<DiagnosticLogsToggle> model_;
  QCheckBox* switch_;
  QLabel* help_;
  QPointer<QMessageBox> alert_;
};

// "Export...": the right, then Qt's save dialog, then the progress sheet while the core daemon
// writes the archive.
class ExportLogsControl : public QPushButton {
 public:
  explicit ExportLogsControl(const ShellContext& context, QWidget* parent = nullptr);
  ~ExportLogsControl() override;

  const ExportLogsButton& model() const { return *model_; }
  CommandProgressDialog* sheet() const { return sheet_; }

 private:
  void refresh();

  std::shared_ptr<ExportLogsButton> model_;
  QPointer<CommandProgressDialog> sheet_;
};

// Control Panel, 450 wide: Display Config and Send Events; the diagnostic logs switch and
// Export....
class ControlPanelScreenWidget : public QWidget {
 public:
  explicit ControlPanelScreenWidget(const ShellContext& context, QWidget* parent = nullptr);

  QPushButton* displayConfigButton() const { return displayConfig_; }
  QtCommandButton* sendEventsButton() const { return sendEvents_; }
  DiagnosticLogsSwitch* diagnosticLogs() const { return diagnosticLogs_; }
  ExportLogsControl* exportButton() const { return export_; }

 private:
  QPushButton* displayConfig_;
  QtCommandButton* sendEvents_;
  DiagnosticLogsSwitch* diagnosticLogs_;
  ExportLogsControl* export_;
};

}  // namespace wrenfield::shell
