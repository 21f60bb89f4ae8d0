#pragma once

#include <string>
#include <string_view>

#include "platform/log/Logger.h"

namespace zv::localsecurity {

// Every line of the local security daemon's own parts goes to its subsystem, one category per
// part; the base library's objects in the daemon log under the common subsystem.
inline constexpr std::string_view kLogSubsystem = "com.velmora.zv.localsecurity";

namespace LogCategory {
inline constexpr std::string_view daemon = "localsecurityd";
inline constexpr std::string_view xpcInterface = "xpcinterface";
inline constexpr std::string_view command = "localsecuritycommand";
inline constexpr std::string_view inventory = "localusergroupinventory";
inline constexpr std::string_view accountManager = "localaccountmanager";
inline constexpr std::string_view localAccount = "localaccount";
inline constexpr std::string_view odRecord = "odrecord";
inline constexpr std::string_view membership = "membership";
inline constexpr std::string_view serviceAccount = "serviceaccount";
inline constexpr std::string_view randomizePassword = "randomizepassword";
inline constexpr std::string_view localSecurityAgent = "localsecurityagent";
inline constexpr std::string_view webEncryptor = "webencryptor";
inline constexpr std::string_view clientPasswordManager = "clientpasswordmanager";
inline constexpr std::string_view provisionSecurity = "provisionsecurity";
inline constexpr std::string_view jitDatabase = "jitdatabase";
inline constexpr std::string_view changeJournal = "changejournal";
}  // namespace LogCategory

inline platform::Logger localSecurityLogger(std::string_view category) {
  return platform::Logger(std::string(kLogSubsystem), std::string(category));
}

}  // namespace zv::localsecurity
