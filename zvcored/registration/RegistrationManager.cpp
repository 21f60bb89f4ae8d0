#include "zvcored/registration/RegistrationManager.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <asio/post.hpp>
#include <ctime>

#include "base/config/names/Constants.h"
#include "base/config/util/Base64.h"
#include "base/security/SecurityUtilities.h"
#include "base/triggers/RepeatingTimer.h"
#include "zvcored/registration/InstalledAgents.h"
#include "zvcored/server/CoreClientRequest.h"

namespace zv {

RegistrationManager::RegistrationManager(AgentConfiguration& agentConfiguration,
                                         std::shared_ptr<RegistrationClientItems> clientItems,
                                         asio::any_io_executor executor,
                                         std::unique_ptr<ManagerTimer> timer, Clock now)
    : logger_(std::string(Constants::ZVCore::bundleID), "agentregistration"),
      agentConfiguration_(agentConfiguration),
      clientItems_(std::move(clientItems)),
      strand_(asio::make_strand(std::move(executor))),
      timer_(timer ? std::move(timer) : ManagerTimer::repeating(strand_, kDueNow)),
      now_(std::move(now)) {}

std::shared_ptr<RegistrationManager> RegistrationManager::make(
    AgentConfiguration& agentConfiguration, std::shared_ptr<RegistrationClientItems> clientItems,
    asio::any_io_executor executor, std::unique_ptr<ManagerTimer> timer, Clock now) {
  return std::shared_ptr<RegistrationManager>(
      new RegistrationManager(agentConfiguration, std::move(clientItems), std::move(executor),
                              std::move(timer), std::move(now)));
}

void RegistrationManager::start() {
  std::weak_ptr<RegistrationManager> weak = shared_from_this();
  // The posted start holds the manager only weakly too: one released before it runs is gone.
  asio::post(strand_, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    // The first attempt, due now, brings the secret: a stop or a failure while the last reply
    // was applied may have left the agent registered without it.
    if (self->registeredWithoutSharedSecret())
      self->logger_.notice(
          "The agent is registered but holds no shared secret; registering again to get one.");
    self->timer_->setEventHandler([weak] {
      const auto manager = weak.lock();
      if (!manager) return;
      asio::post(manager->strand_, [weak] {
        if (const auto current = weak.lock()) current->performRegistering();
      });
    });
    self->timer_->resume();
  });
}

void RegistrationManager::registerAgent() {
  logger_.info("Registering...");
  asio::post(strand_, [self = shared_from_this()] { self->timer_->setTimeInterval(kDueNow); });
}

bool RegistrationManager::registeredWithoutSharedSecret() const {
  if (!agentConfiguration_.platformId()) return false;
  const auto database = clientItems_->clientItemDatabase();
  if (!database) return false;
  const auto secret = database->encryptedClientPassword(agentConfiguration_.agentId().uuidValue());
  return secret && !*secret;
}

bool RegistrationManager::isClientError(const RegistrationCallError& error) {
  const auto status = error.responseCode();
  return status && *status >= 400 && *status <= 499;
}

std::string RegistrationManager::nextRegistrationTime() const {
  // The interval comes from the configuration file and may exceed what the clock can count;
  // the timer waits at most a century, so that is the longest wait the log can announce.
  const std::chrono::duration<double> interval(timer_->timeInterval());
  const auto wait = !(interval.count() > 0) ? std::chrono::duration<double>::zero()
                                            : std::min(interval, RepeatingTimer::kLongestInterval);
  const auto next = now_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(next);
  return fmt::format("{:%b %d, %Y at %H:%M:%S} UTC", fmt::gmtime(seconds));
}

void RegistrationManager::updateTimeIntervalAndLog(const RegistrationCallError& error) {
  logger_.error("Agent registration failed: {}", error.description());
  const double doubled = 2 * timer_->timeInterval();
  if (isClientError(error) || doubled >= kMaxRetryInterval) {
    timer_->setTimeInterval(kMaxRetryInterval);
  } else {
    timer_->setTimeInterval(doubled);
  }
  logger_.info("Next registration at {}.", nextRegistrationTime());
}

void RegistrationManager::performRegistering() {
  if (timer_->timeInterval() == kDueNow) {
    timer_->setTimeInterval(agentConfiguration_.initialRegistrationTime());
  }
  // The install code is a credential: the log says only whether one is configured.
  logger_.info("Attempting to register to \"{}\"; install code {}; AgentId \"{}\".",
               agentConfiguration_.baseUrl().value_or(""),
               agentConfiguration_.installCode() ? "present" : "absent",
               agentConfiguration_.agentId().uuidString());

  const auto installed = InstalledAgents::scan();
  if (!installed) {
    updateTimeIntervalAndLog(installed.error());
    return;
  }
  auto client = CoreClientRequest::make(agentConfiguration_);
  if (!client) {
    updateTimeIntervalAndLog(client.error());
    return;
  }
  auto reply = (*client)->registerAgent(agentConfiguration_.installCode(), installed->agents);
  // Before the store is waited for: what it applied meanwhile is newer than this reply.
  const auto answered = std::chrono::steady_clock::now();
  if (!reply) {
    updateTimeIntervalAndLog(reply.error());
    return;
  }
  apply(*reply, answered);
}

void RegistrationManager::apply(const PlatformRegistration& reply,
                                std::chrono::steady_clock::time_point answered) {
  logger_.info(
      "Received registration from platform: \"{}\", was registered: {}, policies: {}, server "
      "override URL = {}",
      reply.instanceId.uuidString(), reply.registered ? "true" : "false",
      reply.applicablePolicies ? reply.applicablePolicies->size() : 0,
      reply.postRegistrationServerUrl.value_or("<none>"));
  agentConfiguration_.updateInstallCode(std::nullopt);
  // The platform id first: the URL override derives the client item database's name from it.
  agentConfiguration_.updatePlatformId(reply.instanceId);
  agentConfiguration_.updateBaseUrlOverride(reply.postRegistrationServerUrl);
  // A reply that cannot be kept (its store not made, the configuration naming it not saved) is
  // no registration: the attempt fails, and the next comes at the failures' interval rather
  // than a registration time later. Enforcement keeps the store the saved configuration names.
  if (!clientItems_->updateDatabaseIfNeeded()) {
    updateTimeIntervalAndLog(RegistrationCallError::Code::clientItemDatabaseUnavailable);
    return;
  }
  trustServerCertificate(reply);
  if (auto saved = agentConfiguration_.save(std::string(Constants::File::agentConfiguration));
      !saved) {
    logger_.error("Registration failed to save agent configuration: {}", saved.error().message());
    updateTimeIntervalAndLog(RegistrationCallError::ConfigurationNotSaved{saved.error()});
    return;
  }
  if (reply.applicablePolicies) processApplicablePolicies(*reply.applicablePolicies, answered);
  if (reply.sharedSecretBase64) storeSharedSecret(*reply.sharedSecretBase64);
}

void RegistrationManager::trustServerCertificate(const PlatformRegistration& reply) {
  if (!reply.serverCertificates || reply.serverCertificates->empty()) return;
  const auto der = base64Decode(reply.serverCertificates->front());
  if (!der) return;
  // The agent's own key store, never the operating system's trust store.
  auto added = SecurityUtilities::addCertificate(*der, platform::PreferenceDomain::System);
  if (!added) {
    logger_.error("Failed save certificate to keychain: {}", added.error().description());
    return;
  }
  agentConfiguration_.updateCurrentServerCertificateThumbprint(added->sha1Fingerprint());
}

void RegistrationManager::processApplicablePolicies(
    const std::vector<ClientItemDigest>& policies, std::chrono::steady_clock::time_point answered) {
  timer_->setTimeInterval(agentConfiguration_.registrationTime());
  logger_.info(
      "Agent has {} applicable policies and is considered registered. Next registration at {}.",
      policies.size(), nextRegistrationTime());
  logger_.info("Registration attempting to process applicable policies...");
  const auto summaries = clientItems_->processApplicableDigests(policies, answered);
  if (!summaries) {
    logger_.error("Registration failed to process applicable policies: {}", summaries.error());
    return;
  }
  // Overtaken by a newer answer, which the store has named.
  if (!*summaries) return;
  std::map<ClientItemSummary::Status, long> counts;
  for (const auto& [id, summary] : **summaries) ++counts[summary.status()];
  using Status = ClientItemSummary::Status;
  logger_.info(
      "On registration, {} applicable policies are up-to-date, {} added, {} updated, {} "
      "removed.",
      counts[Status::UpToDate], counts[Status::Added], counts[Status::Updated],
      counts[Status::Removed]);
  logger_.info("Registration processed applicable policies.");
}

void RegistrationManager::storeSharedSecret(const std::string& sharedSecret) {
  const auto certificate = agentConfiguration_.agentCertificate();
  if (!certificate) return;
  // Stored as received, Base64 text and all, so the reader gets back exactly that text.
  auto encrypted = SecurityUtilities::encrypt(sharedSecret, *certificate, TextEncoding::Utf8);
  if (!encrypted) {
    logger_.error("Failed to store shared secret: {}", encrypted.error().description());
    return;
  }
  const auto database = clientItems_->clientItemDatabase();
  if (!database) return;
  auto stored = database->addEncryptedClientPassword(agentConfiguration_.agentId().uuidValue(), "",
                                                     *encrypted);
  if (!stored) logger_.error("Failed to store shared secret: {}", stored.error().description());
}

}  // namespace zv
