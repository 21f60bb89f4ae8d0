#include "localsecurity/xpc/LocalSecurityXPCInterface.h"

#include "base/config/names/AppInfo.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalUserGroupInventoryCommand.h"
#include "localsecurity/xpc/LocalSecurityXPCInterfaceError.h"

namespace zv::localsecurity {
namespace {

using Error = LocalSecurityXPCInterfaceError;

constexpr std::string_view kProvisioningWithoutCertificate =
    "Error in provisionLocalUser: Could not retrieve server certificate";

// What provisioning and password randomization answer until the daemon changes accounts.
platform::XpcError accountChangesNotAvailable() {
  return {std::string(kLogSubsystem), 1,
          "Provisioning and password randomization are not available in this version of the "
          "local security daemon."};
}

}  // namespace

LocalSecurityXPCInterface::LocalSecurityXPCInterface(DependencyContainer& services,
                                                     std::shared_ptr<AsyncTaskQueue> queue)
    : services_(services),
      queue_(std::move(queue)),
      logger_(localSecurityLogger(LogCategory::xpcInterface)) {}

LocalSecurityXPCInterface::~LocalSecurityXPCInterface() { queue_->finish(); }

void LocalSecurityXPCInterface::reportVersion(platform::XpcReply<std::string> reply) {
  const auto version = AppInfo().version();
  logger_.info("{} version = {}", Constants::ZVLocalSecurity::shortDaemonName, version);
  reply(version);
}

void LocalSecurityXPCInterface::localUserGroupInventory(Uuid policyId) {
  queue_->add([this, policyId] {
    auto command = LocalUserGroupInventoryCommand::make(services_, policyId);
    if (!command) {
      logger_.error("Unable to perform LocalUserGroupInventory command: {}",
                    command.error().description());
      return;
    }
    auto& inventory = **command;
    inventory.invoke(std::nullopt, [&inventory] { return inventory.inventoryLocalAccounts(); });
  });
}

void LocalSecurityXPCInterface::provisionSecurity(Uuid, std::vector<std::string>,
                                                  std::vector<std::string>, ErrorReply reply) {
  queue_->add(
      [this, reply = std::move(reply)] { changeAccounts(reply, kProvisioningWithoutCertificate); });
}

void LocalSecurityXPCInterface::provisionLocalUser(Uuid, std::string, ErrorReply reply) {
  queue_->add(
      [this, reply = std::move(reply)] { changeAccounts(reply, kProvisioningWithoutCertificate); });
}

void LocalSecurityXPCInterface::provisionLocalGroup(Uuid, std::string, ErrorReply reply) {
  queue_->add(
      [this, reply = std::move(reply)] { changeAccounts(reply, kProvisioningWithoutCertificate); });
}

void LocalSecurityXPCInterface::randomizePassword(Uuid, std::map<std::string, std::string>,
                                                  ErrorReply reply) {
  queue_->add([this, reply = std::move(reply)] { changeAccounts(reply, std::nullopt); });
}

void LocalSecurityXPCInterface::provisionServiceAccount(Uuid, platform::XpcReply<bool> reply) {
  queue_->add([this, reply = std::move(reply)] {
    // No service account is provisioned yet: it neither exists nor is valid.
    const bool configured = false;
    reply(configured);
    logger_.info("Local Security Agent is {} for Secure Token support.",
                 configured ? "configured" : "not configured");
  });
}

void LocalSecurityXPCInterface::changeAccounts(const ErrorReply& reply,
                                               std::optional<std::string_view> noCertificateLine) {
  if (!retrieveServerCertificate()) {
    if (noCertificateLine) logger_.error("{}", *noCertificateLine);
    reply(Error{Error::Code::serverCertificateNotFound}.xpcError());
    return;
  }
  const auto notAvailable = accountChangesNotAvailable();
  logger_.error("{}", notAvailable.description);
  reply(notAvailable);
}

std::optional<Certificate> LocalSecurityXPCInterface::retrieveServerCertificate() {
  const auto configuration =
      services_.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration);
  const auto thumbprint = configuration->currentServerCertificateThumbprint();
  if (!thumbprint) {
    logger_.error("Unable to retrieve server certificate: missing thumbprint");
    return std::nullopt;
  }
  auto certificate = SecurityUtilities::certificateWithFingerprint(*thumbprint);
  if (!certificate) {
    logger_.error("Unable to retrieve server certificate from keychain: {}",
                  certificate.error().description());
    return std::nullopt;
  }
  return std::move(*certificate);
}

}  // namespace zv::localsecurity
