#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Uuid.h"
#include "base/contracts/resources/CredentialContract.h"
#include "base/contracts/resources/PasswordChangeRequest.h"
#include "base/server/transport/AgentClientRequest.h"
#include "base/server/transport/ServerCallError.h"

namespace zv::localsecurity {

// The daemon's own three calls to the management server, on a fresh management-server client
// (so a fresh bearer token). Each call is one request that ends within the time limit of the
// setting "localSecurityServerCallTimeout" (60 s unless set); none retries or logs.
class LocalSecurityClientRequest {
 public:
  static constexpr std::string_view kTimeoutSetting = "localSecurityServerCallTimeout";
  static constexpr std::chrono::seconds kDefaultTimeout{60};

  template <typename T>
  using Result = std::expected<T, ServerCallError>;

  static Result<LocalSecurityClientRequest> make(AgentConfiguration& configuration);

  // GET credentials/<ID>: the credential, or ItemNotFound when the server answers null.
  Result<CredentialContract> credential(const Uuid& id) const;
  // POST lss passwordchanges: the id of the change the server authorized. The agent id is not
  // sent.
  Result<Uuid> requestPasswordChangeAuthority(const AgentIdentifier& agentId,
                                              const PasswordChangeRequest& request) const;
  // GET lss passwords/<ID>: the password as the server holds it.
  Result<std::string> requestPassword(const AgentIdentifier& agentId, const Uuid& userId) const;

 private:
  explicit LocalSecurityClientRequest(AgentClientRequest client) : client_(std::move(client)) {}

  AgentClientRequest client_;
};

}  // namespace zv::localsecurity
