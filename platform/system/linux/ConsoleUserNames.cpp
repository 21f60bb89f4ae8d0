/*
 * Turns an account entry into a console user; the uid and name lookups share one helper and differ
 * only in the reentrant call they pass.
 */
#include "platform/system/linux/ConsoleUserNames.h"

#include <pwd.h>

#include <vector>

namespace platform {
namespace {

template <typename Lookup>
ConsoleUser fromAccount(Lookup lookup) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown account can return 0 with found left null, so both are checked.
  if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  // The name points into buffer and is copied here before the buffer goes.
  return ConsoleUser{entry.pw_name, entry.pw_uid, entry.pw_gid};
}

}  // namespace

ConsoleUser consoleUserForUid(uid_t uid) {
  return fromAccount([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buffer, size, found);
  });
}

ConsoleUser consoleUserForName(const std::string& name) {
  return fromAccount([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

}  // namespace platform
