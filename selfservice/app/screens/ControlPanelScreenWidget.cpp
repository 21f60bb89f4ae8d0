/*
 * Puts the maintenance and logging controls on one screen and ties each to its core model. The
 * diagnostic switch and the export button follow one pattern: the model is given closures for its
 * outside work, a user action is passed to it, and its change callback leads to refresh(), which
 * copies the model's state into the widgets. Most closures capture the context by reference rather
 * than the widget, so the context has to outlive any pending work. Where a closure needs the
 * widget, it goes through a QPointer and checks it first.
 */
#include "selfservice/app/screens/ControlPanelScreenWidget.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <chrono>

#include "selfservice/app/screens/ConfigurationSheet.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/widgets/Alert.h"
#include "selfservice/app/widgets/ArchiveSaveDialog.h"
#include "selfservice/app/widgets/PlainText.h"
#include "selfservice/app/window/SidebarRows.h"

namespace wrenfield::shell {
namespace {

using namespace control_panel_texts;

// The help text's only markup is its own bold spans; the words themselves are escaped.
QString helpHtml() {
  QString html;
  for (const auto& span : kDiagnosticLogsHelp) {
    // Escaping comes before the line breaks are inserted, or the <br> tags would be escaped too. A
    // bold "a < b" becomes "<b>a &lt; b</b>".
    auto text = toQString(span.text).toHtmlEscaped().replace("\n", "<br>");
    html += span.bold ? "<b>" + text + "</b>" : text;
  }
  return html;
}

AuthorizationAnswer answerFor(const AuthorizationOutcome& outcome) {
  // The outcome has two levels: a value says yes or no (granted or declined), while an error means
  // no decision was given. Only an Unexpected cause counts as failed; other errors count as
  // refused, and both carry their description.
  if (outcome)
    return {*outcome ? AuthorizationAnswer::Kind::granted : AuthorizationAnswer::Kind::declined};
  const auto& error = outcome.error();
  if (std::holds_alternative<AuthorizationError::Unexpected>(error.cause))
    return {AuthorizationAnswer::Kind::failed, error.description()};
  return {AuthorizationAnswer::Kind::refused, error.description()};
}

}  // namespace

DiagnosticLogsSwitch::DiagnosticLogsSwitch(const ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  switch_ = new QCheckBox(toQString(kDiagnosticLogsTitle), this);
  switch_->setObjectName("diagnostic-logs");
  layout->addWidget(switch_);
  help_ = new QLabel(this);
  help_->setTextFormat(Qt::RichText);
  help_->setText(helpHtml());
  help_->setWordWrap(true);
  layout->addWidget(help_);

  model_ = DiagnosticLogsToggle::create(
      {.load = [&context](auto done) { context.core.isDiagnosticLoggingEnabled(done); },
       .apply = [&context](bool enabled,
                           auto done) { context.core.setDiagnosticLogging(enabled, done); },
       .authorize =
           [&context](Completion<AuthorizationAnswer> done) {
             context.appState.authorize(
                 [done](AuthorizationOutcome outcome) { done(answerFor(outcome)); });
           },
       .beep = [&context] { context.beeper.beep(); }});
  QPointer<DiagnosticLogsSwitch> self(this);
  // Set before shown(), so that a change the model reports from then on, such as a loaded state,
  // reaches refresh().
  model_->setOnChange([self] {
    if (self) self->refresh();
  });
  // Only a move by the user should arrive here; refresh() blocks the signal when it sets the
  // position itself.
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) { model_->userMoved(on); });
  model_->shown();
  refresh();
}

DiagnosticLogsSwitch::~DiagnosticLogsSwitch() {
  // In this destructor body the QPointer is not null yet, so its check would still pass. Clearing
  // the callback first keeps hidden() from causing a refresh of a widget being destroyed.
  model_->setOnChange(nullptr);
  model_->hidden();
}

void DiagnosticLogsSwitch::refresh() {
  {
    // The position the core decided is shown, not taken as a move by the user.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(model_->isOn());
  }
  switch_->setEnabled(model_->enabled());
  // refresh() runs on every model change, so alert_ is tested to avoid opening a second alert
  // while one is up. Closing it tells the model, which otherwise would still hold the alert.
  if (model_->alert() && !alert_) {
    alert_ = showAlert(window(), *model_->alert());
    connect(alert_, &QDialog::finished, this, [this] { model_->dismissAlert(); });
  }
}

ExportLogsControl::ExportLogsControl(const ShellContext& context, QWidget* parent)
    : QPushButton(toQString(kExportTitle), parent) {
  setObjectName("export-logs");
  QPointer<ExportLogsControl> self(this);
  model_ = ExportLogsButton::create(
      {.authorize = context.authorizedPress(),
       .choose =
           [self](SavePanelRequest request, Completion<SavePanelAnswer> answer) {
             // If the button has gone, the model receives the same empty answer as for a cancelled
             // dialog, so its request is completed either way.
             if (!self) return answer({});
             chooseArchivePath(self->window(), request.directory.string(), request.proposedName,
                               [answer](std::optional<std::string> path) {
                                 if (!path) return answer({});
                                 answer({.ok = true, .chosen = std::filesystem::path(*path)});
                               });
           },
       .exportTo = [&context](std::string url,
                              Completion<Reply> done) { context.core.exportLogs(url, done); },
       .proposedName =
           [&context] {
             // Evaluated when the model asks for a name, so the version and the time are those of
             // that moment, not of the screen's creation.
             return defaultArchiveName(context.agentInfo.generalData.wrappedValue().version,
                                       std::chrono::system_clock::now(), context.locale);
           }});
  model_->setOnChange([self] {
    if (self) self->refresh();
  });
  // A press only starts the model; authorization, the choice of a path and the export are reached
  // through the closures above.
  connect(this, &QPushButton::clicked, this, [this] { model_->press(); });
}

ExportLogsControl::~ExportLogsControl() { model_->setOnChange(nullptr); }

void ExportLogsControl::refresh() {
  setEnabled(model_->buttonEnabled());
  // The cancel closure holds its own copy of model_ instead of this, so it does not depend on the
  // control.
  syncProgressSheet(sheet_, this, model_->dialogShown(), model_->dialog(),
                    [model = model_] { model->cancel(); });
}

ControlPanelScreenWidget::ControlPanelScreenWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent) {
  setObjectName("control-panel-screen");
  setFixedWidth(kControlPanelScreenWidth);
  auto* layout = new QVBoxLayout(this);

  auto* maintenance = new QGroupBox(toQString(kMaintenance), this);
  auto* buttons = new QHBoxLayout(maintenance);
  displayConfig_ = new QPushButton(toQString(kDisplayConfig), maintenance);
  displayConfig_->setObjectName("display-config");
  sendEvents_ = new QtCommandButton(
      {.title = std::string(kSendEvents),
       .progressTitle = std::string(kSendEventsProgress),
       .action =
           [&context](Completion<StyledText> output) {
             // Only the completion is captured, so the reply can be delivered without touching
             // this screen.
             context.core.sendEvents([output](Reply reply) { output(sendEventsOutcome(reply)); });
           }},
      context.authorizedPress(), maintenance);
  sendEvents_->setObjectName("send-events");
  buttons->addStretch(1);
  buttons->addWidget(displayConfig_);
  buttons->addWidget(sendEvents_);
  buttons->addStretch(1);
  layout->addWidget(maintenance);

  auto* logging = new QGroupBox(toQString(kLogging), this);
  auto* rows = new QVBoxLayout(logging);
  diagnosticLogs_ = new DiagnosticLogsSwitch(context, logging);
  rows->addWidget(diagnosticLogs_);
  auto* exportRow = new QHBoxLayout;
  exportRow->addStretch(1);
  export_ = new ExportLogsControl(context, logging);
  exportRow->addWidget(export_);
  rows->addLayout(exportRow);
  layout->addWidget(logging);
  layout->addStretch(1);

  // Capturing the reference parameter by reference is valid after the constructor returns, because
  // it refers to the context object itself.
  connect(displayConfig_, &QPushButton::clicked, this, [this, &context] {
    auto* sheet = new ConfigurationSheet(context, window());
    // Each click makes a new sheet. open() returns at once, so the sheet cannot be a local
    // variable and deletes itself when closed.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
  });
}

}  // namespace wrenfield::shell
