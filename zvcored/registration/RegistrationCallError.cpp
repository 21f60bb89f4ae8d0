/*
 * Gives a registration failure its text and, where there is one, its server status. The text comes
 * from visiting the stored variant, so it depends on which kind of error was kept.
 */
#include "zvcored/registration/RegistrationCallError.h"

namespace zv {
namespace {

// One overload for each alternative of the variant; a new alternative needs a matching one here
// for the visit to compile.
struct Describe {
  std::string operator()(RegistrationCallError::Code code) const {
    switch (code) {
      case RegistrationCallError::Code::installedAgentsMissing:
        return "The required installed agents are missing.";
      case RegistrationCallError::Code::clientItemDatabaseUnavailable:
        return "The client item database of the server could not be opened.";
    }
    return {};
  }
  // Its own struct keeps this apart from a bare error code, which stands for a failed folder
  // listing.
  std::string operator()(const RegistrationCallError::ConfigurationNotSaved& notSaved) const {
    return "The agent configuration could not be saved: " + notSaved.error.message();
  }
  std::string operator()(const std::error_code& error) const {
    return "The installed agents could not be listed: " + error.message();
  }
  std::string operator()(const SystemConfigError& error) const { return error.description(); }
  std::string operator()(const ServerCallError& error) const { return error.description(); }
};

}  // namespace

// Empty for any failure that is not a server call error, and also when the server call error
// itself has no status.
std::optional<int> RegistrationCallError::responseCode() const {
  const auto* error = serverCallError();
  return error ? error->responseCode() : std::nullopt;
}

std::string RegistrationCallError::description() const { return std::visit(Describe{}, value_); }

}  // namespace zv
