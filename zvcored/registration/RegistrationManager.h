#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "platform/log/Logger.h"
#include "zvcored/core/ManagerTimer.h"
#include "zvcored/registration/PlatformRegistration.h"
#include "zvcored/registration/RegistrationCallError.h"
#include "zvcored/registration/RegistrationClientItems.h"

namespace zv {

// Keeps the agent registered with the management server, for as long as the process runs.
// Each tick of its timer makes one attempt; what the attempt meets sets the next interval:
// - an interval of exactly 1 s means "due now" (at creation and after registerAgent()); the
//   attempt first sets the initial registration time (60 s by default);
// - a failure doubles the interval while the double stays below 86400 s, else sets 86400 s;
//   a 4xx answer sets 86400 s at once;
// - a reply listing the applicable policies (an empty list counts) sets the registration time
//   (86400 s by default); a reply without them leaves the interval as it is.
// - a reply's applicable policies are not applied when the client item store has applied
//   newer ones since the reply came (a synchronisation that waited for the store before it);
// - a reply that cannot be kept (the server's client item database cannot be opened, or the
//   configuration cannot be saved) ends the attempt as a failure does, before its policies
//   and shared secret are handled.
// Every reply uses up the install code and rewrites the configuration file with the platform
// id, the server URL override and the trusted server certificate's thumbprint; the certificate
// goes into the agent's own System keychain and the shared secret, encrypted for the agent
// certificate, into the client item database. Attempts run one at a time on the manager's
// strand, in tick order. The first attempt comes one second after start() whatever the state,
// so an agent left registered without its shared secret gets one again at once.
class RegistrationManager : public std::enable_shared_from_this<RegistrationManager> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr double kMaxRetryInterval = 86400;
  static constexpr double kDueNow = 1.0;

  // Without a timer, a repeating timer on the manager's strand.
  static std::shared_ptr<RegistrationManager> make(
      AgentConfiguration& agentConfiguration, std::shared_ptr<RegistrationClientItems> clientItems,
      asio::any_io_executor executor, std::unique_ptr<ManagerTimer> timer = nullptr,
      Clock now = [] { return std::chrono::system_clock::now(); });

  RegistrationManager(const RegistrationManager&) = delete;
  RegistrationManager& operator=(const RegistrationManager&) = delete;

  // Arms the timer: the first attempt one second later.
  void start();
  // Starts the cycle afresh: the next attempt one second from now. Returns at once.
  void registerAgent();
  // One attempt, on the calling thread; the timer's ticks run it on the manager's strand.
  void performRegistering();

  // True only for a reply whose status failed validation and lies in 400 to 499.
  static bool isClientError(const RegistrationCallError& error);

 private:
  RegistrationManager(AgentConfiguration& agentConfiguration,
                      std::shared_ptr<RegistrationClientItems> clientItems,
                      asio::any_io_executor executor, std::unique_ptr<ManagerTimer> timer,
                      Clock now);

  bool registeredWithoutSharedSecret() const;
  void updateTimeIntervalAndLog(const RegistrationCallError& error);
  void apply(const PlatformRegistration& reply, std::chrono::steady_clock::time_point answered);
  void trustServerCertificate(const PlatformRegistration& reply);
  void processApplicablePolicies(const std::vector<ClientItemDigest>& policies,
                                 std::chrono::steady_clock::time_point answered);
  void storeSharedSecret(const std::string& sharedSecret);
  std::string nextRegistrationTime() const;

  platform::Logger logger_;
  AgentConfiguration& agentConfiguration_;
  std::shared_ptr<RegistrationClientItems> clientItems_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<ManagerTimer> timer_;
  Clock now_;
};

}  // namespace zv
