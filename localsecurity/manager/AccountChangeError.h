#pragma once

#include <optional>
#include <string>

#include "platform/directory/Directory.h"

namespace zv::localsecurity {

// Why the local account manager could not change an account: the operation, the user or group
// it was about, the attribute (or, for memberships, the group), and the reason.
struct AccountChangeError {
  enum class Code {
    couldNotSetPassword,
    couldNotSetProperty,
    couldNotAddUserToGroup,
    couldNotRemoveUserFromGroup,
    noSuchUser,
    noSuchGroup,
    groupAlreadyExists,
    couldNotCreateUser,
    couldNotCreateGroup,
    couldNotRemoveUser,
    couldNotRemoveGroup,
  };

  Code code;
  std::string name;
  std::optional<std::string> attribute;
  std::string failureReason;

  // "Open Directory returned an error (<code>): <description>" as the reason.
  static AccountChangeError wrapping(Code code, std::string name,
                                     std::optional<std::string> attribute,
                                     const platform::DirectoryError& error);
  std::string description() const;
};

}  // namespace zv::localsecurity
