#pragma once

#include <memory>

#include "app/notifications/AppDelegateHooks.h"

namespace trelvan {

// The hooks the notification manager calls, reaching the application delegate only while it
// lives: the delegate owns the manager, so a strong pointer back would keep both (and the
// threads of their connections) alive for ever.
class WeakAppDelegateHooks final : public AppDelegateHooks {
 public:
  explicit WeakAppDelegateHooks(std::weak_ptr<AppDelegateHooks> target)
      : target_(std::move(target)) {}

  void setJitMode(qel::QELJITMode mode) override {
    if (auto target = target_.lock()) target->setJitMode(mode);
  }
  void activateJITElevatedAccessUntil(std::optional<Time> expiry) override {
    if (auto target = target_.lock()) target->activateJITElevatedAccessUntil(expiry);
  }
  void updateJitActiveApprovalExpiryDateWith(std::optional<Time> expiry) override {
    if (auto target = target_.lock()) target->updateJitActiveApprovalExpiryDateWith(expiry);
  }
  void setServiceNowRitmNumber(std::optional<std::string> number) override {
    if (auto target = target_.lock()) target->setServiceNowRitmNumber(std::move(number));
  }
  void setupUtilityConnection(platform::XpcEndpoint endpoint) override {
    if (auto target = target_.lock()) target->setupUtilityConnection(std::move(endpoint));
  }
  void toggleJITMode() override {
    if (auto target = target_.lock()) target->toggleJITMode();
  }
  void applicationDidReceiveUserNotificationDefaultAction() override {
    if (auto target = target_.lock()) target->applicationDidReceiveUserNotificationDefaultAction();
  }

 private:
  std::weak_ptr<AppDelegateHooks> target_;
};

}  // namespace trelvan
