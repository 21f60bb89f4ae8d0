/*
 * Adapts a shared ClientItemManager to the RegistrationClientItems interface, so registration code
 * can work through that interface alone. Every call forwards to the manager; only the error type
 * of the digest call changes on the way.
 */
#pragma once

#include <memory>

#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/registration/RegistrationClientItems.h"

namespace zv {

// The core daemon's client item manager as the registration sees it.
class ClientItemStoreForRegistration final : public RegistrationClientItems {
 public:
  // Shared ownership keeps the manager alive as long as this adapter; the pointer is dereferenced
  // unchecked, so it must not be null.
  explicit ClientItemStoreForRegistration(std::shared_ptr<ClientItemManager> manager)
      : manager_(std::move(manager)) {}

  bool updateDatabaseIfNeeded() override { return manager_->updateDatabaseIfNeeded(); }
  std::expected<std::optional<Summaries>, std::string> processApplicableDigests(
      const std::vector<ClientItemDigest>& digests,
      std::chrono::steady_clock::time_point answered) override {
    // A failure is reduced to its description text, while an empty optional stays a success and
    // reaches the caller as such.
    auto summaries = manager_->processApplicableDigests(digests, answered);
    if (!summaries) return std::unexpected(summaries.error().description());
    return std::move(*summaries);
  }
  std::shared_ptr<ClientItemDatabase> clientItemDatabase() override {
    return manager_->clientItemDatabase();
  }

 private:
  std::shared_ptr<ClientItemManager> manager_;
};

}  // namespace zv
