#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/XPCService.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace approval_tests {

// The core daemon's client service as a stand-in over its real socket in the test root: a
// bearer token, request codes "RQ0001", "RQ0002"… and, for each, the response code
// "RESP-<request code>"; or no answer at all when silent.
class StubClientService : public zv::ClientXPCProtocol {
 public:
  std::optional<std::string> token;
  bool silent = false;
  // The just-in-time admin request it reports from now on: the policy id and the action's XML.
  void setJitRequest(std::optional<zv::Uuid> policyId, std::optional<std::string> actionXml) {
    std::lock_guard lock(mutex_);
    jitPolicyId_ = std::move(policyId);
    jitActionXml_ = std::move(actionXml);
  }

  void retrieveOfflineAuthCode(platform::XpcReply<std::optional<std::string>> reply) override {
    if (silent) return hold(std::move(reply));
    reply(fmt::format("RQ{:04}", ++codes_));
  }
  void retrieveBearerToken(platform::XpcReply<std::optional<std::string>> reply) override {
    if (silent) return hold(std::move(reply));
    reply(token);
  }
  void retrieveVerifyCode(std::string authCode,
                          platform::XpcReply<std::optional<std::string>> reply) override {
    if (silent) return hold(std::move(reply));
    reply("RESP-" + authCode);
  }
  void loadJITAdminPolicyInfo(
      platform::XpcReply<std::optional<zv::Uuid>, std::optional<bool>, std::optional<std::string>>
          reply) override {
    std::optional<zv::Uuid> policyId;
    std::optional<std::string> actionXml;
    {
      std::lock_guard lock(mutex_);
      policyId = jitPolicyId_;
      actionXml = jitActionXml_;
    }
    reply(policyId, policyId ? std::optional<bool>(false) : std::nullopt, actionXml);
  }

  // Lets this test program through the service's caller check and serves; the reason when
  // that cannot be done here.
  std::optional<std::string> serve(const testing_support::TestRoot& root,
                                   std::shared_ptr<StubClientService> self) {
    if (auto why = testing_support::whyCallerCheckCannotRun()) return why;
    const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
    testing_support::writeFile(trusted,
                               std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
    ::chmod(trusted.c_str(), 0644);
    service_ = std::make_unique<zv::XPCService>(
        zv::MachServiceName::coreClient(), std::static_pointer_cast<zv::ClientXPCProtocol>(self),
        zv::defaultRequirement());
    if (!service_->start()) return "the stand-in client service could not start";
    return std::nullopt;
  }
  void stop() {
    if (service_) service_->stop();
  }

 private:
  void hold(platform::XpcReply<std::optional<std::string>> reply) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(reply));
  }

  std::atomic<int> codes_{0};
  std::optional<zv::Uuid> jitPolicyId_;
  std::optional<std::string> jitActionXml_;
  std::mutex mutex_;
  std::vector<platform::XpcReply<std::optional<std::string>>> held_;
  std::unique_ptr<zv::XPCService> service_;
};

}  // namespace approval_tests
