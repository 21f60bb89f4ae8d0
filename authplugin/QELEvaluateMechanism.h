#pragma once

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "authplugin/ClientIdentity.h"
#include "authplugin/QELAuthorizationMechanism.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace qel {
class QELXPCConnection;
}

namespace authplugin {

class QelAuthPlugin;

// The plug-in's one mechanism. It identifies what is asked (the right, the requesting process,
// for a file-manager copy the application copied), asks the enforcement service, and answers
// the engine once: from the service's reply, a late answer on the notifier channel, an answer
// already given to the same process for the same right, or the credential window. The window
// also decides when the client cannot be identified, when the service says no policy applies,
// and when no answer comes within the answer time limit.
class QELEvaluateMechanism : public QELAuthorizationMechanism,
                             public std::enable_shared_from_this<QELEvaluateMechanism> {
 public:
  enum class Operation { undecided = 0, installer = 1, finderCopy = 2, right = 3 };

  QELEvaluateMechanism(QelAuthPlugin& plugin, ZvAuthEngineRef engine);
  ~QELEvaluateMechanism() override;

  ZvAuthStatus invoke() override;
  void retire() override;

  // Records the answer for the client's process and right (installers and rights of identified
  // clients), then answers the engine. Only the first answer counts.
  void setPluginMechanismResult(ZvAuthResult result);
  // A response of the enforcement service, as its events carry them.
  void applyResponse(std::optional<std::int64_t> response);
  void showDefaultWindow();

  Operation operation() const { return operation_; }
  const std::string& prompt() const { return prompt_; }

 private:
  // The application a file-manager copy's prompt names; a prompt quoting nothing may ask for
  // the notice of several applications moved at once.
  std::optional<std::string> applicationFromPrompt(const std::optional<std::string>& prompt);
  void handleMovingMultipleApps(const std::string& prompt);
  // A stored answer for the client applied; nothing stored records "asked".
  std::optional<std::int64_t> evaluateResponseForProcess();
  // The client's process as the lines name it: its pid and bundle path.
  std::string processKey() const;
  void askService(const std::function<void(const platform::XpcRemoteProxy&)>& send);
  void startAnswerTimer();
  void invokeForRight(const std::string& right, const std::string& clientPath);
  bool answered();
  void runWindow();
  void finish(ZvAuthResult result, bool record);

  QelAuthPlugin& plugin_;
  Operation operation_ = Operation::undecided;
  std::optional<ClientIdentity> client_;
  std::string right_;
  std::string prompt_;
  std::mutex mutex_;
  bool answered_ = false;
  std::shared_ptr<qel::QELXPCConnection> request_;
  std::shared_ptr<asio::steady_timer> answerTimer_;
  platform::Logger log_{"com.velmora.qel.authplugin", "authd"};
};

}  // namespace authplugin
