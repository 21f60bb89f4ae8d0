/*
 * Edits the server URL and install code in a modal sheet. The fields write each change into form_,
 * which decides whether the values can be saved, and refresh() passes that verdict to the Save
 * button. Once authorized, Save reads the arguments from form_, sends them through the context and
 * accepts the dialog on completion.
 */
#include "selfservice/app/screens/ServerSettingsDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {
namespace {

constexpr int kFormWidth = 530;
constexpr int kFormHeight = 100;

}  // namespace

ServerSettingsDialog::ServerSettingsDialog(const ShellContext& context, QWidget* window)
    : QDialog(window), context_(context) {
  setObjectName("server-settings");
  setWindowModality(Qt::WindowModal);
  setWindowTitle(toQString(kServerUrlLabel));
  auto* form = new QFormLayout(this);
  form->setContentsMargins(12, 0, 12, 0);
  url_ = new QLineEdit(this);
  installCode_ = new QLineEdit(this);
  installCode_->setPlaceholderText(toQString(kInstallCodePlaceholder));
  form->addRow(plainLabel(kServerUrlLabel), url_);
  form->addRow(plainLabel(kInstallCodeLabel), installCode_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  // Push buttons in a dialog are auto-default and take Return when focused; turning that off here
  // leaves Return to Save.
  cancel_->setAutoDefault(false);
  buttons->addWidget(cancel_);
  QPointer<ServerSettingsDialog> self(this);
  save_ = new QtCommandButton({.title = std::string(kSaveTitle),
                               .progressTitle = std::string(kSaveProgressTitle),
                               .action =
                                   [self, &context](Completion<StyledText> output) {
                                     // If the dialog went away before the right was granted, the
                                     // command still needs an answer, so it gets the outcome of a
                                     // call without a reply.
                                     if (!self) return output(saveOutcome(std::nullopt));
                                     const auto arguments = self->form_.saveArguments();
                                     context.core.setUrl(
                                         arguments.url, arguments.installCode,
                                         [output](Reply reply) { output(saveOutcome(reply)); });
                                   },
                               .onCompletion =
                                   [self] {
                                     if (self) self->accept();
                                   }},
                              context.authorizedPress(), this);
  save_->setDefault(true);
  buttons->addWidget(save_);
  form->addRow(buttons);
  // The extra 24 covers the side margins of 12 each: 530 + 24 = 554 in all.
  setFixedWidth(kFormWidth + 24);
  setMinimumHeight(kFormHeight);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(url_, &QLineEdit::textChanged, this, [this](const QString& text) {
    form_.setUrl(text.toStdString());
    refresh();
  });
  connect(installCode_, &QLineEdit::textChanged, this, [this](const QString& text) {
    form_.setInstallCode(text.toStdString());
    refresh();
  });
  // Filled once, from the agent's settings as they are now.
  const auto& general = context_.agentInfo.generalData.wrappedValue();
  // The form takes both values before either field is filled, because setText runs the handlers
  // above, which check the whole form.
  form_.appear(general.baseUrl, general.installCode);
  url_->setText(toQString(form_.url()));
  installCode_->setText(toQString(form_.installCode()));
  // Still needed after the handlers: setting an empty text on an empty field emits no signal, and
  // Save starts out allowed.
  refresh();
}

void ServerSettingsDialog::refresh() { save_->setAllowed(form_.saveEnabled()); }

}  // namespace wrenfield::shell
