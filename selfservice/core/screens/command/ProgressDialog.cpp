/*
 * Derives the dialog's look from the output alone: the struct's defaults describe a running
 * command, and `of` overrides them once an output is present.
 */
#include "selfservice/core/screens/command/ProgressDialog.h"

namespace wrenfield {

ProgressDialogLook ProgressDialogLook::of(std::string title,
                                          const std::optional<StyledText>& output) {
  ProgressDialogLook look;
  look.title = std::move(title);
  if (!output) return look;
  look.titleRole = ColorRole::gray;
  look.indeterminate = false;
  look.barOpacity = 0.5;
  look.cancelEnabled = false;
  look.details = output;
  return look;
}

StyledText shownOutput(StyledText output) {
  // Only the characters count: a colour on an empty text is dropped.
  if (output.plainText().empty()) return StyledText(std::string(kCommandCompletedSuccessfully));
  return output;
}

}  // namespace wrenfield
