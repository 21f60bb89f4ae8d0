/*
 * Switches the system root and the logging set-up for the life of an object. The destructors set
 * fixed values ("/" and Info), not the earlier ones, so an inner object's end also undoes an outer
 * one's setting.
 */
#include "testing/support/TestRoot.h"

#include <unistd.h>

#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"

namespace testing_support {

TestRoot::TestRoot() : dir_("zvroot") { platform::SystemRoot::setRootForTesting(dir_.path()); }

// This body runs before dir_ is destroyed, so the root no longer points at the folder when it is
// deleted.
TestRoot::~TestRoot() { platform::SystemRoot::setRootForTesting("/"); }

std::filesystem::path TestRoot::operator/(const std::filesystem::path& logical) const {
  return platform::SystemRoot::under(dir_.path(), logical);
}

// Nothing means that the check can run.
std::optional<std::string> whyCallerCheckCannotRun() {
  if (::geteuid() == 0) return std::nullopt;
  return "the caller check trusts only root-owned programs and a root-owned trusted-programs "
         "file; run as root";
}

LogCapture::LogCapture() : sink_(std::make_shared<platform::CaptureLogSink>()) {
  platform::LogSystem::setDefaultMinimumLevel(platform::LogLevel::Debug);
  platform::LogSystem::addSink(sink_);
}

LogCapture::~LogCapture() {
  platform::LogSystem::removeSink(sink_);
  platform::LogSystem::setDefaultMinimumLevel(platform::LogLevel::Info);
}

}  // namespace testing_support
