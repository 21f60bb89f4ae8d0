#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/settings/AgentConfiguration.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/TestRoot.h"

namespace transport_tests {

// A test system root set up like a machine that trusts the development server's private
// authority: the authority in the root's trust bundle, the agent's certificate set in its
// folder, and a development server on loopback presenting a certificate for the loopback names.
class ServerTestFixture : public ::testing::Test {
 public:
  static constexpr const char* kTrustedDomainHost = "agent.us.velmoracloud.net";
  static constexpr const char* kOtherHost = "other.example";

 protected:
  void SetUp() override;
  void TearDown() override;

  // Another server from the same authority, presenting the certificate of the given stem
  // ("dev-server", "other-host" or "trusted-domain").
  std::unique_ptr<devserver::DevServer> startServer(const std::string& certificateStem);
  // The agent's configuration for a server URL, validation as given (absent: the default).
  std::unique_ptr<zv::AgentConfiguration> configurationFor(
      const std::string& serverUrl, std::optional<std::int64_t> validate = std::nullopt);
  void setTrustBundle(const std::string& pem);
  std::string authorityPem() const;
  // A route of the main server, or of the one given, that answers with this status and body.
  void reply(const std::string& method, const std::string& path, int status,
             const std::string& body);
  static void reply(devserver::DevServer& target, const std::string& method,
                    const std::string& path, int status, const std::string& body);

  testing_support::TestRoot root;
  std::unique_ptr<devserver::DevServer> server;
};

}  // namespace transport_tests
