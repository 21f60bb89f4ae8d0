/*
 * Copies a built program into a folder, makes the copy root's and set-group-id, and builds the
 * command prefix that runs a program as an ordinary user. install only works out the folder under
 * the given root and leaves the rest to installSetGroupId, which throws when the process may not
 * change the owner.
 */
#include "testing/support/UserPrograms.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/root/SystemRoot.h"

namespace testing_support {

std::filesystem::path UserPrograms::install(const std::filesystem::path& root,
                                            const std::filesystem::path& built) {
  return installSetGroupId(built,
                           platform::SystemRoot::under(root, platform::SystemRoot::kInstallFolder));
}

std::filesystem::path UserPrograms::installSetGroupId(const std::filesystem::path& built,
                                                      const std::filesystem::path& folder,
                                                      const std::string& name) {
  // The mode is set explicitly because the umask may have narrowed it, and users must be able to
  // enter the folder.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const auto program = folder / (name.empty() ? built.filename().string() : name);
  std::filesystem::copy_file(built, program, std::filesystem::copy_options::overwrite_existing);
  // The group first: a change of owner or group clears the set-id bits.
  if (::chown(program.c_str(), 0, kGroup) != 0 || ::chmod(program.c_str(), 02755) != 0)
    throw std::filesystem::filesystem_error("cannot make it set-group-id", program,
                                            std::error_code(errno, std::generic_category()));
  return program;
}

std::vector<std::string> UserPrograms::asUser(uid_t uid) {
  // One number serves as both ids: 65534 gives --reuid=65534 and --regid=65534.
  const auto id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

}  // namespace testing_support
