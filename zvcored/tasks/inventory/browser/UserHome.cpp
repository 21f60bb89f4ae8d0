/*
 * Resolves a home by its last name inside its held parent folder, then takes the owner from the
 * opened folder itself; whichever step fails first supplies the error.
 */
#include "zvcored/tasks/inventory/browser/UserHome.h"

namespace zv::tasks {

std::expected<UserHome, std::error_code> UserHome::open(const std::filesystem::path& home) {
  const auto parent = platform::HeldFolder::open(home.parent_path());
  if (!parent) return std::unexpected(parent.error());
  auto folder = parent->folder(home.filename());
  if (!folder) return std::unexpected(folder.error());
  const auto owner = folder->owner();
  if (!owner) return std::unexpected(owner.error());
  return UserHome(std::move(*folder), *owner);
}

}  // namespace zv::tasks
