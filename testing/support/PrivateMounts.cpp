/*
 * Runs programs through a helper in namespaces of their own and collects what they send to the
 * journal's path. withStandInJournal first tries the helper on /bin/true, then binds a datagram
 * socket in a temporary folder. commandPrefix has the helper bind that same socket file over the
 * journal's path, and journalEntries drains the socket. The object owns both folder and
 * descriptor, so it must outlive the programs started with its prefix.
 */
#include "testing/support/PrivateMounts.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "testing/support/Locations.h"

namespace testing_support {
namespace {

std::filesystem::path program() { return buildDirectory() / "testing/programs/zv_private_mounts"; }

// A first run that only asks for the namespaces: containers may refuse them.
std::expected<void, std::string> namespacesAllowed() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program().c_str(), program().c_str(), "--", "/bin/true", nullptr);
    ::_exit(127);
  }
  int status = 0;
  // A helper that cannot be exec'd ends the child with 127, so it is reported as a refusal too.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return std::unexpected("this machine refuses user and mount namespaces to " +
                           program().string());
  return {};
}

}  // namespace

PrivateMounts::PrivateMounts() : folder_(std::make_unique<TempDir>("zvmounts")) {}

PrivateMounts::PrivateMounts(PrivateMounts&& other) noexcept
    : folder_(std::move(other.folder_)), socket_(other.socket_) {
  // -1 marks the descriptor as given away; otherwise both destructors would close it.
  other.socket_ = -1;
}

PrivateMounts::~PrivateMounts() {
  if (socket_ >= 0) ::close(socket_);
}

std::expected<PrivateMounts, std::string> PrivateMounts::withStandInJournal() {
  if (auto allowed = namespacesAllowed(); !allowed) return std::unexpected(allowed.error());
  PrivateMounts mounts;
  // Non-blocking, so that journalEntries ends when the queue is empty instead of waiting for
  // another datagram.
  mounts.socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (*mounts.folder_ / "journal").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (mounts.socket_ < 0 ||
      ::bind(mounts.socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected("cannot make a stand-in journal socket at " + path);
  return mounts;
}

std::vector<std::string> PrivateMounts::commandPrefix() const {
  return {program().string(),
          "--tmpfs",
          "/run",
          "--bind",
          (*folder_ / "journal").string() + ":/run/systemd/journal/socket",
          "--"};
}

// Each recv takes one whole datagram off the queue, so entries keep their boundaries and a later
// call returns only what came since.
std::vector<std::string> PrivateMounts::journalEntries() const {
  std::vector<std::string> entries;
  char buffer[65536];
  for (;;) {
    const auto count = ::recv(socket_, buffer, sizeof buffer, 0);
    if (count < 0) return entries;
    entries.emplace_back(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace testing_support
