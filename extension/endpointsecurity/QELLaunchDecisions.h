#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension/endpointsecurity/QELEndpointSecurityManager.h"

namespace qel {

class QELEventController;
class QELExecutionController;

// Joins the event provider and the execution controller into the launch path: every launch
// buffer the provider holds goes to the controller's decision, and the evaluation finds the
// controller, the event database and the action appliers in the service container.
class QELLaunchDecisions {
 public:
  // The provider's requests besides launches, forwarded to the controller once it is attached
  // (the provider is made first, the controller over it). Holds the controller weakly: the
  // controller holds the provider.
  class ControllerCalls final : public EsExecutionControllerCalls {
   public:
    void attach(const std::shared_ptr<QELExecutionController>& controller);
    void saveServiceExecutionContext(const std::string& service,
                                     const std::string& requestorPid) override;
    void evaluateAuthorizationPetitionForBinary(DecisionMessage message,
                                                std::vector<std::string> rights) override;
    void evaluateAuthorizationJudgementForBinary(DecisionMessage message,
                                                 std::vector<std::string> notGranted) override;

   private:
    std::shared_ptr<QELExecutionController> controller();
    std::mutex mutex_;
    std::weak_ptr<QELExecutionController> controller_;
  };

  // Registers the controller (as itself and as the evaluator's view of it), the event database
  // (the service's shared one when null) and the action appliers, then installs the decision
  // callback, which holds the controller weakly: a launch that arrives after the controller is
  // gone is answered "no policy".
  static void connect(QELEventProvider& provider,
                      const std::shared_ptr<QELExecutionController>& controller,
                      QELEventController* eventController = nullptr);
  // The two halves of connect(): the registrations alone, for a caller that installs its own
  // decision callback, and the callback itself.
  static void registerServices(const std::shared_ptr<QELExecutionController>& controller,
                               QELEventController* eventController = nullptr);
  static QELEventProvider::DecisionCallback decisionCallback(
      QELEventProvider& provider, const std::shared_ptr<QELExecutionController>& controller);
};

}  // namespace qel
