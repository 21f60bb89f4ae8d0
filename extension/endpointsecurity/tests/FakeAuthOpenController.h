#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "extension/endpointsecurity/QELAuthOpenESClient.h"

namespace testing_support {

// The execution controller as the installer-open client sees it: each package evaluation is
// recorded and answered by `respond`; candidates, rights and the current package are kept as
// the controller would keep them.
class FakeAuthOpenController final : public qel::AuthOpenControllerCalls {
 public:
  std::function<std::int64_t(const qel::QELStoredEvent&)> respond = [](const auto&) {
    return qel::EventResponse::noPolicies;
  };
  std::map<std::string, PackageCandidate> candidates;

  bool available() override { return true; }
  std::string currentPKG() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void setCurrentPKG(std::string path) override {
    std::lock_guard lock(mutex_);
    current_ = std::move(path);
  }
  bool hasCandidateNamed(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return candidates.contains(name);
  }
  void sendInstallerPackageStoredEvent(const qel::QELStoredEvent& event) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(event);
  }
  void evaluatePoliciesForInstallerPackage(qel::QELStoredEvent& event) override {
    {
      std::lock_guard lock(mutex_);
      evaluated_.push_back(event);
    }
    event.response = respond(event);
  }
  ExistingCandidate updateCandidatePid(const std::string& name, std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    const auto found = candidates.find(name);
    if (found == candidates.end()) return ExistingCandidate::None;
    if (found->second.pid == pid) return ExistingCandidate::SamePid;
    found->second.pid = pid;
    return ExistingCandidate::PidUpdated;
  }
  void queueCandidate(const PackageCandidate& candidate) override {
    std::lock_guard lock(mutex_);
    candidates[candidate.name] = candidate;
  }
  void addRight(const std::string& right, std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    rights_.emplace_back(right, pid);
  }
  std::vector<std::string> removeCandidatesWithSource(const std::string& source) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> removed;
    for (auto entry = candidates.begin(); entry != candidates.end();) {
      if (entry->second.source != source) {
        ++entry;
        continue;
      }
      removed.push_back(entry->first);
      entry = candidates.erase(entry);
    }
    return removed;
  }

  std::map<std::string, PackageCandidate> candidatesNow() {
    std::lock_guard lock(mutex_);
    return candidates;
  }
  std::vector<std::pair<std::string, std::int32_t>> rightsNow() {
    std::lock_guard lock(mutex_);
    return rights_;
  }
  std::vector<qel::QELStoredEvent> evaluatedNow() {
    std::lock_guard lock(mutex_);
    return evaluated_;
  }
  std::vector<qel::QELStoredEvent> sentNow() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::string current_;
  std::vector<qel::QELStoredEvent> evaluated_;
  std::vector<qel::QELStoredEvent> sent_;
  std::vector<std::pair<std::string, std::int32_t>> rights_;
};

}  // namespace testing_support
