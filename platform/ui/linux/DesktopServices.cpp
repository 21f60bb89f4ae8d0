/*
 * Routes links by whether the process runs set-id. If not, Qt opens them; if so, UserLinkOpener
 * starts the desktop's opener as a detached program, and Qt's handlers for common schemes are
 * pointed at it too.
 */
#include "platform/ui/linux/DesktopServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QLabel>

#include "platform/io/UniqueFd.h"
#include "platform/log/Logger.h"
#include "platform/process/DetachedProgram.h"

namespace platform::ui {
namespace {

constexpr const char* kOpener = "/usr/bin/xdg-open";

// Differing effective and real ids mark a set-id process.
bool runsSetId() { return ::getegid() != ::getgid() || ::geteuid() != ::getuid(); }

const Logger& desktopLog() {
  static const Logger instance("com.velmora.qel", "desktop");
  return instance;
}

}  // namespace

void UserLinkOpener::open(const QUrl& url) {
  const UniqueFd opener(::open(kOpener, O_RDONLY | O_CLOEXEC));
  // Starts as the failure of the open above, so errno must be read before another call can change
  // it; replaced once there is a descriptor.
  std::expected<pid_t, std::error_code> started =
      std::unexpected(std::error_code(errno, std::generic_category()));
  if (opener) started = startDetachedProgram(opener.get(), kOpener, {url.toString().toStdString()});
  if (!started)
    desktopLog().error("{} could not be opened with {}: {}", url.toString().toStdString(), kOpener,
                       started.error().message());
}

void openLink(const QUrl& url) {
  if (!runsSetId()) {
    QDesktopServices::openUrl(url);
    return;
  }
  UserLinkOpener().open(url);
}

void openLabelLinksThroughOpener(QWidget& widget) {
  for (auto* label : widget.findChildren<QLabel*>()) {
    // A QLabel emits linkActivated only while it does not open links itself. Calling this twice on
    // a widget would connect twice and open each link twice.
    label->setOpenExternalLinks(false);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [](const QString& link) { openLink(QUrl(link)); });
  }
}

void prepareDesktopServices() {
  if (!runsSetId()) return;
  static auto* opener = new UserLinkOpener();  // the handlers name it for the process's life
  // Qt finds the method by this name at run time, so it must stay invokable and be called "open".
  for (const char* scheme : {"http", "https", "file", "mailto"})
    QDesktopServices::setUrlHandler(scheme, opener, "open");
}

}  // namespace platform::ui
