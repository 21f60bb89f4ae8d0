/*
 * Stands in for the execution controller in tests of the installer-open client. Calls from the
 * client change state under one mutex, and the methods ending in "Now" return copies taken under
 * it, so a test can inspect results while the client still runs. When a candidate keeper is set,
 * the three candidate calls go to it before the mutex is taken, and the fake's own candidates and
 * rights stay untouched.
 */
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
  // Keyed by package name. Direct access takes no lock, so use candidatesNow() while the client
  // may be calling.
  std::map<std::string, PackageCandidate> candidates;
  // Where candidates are kept instead of `candidates`, when set (the real controller's calls).
  std::shared_ptr<qel::AuthOpenControllerCalls> candidateKeeper;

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
    if (candidateKeeper) return candidateKeeper->hasCandidateNamed(name);
    std::lock_guard lock(mutex_);
    return candidates.contains(name);
  }
  void sendInstallerPackageStoredEvent(const qel::QELStoredEvent& event) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(event);
  }
  void evaluatePoliciesForInstallerPackage(qel::QELStoredEvent& event) override {
    {
      // The copy is recorded before the answer is set, so evaluatedNow() shows the event as it
      // came in, without the response given here. The lock ends before `respond` runs, which lets
      // a test block in it or read the fake from it.
      std::lock_guard lock(mutex_);
      evaluated_.push_back(event);
    }
    event.response = respond(event);
  }
  // As the controller records them: a candidate of another pid takes the opener's pid.
  std::int32_t recordPackageCandidate(const PackageCandidate& opened,
                                      bool stillEvaluating) override {
    if (candidateKeeper) return candidateKeeper->recordPackageCandidate(opened, stillEvaluating);
    std::lock_guard lock(mutex_);
    std::int32_t holder = opened.pid;
    const auto found = candidates.find(opened.name);
    // If pid 10 holds "a.pkg" and pid 20 opens it, only the pid changes to 20; the other recorded
    // fields stay, and 20 is returned even while still evaluating.
    if (found != candidates.end() && found->second.pid != opened.pid) {
      found->second.pid = opened.pid;
    } else {
      // A new name, or a repeat by the same pid, replaces the whole entry. While evaluation runs
      // the holder is stored and returned as 0, so a later open by pid 20 takes the branch above
      // and claims it.
      auto recorded = opened;
      if (stillEvaluating) recorded.pid = 0;
      holder = recorded.pid;
      candidates[recorded.name] = recorded;
    }
    // One entry is added per call, repeats included, so a test can check the order and number of
    // grants.
    rights_.emplace_back("system.install.software", holder);
    return holder;
  }
  std::vector<std::string> removeCandidatesWithSource(const std::string& source) override {
    if (candidateKeeper) return candidateKeeper->removeCandidatesWithSource(source);
    std::lock_guard lock(mutex_);
    std::vector<std::string> removed;
    for (auto entry = candidates.begin(); entry != candidates.end();) {
      if (entry->second.source != source) {
        ++entry;
        continue;
      }
      removed.push_back(entry->first);
      // Erasing invalidates this iterator, so the loop goes on from the one erase returns.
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
