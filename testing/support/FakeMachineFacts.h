#pragma once

#include <memory>

#include "platform/system/MachineFacts.h"

namespace testing_support {

// Machine facts fixed by a test; installed for the life of a ScopedMachineFacts.
class FakeMachineFacts : public platform::MachineFacts {
 public:
  std::optional<std::string> uuid = "4C4C4544-0037-3010-8052-B4C04F4E4A32";
  std::optional<std::string> serial = "C02TEST0001";
  std::optional<std::string> computer = "Test Machine";
  std::expected<std::string, std::string> bootVolume = std::string("Macintosh HD");
  std::optional<std::string> host = "testhost.example.com";
  // The "product-name" property's bytes; none, as on a machine without one, unless a test sets it.
  std::optional<std::string> product;

  std::optional<std::string> platformUUID() override { return uuid; }
  std::optional<std::string> serialNumber() override { return serial; }
  std::optional<std::string> computerName() override { return computer; }
  std::expected<std::string, std::string> bootVolumeName() override { return bootVolume; }
  std::optional<std::string> hostName() override { return host; }
  std::optional<std::string> productName() override { return product; }
};

class ScopedMachineFacts {
 public:
  ScopedMachineFacts() : facts_(std::make_shared<FakeMachineFacts>()) {
    platform::setMachineFactsForTesting(facts_);
  }
  ~ScopedMachineFacts() { platform::setMachineFactsForTesting(nullptr); }
  FakeMachineFacts* operator->() { return facts_.get(); }

 private:
  std::shared_ptr<FakeMachineFacts> facts_;
};

}  // namespace testing_support
