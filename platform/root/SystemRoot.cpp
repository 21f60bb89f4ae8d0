#include "platform/root/SystemRoot.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/root/FileSystemLayout.h"

namespace platform {
namespace {

std::optional<std::filesystem::path>& currentRoot() {
  static std::optional<std::filesystem::path> value;
  return value;
}

std::once_flag& rootOnce() {
  static std::once_flag flag;
  return flag;
}

std::filesystem::path rootFromEnvironment() {
  const char* value = std::getenv("ZV_ROOT");
  if (value == nullptr || *value == '\0') return "/";
  return std::filesystem::absolute(value).lexically_normal();
}

}  // namespace

const std::filesystem::path& SystemRoot::root() {
  std::call_once(rootOnce(), [] {
    if (!currentRoot()) currentRoot() = rootFromEnvironment();
  });
  return *currentRoot();
}

std::filesystem::path SystemRoot::resolve(const std::filesystem::path& logicalPath) {
  return under(root(), logicalPath);
}

std::filesystem::path SystemRoot::under(const std::filesystem::path& rootFolder,
                                        const std::filesystem::path& logicalPath) {
  const auto onLinux = FileSystemLayout::onLinux(logicalPath);
  if (rootFolder == "/") return onLinux;
  return rootFolder / onLinux.relative_path();
}

std::filesystem::path SystemRoot::logical(const std::filesystem::path& realPath) {
  const auto& base = root();
  if (base == "/") return FileSystemLayout::logical(realPath);
  auto relative = realPath.lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return realPath;
  if (relative == ".") return "/";
  return FileSystemLayout::logical("/" / relative);
}

bool SystemRoot::isRelocated() { return root() != "/"; }

void SystemRoot::setRootForTesting(const std::filesystem::path& newRoot) {
  std::call_once(rootOnce(), [] {});
  currentRoot() = std::filesystem::absolute(newRoot).lexically_normal();
}

}  // namespace platform
