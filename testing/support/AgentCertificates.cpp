/*
 * Makes one agent's key, certificate and bundle by running the openssl command three times, the
 * later steps reading files the earlier ones wrote. The paths are fixed before the first run and
 * returned together once the last has succeeded. A failed step throws and leaves what was already
 * written in the folder.
 */
#include "testing/support/AgentCertificates.h"

#include <stdexcept>

#include "platform/process/CommandRunner.h"
#include "testing/support/Locations.h"

namespace testing_support {
namespace {

void run(const std::vector<std::string>& arguments, const platform::CommandOptions& options = {}) {
  auto result = platform::runCommand(arguments, options);
  if (!result || !result->exitedWith(0))
    throw std::runtime_error("openssl " + arguments.at(1) +
                             " failed: " + (result ? result->standardError : result.error()));
}

}  // namespace

std::filesystem::path AgentCertificates::opensslConfiguration() {
  return sourceDirectory() / "packaging/openssl_self.conf";
}

AgentCertificates AgentCertificates::create(const std::filesystem::path& folder,
                                            const std::string& agentId) {
  std::filesystem::create_directories(folder);
  AgentCertificates set{folder, folder / "SelfSigned.pem", folder / "SelfSigned.cer",
                        folder / "SelfSigned.p12", agentId};
  run({"openssl", "req", "-new", "-x509", "-days", "36500", "-nodes", "-keyout",
       set.privateKey.string(), "-subj", "/CN=" + agentId, "-out", set.certificate.string(),
       "-config", opensslConfiguration().string()});
  // Reads and rewrites the same file, before the export below, so the bundle is made from the
  // certificate with its alias.
  run({"openssl", "x509", "-in", set.certificate.string(), "-setalias", "testhost", "-out",
       set.certificate.string()});
  platform::CommandOptions secret;
  // The variable's name must match the one after "env:" in -passout, where openssl looks up the
  // pass phrase.
  secret.addedEnvironment = {"ZV_EXPORT_PASS=" + agentId};
  run({"openssl", "pkcs12", "-export", "-clcerts", "-in", set.certificate.string(), "-inkey",
       set.privateKey.string(), "-out", set.bundle.string(), "-name", agentId, "-passout",
       "env:ZV_EXPORT_PASS"},
      secret);
  return set;
}

}  // namespace testing_support
