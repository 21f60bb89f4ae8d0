/*
 * Keeps one log tool for the whole process behind a mutex. The Linux backend is built on the first
 * request that finds none installed, so installing null brings it back on the next request.
 */
#include "platform/log/LogTool.h"

#include <mutex>

#include "platform/log/linux/LinuxLogTool.h"

namespace platform {
namespace {

std::mutex& toolMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<LogTool>& installedTool() {
  static std::shared_ptr<LogTool> tool;
  return tool;
}

}  // namespace

std::shared_ptr<LogTool> LogTool::shared() {
  std::lock_guard lock(toolMutex());
  if (!installedTool()) installedTool() = LinuxLogTool::forThisMachine();
  return installedTool();
}

void LogTool::setShared(std::shared_ptr<LogTool> tool) {
  std::lock_guard lock(toolMutex());
  installedTool() = std::move(tool);
}

}  // namespace platform
