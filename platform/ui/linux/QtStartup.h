#pragma once

#include <string>
#include <vector>

namespace platform::ui {

// What Qt starts with in one of the agent's applications. Qt honours options and variables
// that name code to load, where to load it from, the platform, its theme and the style, so in a
// program that runs set-id, which the kernel keeps its user out of, Qt is handed none of the
// user's: it sees the program's own name and a platform the program chooses from the session
// (Wayland where WAYLAND_DISPLAY names one, X11 where DISPLAY does, the offscreen one where the
// session offers neither or QT_QPA_PLATFORM is exactly "offscreen"), every QT_ and QML variable
// is cleared, no desktop theme is asked for, and plug-ins come from Qt's installed folder alone.
// Elsewhere the process's own command line goes to Qt as it is, but plug-in folders of the
// user's choosing never count. Either way Qt's regular expressions stay interpreted
// (keepQtCodeInFiles). Make it first, hand argc() and argv() to the QApplication, and call
// applicationMade() once that exists.
class QtStartup {
 public:
  QtStartup(std::string programName, int argc, char** argv);
  QtStartup(const QtStartup&) = delete;
  QtStartup& operator=(const QtStartup&) = delete;

  int& argc() { return argc_; }
  char** argv() { return pointers_.data(); }
  // In a set-id process, Qt's plug-in folders become its installed one alone (the application
  // adds its own folder as it is made).
  void applicationMade() const;
  bool setId() const { return setId_; }

  // The platform a set-id program chooses from its session's variables (Qt's platform list:
  // names tried in turn, separated by ';').
  static std::string platformForSession(const char* requested, const char* waylandDisplay,
                                        const char* display);

 private:
  bool setId_ = false;
  std::vector<std::string> arguments_;
  std::vector<char*> pointers_;
  int argc_ = 0;
};

}  // namespace platform::ui
