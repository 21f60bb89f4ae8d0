#pragma once

class QMessageBox;

namespace trelvan {

// The "About Trelvan" box of the status item's menu: the program's name and version and what it
// does. It deletes itself once closed; the caller shows it.
QMessageBox* makeAboutBox();

}  // namespace trelvan
