#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/names/Constants.h"
#include "base/config/util/Uuid.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace core_tests {

// The one policy the server below marks applicable.
inline const zv::Uuid kApplicablePolicyId = zv::uuidLiteral("0E0A0006-7C1D-4E2B-9A55-000000000006");

// The agent id the daemon takes on this machine: its platform UUID, in upper case.
inline std::string platformAgentId() {
  const auto text = zv::IOKitRegistry::platformUUID();
  const auto uuid = text ? zv::Uuid::parse(*text) : std::nullopt;
  return uuid ? uuid->uuidString() : "";
}

// A settings file of the root as the agent wants it: root's, and nobody else may change it.
inline void writeRootOwned(const testing_support::TestRoot& root, std::string_view logical,
                           const std::string& text) {
  const auto file = root / logical;
  testing_support::writeFile(file, text);
  ::chmod(file.c_str(), 0644);
}

// A root in which the daemon at `daemon` can start: the folder of the agent's certificate with
// its OpenSSL configuration, and this test program and the daemon trusted by the agent's
// services.
inline void prepareDaemonRoot(const testing_support::TestRoot& root,
                              const std::filesystem::path& certificates,
                              const std::filesystem::path& daemon) {
  std::filesystem::create_directories(certificates);
  std::filesystem::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                             certificates / "openssl_self.conf");
  writeRootOwned(
      root, platform::CodeRequirement::kTrustedProgramsFile,
      std::filesystem::read_symlink("/proc/self/exe").string() + "\n" + daemon.string() + "\n");
}

// The development server in the root with one applicable policy; the root trusts it and has the
// agent installed (with the signing tool given), with a configuration naming the server and the
// given members besides.
inline std::unique_ptr<devserver::DevServer> serveAgentRoot(
    const testing_support::TestRoot& root, const std::filesystem::path& agentDirectory,
    const std::filesystem::path& xmlsectool, nlohmann::json configuration) {
  auto server = devserver::DevServer::start({.dataFolder = root / "/var/lib/devserver"});
  if (!server) {
    ADD_FAILURE() << server.error();
    return nullptr;
  }
  auto& devServer = **server;
  devServer.setRegistrationAnswer({.policiesFromItemFolder = true});
  devServer.clientItems().put(
      {.itemId = kApplicablePolicyId.uuidString(),
       .xml = testing_support::readFile(
           testing_support::sourceDirectory() /
           "testing/clientitems/valid/ApplicationControlPolicyContract.xml"),
       .typeId = zv::ClientItemType::agentPolicy().id().uuidString(),
       .subtypeId = "3B307399-B6EE-4605-9C2C-00E107293AC7",
       .applicable = true});
  writeRootOwned(root, "/etc/ssl/certs/ca-certificates.crt",
                 testing_support::readFile(root / "/var/lib/devserver/pki/dev-ca.pem"));
  testing_support::InstalledAgentPrograms::install(root.path());
  // Where the agent looks for its signing tool.
  const auto tool = root / std::string(zv::Constants::File::xmlSecTool);
  std::filesystem::create_directories(tool.parent_path());
  std::filesystem::copy_file(xmlsectool, tool);
  configuration["baseUrl"] = devServer.baseUrl();
  testing_support::writeFile(agentDirectory / "agentconfiguration.json", configuration.dump());
  return std::move(*server);
}

}  // namespace core_tests
