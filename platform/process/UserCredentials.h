#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Who a command runs as when it must act for a user rather than for the calling daemon: the
// account's ids, every group it belongs to, and its home folder and name for the environment.
struct UserCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::filesystem::path home;
};

// The account of a user id from the password and group databases; fails with a reason for an
// id that has no account.
std::expected<UserCredentials, std::string> userCredentials(uid_t uid);

// The name of the account with the user id, or the id in decimal when no account has it (or
// the account database cannot be read): for texts that show who asks.
std::string accountNameOrId(uid_t uid);

}  // namespace platform
