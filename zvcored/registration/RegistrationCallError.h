#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "base/config/identity/SystemConfig.h"
#include "base/server/transport/ServerCallError.h"

namespace zv {

// Why a registration attempt failed: before or while it talked to the server, or because what
// the server answered could not be kept.
class RegistrationCallError {
 public:
  enum class Code {
    installedAgentsMissing,  // "The required installed agents are missing."
    // "The client item database of the server could not be opened."
    clientItemDatabaseUnavailable,
  };
  // The configuration holding the reply could not be written.
  struct ConfigurationNotSaved {
    std::error_code error;
  };
  // A folder of installed agents that cannot be listed is a file system error.
  using Value = std::variant<Code, std::error_code, SystemConfigError, ServerCallError,
                             ConfigurationNotSaved>;

  RegistrationCallError(Code code) : value_(code) {}
  RegistrationCallError(std::error_code error) : value_(error) {}
  RegistrationCallError(SystemConfigError error) : value_(std::move(error)) {}
  RegistrationCallError(ServerCallError error) : value_(std::move(error)) {}
  RegistrationCallError(ConfigurationNotSaved notSaved) : value_(notSaved) {}

  const Value& value() const { return value_; }
  const ServerCallError* serverCallError() const { return std::get_if<ServerCallError>(&value_); }
  // The status of a server reply that failed validation.
  std::optional<int> responseCode() const;
  std::string description() const;

 private:
  Value value_;
};

}  // namespace zv
