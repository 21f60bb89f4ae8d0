/*
 * Passes the event provider's requests besides launches on to the execution controller and fills
 * the service container that launch evaluation reads. Each forwarded call takes a strong reference
 * under the lock, then calls the controller with the lock released, so a slow evaluation does not
 * block attach or other requests. A request that comes before attach, or after the controller is
 * destroyed, is dropped without a log line.
 */
#include "extension/endpointsecurity/QELLaunchDecisions.h"

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/actions/QELActionAppliers.h"

namespace qel {

void QELLaunchDecisions::ControllerCalls::attach(
    const std::shared_ptr<QELExecutionController>& controller) {
  std::lock_guard lock(mutex_);
  controller_ = controller;
}

std::shared_ptr<QELExecutionController> QELLaunchDecisions::ControllerCalls::controller() {
  std::lock_guard lock(mutex_);
  // Null both before attach and once the controller is gone, so callers need one test; otherwise
  // the result keeps the controller alive through the call.
  return controller_.lock();
}

void QELLaunchDecisions::ControllerCalls::saveServiceExecutionContext(
    const std::string& service, const std::string& requestorPid) {
  if (const auto target = controller()) target->saveServiceExecutionContext(service, requestorPid);
}

void QELLaunchDecisions::ControllerCalls::evaluateAuthorizationPetitionForBinary(
    DecisionMessage message, std::vector<std::string> rights) {
  if (const auto target = controller())
    target->evaluateAuthorizationPetitionForBinary(message, rights);
}

void QELLaunchDecisions::ControllerCalls::evaluateAuthorizationJudgementForBinary(
    DecisionMessage message, std::vector<std::string> notGranted) {
  if (const auto target = controller())
    target->evaluateAuthorizationJudgementForBinary(message, notGranted);
}

void QELLaunchDecisions::registerServices(const std::shared_ptr<QELExecutionController>& controller,
                                          QELEventController* eventController) {
  ServiceContainer::registerService<QELExecutionController>(controller);
  ServiceContainer::registerService<IExecutionControllerService>(controller);
  // The shared one can be null too, and null is then registered. Otherwise the pointer is built on
  // an empty owner, so releasing it deletes nothing.
  if (!eventController) eventController = QELEventController::sharedEventController();
  // The event database lives as long as the process; the container never owns it.
  ServiceContainer::registerService<IEventControllerService>(
      eventController
          ? std::shared_ptr<IEventControllerService>(
                std::shared_ptr<void>(), static_cast<IEventControllerService*>(eventController))
          : nullptr);
  QELActionAppliers::registerAll();
}

}  // namespace qel
