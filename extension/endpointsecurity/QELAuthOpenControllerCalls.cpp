// The installer-open client's calls, made on the execution controller of the service container.
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/helpers/ProcessList.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"

namespace qel {
namespace {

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
    if (!found) return false;
    auto& candidates = found->candidates();
    std::lock_guard lock(candidates.mutex);
    const auto held = candidates.value.find(name);
    return held != candidates.value.end() && held->second;
  }
  void sendInstallerPackageStoredEvent(const QELStoredEvent& event) override {
    if (const auto found = controller()) found->sendInstallerPackageStoredEvent(event);
  }
  void evaluatePoliciesForInstallerPackage(QELStoredEvent& event) override {
    if (const auto found = controller()) found->evaluatePoliciesForInstallerPackage(event);
  }
  ExistingCandidate updateCandidatePid(const std::string& name, std::int32_t pid) override {
    const auto found = controller();
    if (!found) return ExistingCandidate::None;
    auto& candidates = found->candidates();
    std::lock_guard lock(candidates.mutex);
    const auto held = candidates.value.find(name);
    if (held == candidates.value.end() || !held->second) return ExistingCandidate::None;
    if (held->second->pid == pid) return ExistingCandidate::SamePid;
    held->second->pid = pid;
    return ExistingCandidate::PidUpdated;
  }
  void queueCandidate(const PackageCandidate& package) override {
    const auto found = controller();
    if (!found) return;
    auto candidate = std::make_shared<QELCandidate>();
    candidate->type = QELCandidate::kTypePackage;
    candidate->name = package.name;
    candidate->source = package.source;
    candidate->pid = package.pid;
    candidate->ppid = package.ppid;
    candidate->uid = package.uid;
    candidate->gid = package.gid;
    candidate->vnodeId = package.vnodeId;
    candidate->processName = processName(package.pid);
    // The controller's queueing never lets a package candidate take another process's place.
    found->queueCandidate(std::move(candidate));
  }
  void addRight(const std::string& right, std::int32_t pid) override {
    if (const auto found = controller()) found->addRight(right, pid);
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
