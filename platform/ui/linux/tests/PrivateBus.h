#pragma once

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <memory>
#include <string>

#include "testing/support/ChildProcess.h"
#include "testing/support/TempDir.h"

namespace platform::ui::testing {

// A session bus of the test's own: a dbus-daemon child listening in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_ = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
        "--address=unix:path=" + (folder_ / "bus").string()});
    if (auto line = daemon_->readLine()) address_ = QString::fromStdString(*line);
  }
  ~PrivateBus() {
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
  }
  bool running() const { return !address_.isEmpty(); }
  // A new connection to this bus, named for this bus alone.
  QDBusConnection connect(const QString& name) {
    names_ << address_ + "/" + name;
    return QDBusConnection::connectToBus(address_, names_.back());
  }
  const QString& address() const { return address_; }

 private:
  testing_support::TempDir folder_{"zvbus"};
  std::unique_ptr<testing_support::ChildProcess> daemon_;
  QString address_;
  QStringList names_;
};

}  // namespace platform::ui::testing
