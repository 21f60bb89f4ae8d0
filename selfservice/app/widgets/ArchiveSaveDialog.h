#pragma once

#include <functional>
#include <optional>
#include <string>

class QFileDialog;
class QWidget;

namespace wrenfield::shell {

// Where the log archive goes: Qt's own save dialog (not the desktop's, so it looks and behaves
// the same everywhere and tests can drive it) as a window-modal sheet, with folders that may be
// created, in `folder` with `proposedName`. `chosen` runs once: with the path exactly as the
// user left it, or with nothing when the dialog was cancelled.
QFileDialog* chooseArchivePath(QWidget* window, const std::string& folder,
                               const std::string& proposedName,
                               std::function<void(std::optional<std::string>)> chosen);

}  // namespace wrenfield::shell
