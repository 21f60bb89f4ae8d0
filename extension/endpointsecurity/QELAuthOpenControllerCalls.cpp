// The installer-open client's calls, made on the execution controller of the service container.
#include "enforcement/execution/QELExecutionController.h"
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
    candidate->source = package.source;
    candidate->pid = package.pid;
    candidate->ppid = package.ppid;
    candidate->uid = package.uid;
    candidate->gid = package.gid;
    candidate->vnodeId = package.vnodeId;
    auto& candidates = found->candidates();
    std::lock_guard lock(candidates.mutex);
    // A package candidate another process holds is never taken over.
    auto& slot = candidates.value[package.name];
    if (!slot || slot->pid == candidate->pid) slot = std::move(candidate);
  }
  void addRight(const std::string& right, std::int32_t pid) override {
    if (const auto found = controller()) found->addRight(right, pid);
  }
  std::vector<std::string> removeCandidatesWithSource(const std::string& source) override {
    std::vector<std::string> removed;
    const auto found = controller();
    if (!found) return removed;
    auto& candidates = found->candidates();
    std::lock_guard lock(candidates.mutex);
    for (const auto& [key, candidate] : candidates.value)
      if (candidate && candidate->source == source) removed.push_back(key);
    for (const auto& key : removed) candidates.value.erase(key);
    return removed;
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
