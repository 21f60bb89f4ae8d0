/*
 * Looks a user id up in the account databases, for a name to show or for full credentials. Both
 * lookups share passwordEntry, whose strings live in the caller's buffer, so the buffer must
 * outlast the use of the entry.
 */
#include "platform/process/UserCredentials.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The password database's entry of the user id, its strings in `buffer`; the lookup's status.
int passwordEntry(uid_t uid, passwd& entry, std::vector<char>& buffer, passwd*& found) {
  // Doubles from 16 KiB on ERANGE up to 1 MiB, where ERANGE is returned. No matching account can
  // also be status 0 with found null.
  buffer.resize(16384);
  int status = 0;
  while ((status = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return status;
}

}  // namespace

std::string accountNameOrId(uid_t uid) {
  std::vector<char> buffer;
  passwd entry{};
  passwd* found = nullptr;
  if (passwordEntry(uid, entry, buffer, found) == 0 && found != nullptr) return entry.pw_name;
  return std::to_string(uid);
}

std::expected<UserCredentials, std::string> userCredentials(uid_t uid) {
  std::vector<char> buffer;
  passwd entry{};
  passwd* found = nullptr;
  const int status = passwordEntry(uid, entry, buffer, found);
  if (status != 0)
    return std::unexpected(std::string("account lookup failed: ") + std::strerror(status));
  if (found == nullptr) return std::unexpected("no account has uid " + std::to_string(uid));

  UserCredentials credentials{uid, entry.pw_gid, {}, entry.pw_name, entry.pw_dir};
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, count comes back as the number needed. A count that did not grow
  // would repeat the same call forever, so it is an error.
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size()) || count > 65536)
      return std::unexpected("cannot list the groups of " + credentials.name);
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  credentials.groups = std::move(groups);
  return credentials;
}

}  // namespace platform
