/*
 * Turns incoming XPC calls into jobs on a serial queue, and each job's outcome into the reply its
 * caller gets. Provisioning and password randomizing share one pattern: fetch the server
 * certificate, wrap it in an encryptor, make a command, run the account work inside invoke, then
 * hand invoke's result to settle. Jobs capture a raw this and reach the daemon's services through
 * a reference, so the container must outlive this object, and the destructor drains the queue
 * before the members go.
 */
#include "localsecurity/xpc/LocalSecurityXPCInterface.h"

#include <string.h>

#include "base/config/names/AppInfo.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/security/SecurityUtilities.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalUserGroupInventoryCommand.h"
#include "localsecurity/passwords/WebEncryptor.h"
#include "localsecurity/provision/ProvisionSecurityCommand.h"
#include "localsecurity/randomize/RandomizePasswordCommand.h"
#include "localsecurity/recovery/ChangeRecovery.h"
#include "localsecurity/serviceaccount/LocalSecurityAgent.h"
#include "localsecurity/xpc/LocalSecurityXPCInterfaceError.h"
#include "platform/root/SystemRoot.h"

namespace zv::localsecurity {
namespace {

using Error = LocalSecurityXPCInterfaceError;

constexpr std::string_view kProvisioningWithoutCertificate =
    "Error in provisionLocalUser: Could not retrieve server certificate";

// The just-in-time membership file, below the agent directory.
constexpr std::string_view kJITDatabaseInAgentDirectory = "JIT/jit.db";

// A provisioning command's error as it crosses to the caller.
platform::XpcError provisionError(const ProvisionSecurityError& error) {
  return {"ProvisionSecurityCommand.Error", static_cast<long>(error.code), error.description()};
}

platform::XpcError parametersError(const RandomizePasswordParameters::Error& error) {
  return {"RandomizePasswordParameters.Error", static_cast<long>(error.code()),
          error.description()};
}

// For the log only. A size above 1 means an entry already follows the brace, so a comma is due:
// a=1 and b=2 give "{a = 1, b = 2}", and an empty map gives "{}".
std::string describe(const std::map<std::string, std::string>& parameters) {
  std::string text = "{";
  for (const auto& [key, value] : parameters)
    text += (text.size() > 1 ? ", " : "") + key + " = " + value;
  return text + "}";
}

}  // namespace

LocalSecurityXPCInterface::LocalSecurityXPCInterface(DependencyContainer& services,
                                                     std::shared_ptr<AsyncTaskQueue> queue)
    : services_(services),
      queue_(std::move(queue)),
      logger_(localSecurityLogger(LogCategory::xpcInterface)) {}

// Queued jobs still use services_ and logger_, so they must end before the members are destroyed.
// This joins the queue even if another holder shares it, and that holder may not add to it
// afterwards.
LocalSecurityXPCInterface::~LocalSecurityXPCInterface() { queue_->finish(); }

void LocalSecurityXPCInterface::reportVersion(platform::XpcReply<std::string> reply) {
  const auto version = AppInfo().version();
  logger_.info("{} version = {}", Constants::ZVLocalSecurity::shortDaemonName, version);
  reply(version);
}

void LocalSecurityXPCInterface::recoverUnreportedChanges() {
  // The qualified name selects the free function of the namespace; unqualified, it would find this
  // member, which takes no argument.
  queue_->add([this] { localsecurity::recoverUnreportedChanges(services_); });
}

void LocalSecurityXPCInterface::localUserGroupInventory(Uuid policyId) {
  queue_->add([this, policyId] {
    auto command = LocalUserGroupInventoryCommand::make(services_, policyId);
    // This request carries no reply, so the log is the one place where a failure to make the
    // command shows.
    if (!command) {
      logger_.error("Unable to perform LocalUserGroupInventory command: {}",
                    command.error().description());
      return;
    }
    auto& inventory = **command;
    inventory.invoke(std::nullopt, [&inventory] { return inventory.inventoryLocalAccounts(); });
  });
}

void LocalSecurityXPCInterface::provisionSecurity(Uuid policyId,
                                                  std::vector<std::string> userContracts,
                                                  std::vector<std::string> groupContracts,
                                                  ErrorReply reply) {
  // The job owns the lists and the reply, because this call returns before the job runs and
  // references to its parameters would dangle.
  queue_->add([this, policyId, users = std::move(userContracts), groups = std::move(groupContracts),
               reply = std::move(reply)] { reply(provision(policyId, users, groups)); });
}

void LocalSecurityXPCInterface::provisionLocalUser(Uuid policyId, std::string contract,
                                                   ErrorReply reply) {
  queue_->add([this, policyId, contract = std::move(contract), reply = std::move(reply)] {
    // One contract becomes a list of one beside an empty group list, so this takes the same path
    // as provisionSecurity. The messages logged there name provisionLocalUser for group requests
    // too.
    reply(provision(policyId, {contract}, {}));
  });
}

void LocalSecurityXPCInterface::provisionLocalGroup(Uuid policyId, std::string contract,
                                                    ErrorReply reply) {
  queue_->add([this, policyId, contract = std::move(contract), reply = std::move(reply)] {
    reply(provision(policyId, {}, {contract}));
  });
}

void LocalSecurityXPCInterface::randomizePassword(Uuid policyId,
                                                  std::map<std::string, std::string> parameters,
                                                  ErrorReply reply) {
  queue_->add([this, policyId, parameters = std::move(parameters), reply = std::move(reply)] {
    // Fetched before a password is made, so a missing certificate ends the job with the account
    // untouched. Each early exit here must reply and return, to keep to a single reply.
    auto certificate = retrieveServerCertificate();
    if (!certificate) {
      reply(Error{Error::Code::serverCertificateNotFound}.xpcError());
      return;
    }
    auto command = RandomizePasswordCommand::make(
        services_, policyId, std::make_shared<MacWebEncryptor>(std::move(*certificate)));
    logger_.debug("LocalSecurityXPCInterface randomizePassword parameters are: {}",
                  describe(parameters));
    const auto options = RandomizePasswordParameters::fromParameters(parameters);
    if (!options) {
      logger_.error("Unable to interpret command parameters: {}", options.error().description());
      reply(parametersError(options.error()));
      return;
    }
    // Lives outside the closure because it is needed after invoke: empty means no password was
    // set, while a value means one was, whether or not the server heard of it. The closure's
    // result tells invoke which of the two happened.
    std::optional<std::string> password;
    const auto sent = command->invoke(std::nullopt, [&] {
      password = command->randomizePassword(*options);
      return password.has_value();
    });
    // A password the server was not told of is put back: it would be one nobody knows.
    const bool stands = command->settle(sent);
    // A plain memset of a buffer about to die may be optimized away; explicit_bzero is not. Wiping
    // clears the characters but leaves the optional engaged, so the test below still tells whether
    // a password was made.
    if (password) explicit_bzero(password->data(), password->size());
    // Both failures give the caller the same error: no password was made, or one was made but did
    // not stand after settling.
    if (!password || !stands) {
      reply(Error{Error::Code::passwordUpdateFailed}.xpcError());
      return;
    }
    reply(std::nullopt);
  });
}

void LocalSecurityXPCInterface::provisionServiceAccount(Uuid credentialId,
                                                        platform::XpcReply<bool> reply) {
  queue_->add([this, credentialId, reply = std::move(reply)] {
    // Processing comes first, so that the check below sees the state it leaves. The reply reflects
    // that state rather than the outcome of this run, and exists() is asked only of a valid
    // account.
    LocalSecurityAgent(services_).process(credentialId);
    const auto serviceAccount =
        services_.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount);
    const bool configured = serviceAccount->isValid() && serviceAccount->exists();
    reply(configured);
    logger_.info("Local Security Agent is {} for Secure Token support.",
                 configured ? "configured" : "not configured");
  });
}

std::optional<platform::XpcError> LocalSecurityXPCInterface::provision(
    const Uuid& policyId, const std::vector<std::string>& users,
    const std::vector<std::string>& groups) {
  auto certificate = retrieveServerCertificate();
  if (!certificate) {
    logger_.error("{}", kProvisioningWithoutCertificate);
    return Error{Error::Code::serverCertificateNotFound}.xpcError();
  }
  const auto configuration =
      services_.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration);
  // With an agent directory of "/a" this is "/a/JIT/jit.db", then mapped by SystemRoot. The
  // constant must stay relative: joining an absolute path would discard the agent directory.
  const auto jitDatabase = platform::SystemRoot::resolve(
      std::filesystem::path(configuration->agentDirectory()) / kJITDatabaseInAgentDirectory);
  auto command = ProvisionSecurityCommand::make(
      services_, policyId, std::make_shared<MacWebEncryptor>(std::move(*certificate)), jitDatabase);
  // Making this command can fail, unlike the randomizing one, and at this point no contract has
  // been applied.
  if (!command) {
    logger_.error("Error in provisionLocalUser when creating ProvisionSecurityCommand: {}",
                  command.error().description());
    return provisionError(command.error());
  }
  auto& provisioning = **command;
  // The closure's result decides whether a report is due: true when the contracts changed
  // something, false when there is nothing to tell the server.
  const auto sent = provisioning.invoke(std::nullopt, [&] {
    const bool changed = provisioning.provision(users, groups);
    logger_.debug("Provision local user command completed and {} send a report",
                  changed ? "will" : "will not");
    return changed;
  });
  // Settled even when nothing changed. The outcome is not passed on, so a caller gets no error for
  // a report that failed to reach the server.
  provisioning.settle(sent);
  return std::nullopt;
}

std::optional<Certificate> LocalSecurityXPCInterface::retrieveServerCertificate() {
  const auto configuration =
      services_.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration);
  // Read at each call, so a thumbprint changed in the configuration takes effect with the next
  // job, without a restart.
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
  // Moved out explicitly, since the automatic move of a returned local does not reach the value
  // inside the lookup's result.
  return std::move(*certificate);
}

}  // namespace zv::localsecurity
