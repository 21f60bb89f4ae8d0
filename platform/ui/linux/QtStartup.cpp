#include "platform/ui/linux/QtStartup.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <cstdlib>
#include <string_view>

#include "platform/ui/linux/QtCodeInFiles.h"

namespace platform::ui {
namespace {

bool runsSetId() { return ::getegid() != ::getgid() || ::geteuid() != ::getuid(); }

bool named(const char* value) { return value && *value; }

// Every variable Qt or its QML engine reads (QT_..., QML_..., QML2_...): besides plug-ins,
// platforms, themes and styles, they name font, keyboard and configuration folders and files.
void clearQtVariables() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    const auto name = variable.substr(0, variable.find('='));
    if (name.starts_with("QT_") || name.starts_with("QML_") || name.starts_with("QML2_"))
      names.emplace_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

QStringList installedPlugins() {
  return {QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath)).canonicalPath()};
}

}  // namespace

std::string QtStartup::platformForSession(const char* requested, const char* waylandDisplay,
                                          const char* display) {
  if (requested && std::string_view(requested) == "offscreen") return "offscreen";
  std::string platforms;
  if (named(waylandDisplay)) platforms = "wayland";
  if (named(display)) platforms += platforms.empty() ? "xcb" : ";xcb";
  return platforms.empty() ? "offscreen" : platforms;
}

QtStartup::QtStartup(std::string programName, int argc, char** argv) : setId_(runsSetId()) {
  if (setId_) {
    const auto platform = platformForSession(
        std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
    clearQtVariables();
    arguments_ = {std::move(programName), "-platform", platform};
    // The desktop's theme would load its plug-in (and the toolkit that plug-in wraps, which
    // refuses a set-id process outright); Qt's own generic theme loads nothing.
    QGuiApplication::setDesktopSettingsAware(false);
    QCoreApplication::setLibraryPaths(installedPlugins());
  } else {
    ::unsetenv("QT_PLUGIN_PATH");
    ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    arguments_.assign(argv, argv + argc);
  }
  keepQtCodeInFiles();
  for (auto& argument : arguments_) pointers_.push_back(argument.data());
  argc_ = static_cast<int>(arguments_.size());
  pointers_.push_back(nullptr);
}

void QtStartup::applicationMade() const {
  if (setId_) QCoreApplication::setLibraryPaths(installedPlugins());
}

}  // namespace platform::ui
