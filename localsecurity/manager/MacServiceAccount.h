#pragma once

#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "localsecurity/passwords/ClientPasswordStore.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// The service account "_dravik": home "/var/empty", shell "/usr/bin/false", its password
// stored as the client password of 13b284dd-9673-4f13-b4ae-f5bf428db3c3, encrypted with the
// agent certificate (UTF-8) beside the Base64 SHA-256 of the password.
class MacServiceAccount final : public ServiceAccount {
 public:
  MacServiceAccount(std::shared_ptr<ClientPasswordStore> clientPasswordStore,
                    std::shared_ptr<AgentConfiguration> agentConfiguration);

  const std::string& username() const override { return username_; }
  const Uuid& guid() const override { return guid_; }
  const std::string& homeDirectory() const override { return homeDirectory_; }
  const std::string& shell() const override { return shell_; }
  bool isValid() const override { return isValid_; }
  void setValid(bool valid) override { isValid_ = valid; }
  bool exists() override;
  std::optional<std::string> password() override;
  std::optional<StoredPassword> preparedForStore(const std::string& password) override;
  // A call whose answer was lost is read back: the core daemon may have stored it all the same.
  bool store(const StoredPassword& password) override;
  std::optional<std::string> decrypted(const StoredPassword& password) override;

 private:
  platform::Logger logger_;
  const std::string username_ = "_dravik";
  const Uuid guid_;
  const std::string homeDirectory_ = "/var/empty";
  const std::string shell_ = "/usr/bin/false";
  bool isValid_ = false;
  std::shared_ptr<ClientPasswordStore> clientPasswordStore_;
  std::shared_ptr<AgentConfiguration> agentConfiguration_;
};

}  // namespace zv::localsecurity
