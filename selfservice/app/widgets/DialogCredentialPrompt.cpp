/*
 * Turns a credential request into a dialog and its result into one answer. ask returns at once;
 * the answer follows when the dialog finishes.
 */
#include "selfservice/app/widgets/DialogCredentialPrompt.h"

#include <memory>

#include "selfservice/app/widgets/CredentialDialog.h"

namespace wrenfield::shell {
namespace {

constexpr const char* kReason =
    "Wrenfield wants to make changes to the agent. Enter an administrator's name and password "
    "to allow this.";

}  // namespace

void DialogCredentialPrompt::ask(const Request& request, Answer answer) {
  auto* dialog = new CredentialDialog(window_ ? window_() : nullptr, request.defaultUser, kReason,
                                      request.previousRefused);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [dialog, answer = std::move(answer)](int result) {
                     // Cancelling answers with nothing and leaves the password unread; the
                     // dialog's destructor wipes it.
                     if (result != QDialog::Accepted) return answer(std::nullopt);
                     // Both fields are read before the dialog's deferred deletion.
                     answer(Credentials(dialog->userName(), dialog->takePassword()));
                   });
  dialog->open();
}

}  // namespace wrenfield::shell
