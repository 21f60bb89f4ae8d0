// The installer-open client's calls, made on the execution controller of the service container.
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/helpers/ProcessList.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"

namespace qel {
namespace {

// Looks the controller up anew for each call rather than keeping it, so it may be there for one
// call and gone for the next. Each method therefore has its own answer for a missing controller,
// and the shared pointer it holds keeps the controller alive until the call returns.
class ExecutionControllerOpenCalls final : public AuthOpenControllerCalls {
 public:
  bool available() override { return controller() != nullptr; }
  std::string currentPKG() override {
    const auto found = controller();
    return found ? found->currentPKG() : std::string();
  }
  void setCurrentPKG(std::string path) override {
    if (const auto found = controller()) found->setCurrentPKG(std::move(path));
  }
  bool hasCandidateNamed(const std::string& name) override {
    const auto found = controller();
    return found && found->candidateWithName(name) != nullptr;
  }
  void sendInstallerPackageStoredEvent(const QELStoredEvent& event) override {
    if (const auto found = controller()) found->sendInstallerPackageStoredEvent(event);
  }
  void evaluatePoliciesForInstallerPackage(QELStoredEvent& event) override {
    // Without a controller the event stays as it was, with no response added; the caller has to
    // cope with an absent response.
    if (const auto found = controller()) found->evaluatePoliciesForInstallerPackage(event);
  }
  // Copies the opened package into a candidate of the package type and passes back the
  // controller's result. Without a controller nothing is recorded and the opener's own pid is
  // returned.
  std::int32_t recordPackageCandidate(const PackageCandidate& opened,
                                      bool stillEvaluating) override {
    const auto found = controller();
    if (!found) return opened.pid;
    QELCandidate candidate;
    candidate.type = QELCandidate::kTypePackage;
    candidate.name = opened.name;
    candidate.source = opened.source;
    candidate.pid = opened.pid;
    candidate.ppid = opened.ppid;
    candidate.uid = opened.uid;
    candidate.gid = opened.gid;
    candidate.vnodeId = opened.vnodeId;
    // The opener's details carry no process name, so it is looked up from the pid at the time of
    // recording.
    candidate.processName = processName(opened.pid);
    return found->recordInstallerPackageCandidate(candidate, stillEvaluating);
  }
  std::vector<std::string> removeCandidatesWithSource(const std::string& source) override {
    const auto found = controller();
    return found ? found->dropCandidatesForPackage(source) : std::vector<std::string>{};
  }

 private:
  static std::shared_ptr<QELExecutionController> controller() {
    return ServiceContainer::getService<QELExecutionController>();
  }
};

}  // namespace

std::shared_ptr<AuthOpenControllerCalls> executionControllerOpenCalls() {
  return std::make_shared<ExecutionControllerOpenCalls>();
}

}  // namespace qel
