#pragma once

#include <QObject>
#include <QUrl>
#include <QWidget>

namespace platform::ui {

// What an application that runs set-group-id needs of its user's desktop besides the session
// bus (which SetIdSessionBus opens): the pages, files and mail links it opens go to the desktop's
// opener started without the program's group, as the user's own program. Call once the
// QApplication is made; a program that does not run set-id needs none of it.
void prepareDesktopServices();

// Opens a link for the person at the desktop. Every link a window of the agent opens goes here.
// In a program that runs set-id it goes to the desktop's opener started without the program's
// group, whatever its scheme (a relative link too): Qt's own opener, for the schemes no handler
// takes, starts the first "xdg-open" of the user's PATH with the group. Otherwise Qt opens it.
void openLink(const QUrl& url);

// The links the labels inside `widget` show open through openLink, never through Qt's own
// opener (a message box's labels open theirs with it). Call once its texts are set.
void openLabelLinksThroughOpener(QWidget& widget);

// Opens a link with the desktop's opener, as the user's own program.
class UserLinkOpener : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void open(const QUrl& url);
};

}  // namespace platform::ui
