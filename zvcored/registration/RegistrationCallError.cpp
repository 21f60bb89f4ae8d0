#include "zvcored/registration/RegistrationCallError.h"

namespace zv {
namespace {

struct Describe {
  std::string operator()(RegistrationCallError::Code) const {
    return "The required installed agents are missing.";
  }
  std::string operator()(const std::error_code& error) const {
    return "The installed agents could not be listed: " + error.message();
  }
  std::string operator()(const SystemConfigError& error) const { return error.description(); }
  std::string operator()(const ServerCallError& error) const { return error.description(); }
};

}  // namespace

std::optional<int> RegistrationCallError::responseCode() const {
  const auto* error = serverCallError();
  return error ? error->responseCode() : std::nullopt;
}

std::string RegistrationCallError::description() const { return std::visit(Describe{}, value_); }

}  // namespace zv
