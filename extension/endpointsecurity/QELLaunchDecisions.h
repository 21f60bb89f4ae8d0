#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension/endpointsecurity/QELEndpointSecurityManager.h"

namespace qel {

class QELEventController;
class QELExecutionController;

// Joins the event provider and the execution controller into the launch path: the provider's
// requests besides launches reach the controller, and the evaluation finds the controller, the
// event database and the action appliers in the service container.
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
  // (the service's shared one when null) and the action appliers: what the launch path looks
  // up. The launches themselves reach the controller through the application's one
  // dispatcher (QELApplication::evaluate).
  static void registerServices(const std::shared_ptr<QELExecutionController>& controller,
                               QELEventController* eventController = nullptr);
};

}  // namespace qel
