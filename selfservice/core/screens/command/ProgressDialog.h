#pragma once

#include <optional>
#include <string>

#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// What the modal progress dialog shows for a title and a command's output: absent while the
// command runs, present once it has finished. The command buttons and the log export drive it.
struct ProgressDialogLook {
  static constexpr double kDetailsMinWidth = 600.0;
  static constexpr double kDetailsMinHeight = 200.0;

  std::string title;
  ColorRole titleRole = ColorRole::primary;  // gray once the output is there
  bool indeterminate = true;                 // else full (1.0 of 1.0)
  double barOpacity = 1.0;                   // 0.5 once finished
  bool cancelEnabled = true;
  // The bordered, scrollable, selectable output and the "Close" button (the default action).
  std::optional<StyledText> details;

  static ProgressDialogLook of(std::string title, const std::optional<StyledText>& output);
};

inline constexpr std::string_view kCancelTitle = "Cancel";
inline constexpr std::string_view kCloseTitle = "Close";
// Shown, with no colour of its own, in place of an output that has no characters.
inline constexpr std::string_view kCommandCompletedSuccessfully = "Command completed successfully.";

// The output as the dialog shows it: an empty text becomes kCommandCompletedSuccessfully.
StyledText shownOutput(StyledText output);

}  // namespace wrenfield
