/*
 * Makes the certificate sets that the signing tests share and checks signatures with an outside
 * command. The first call for a set goes through makeSet, which creates the files, loads them back
 * and derives the signing certificate; later calls return the same object. Setup failures are
 * thrown as runtime_error.
 */
#include "base/server/signing/tests/SigningTestMaterial.h"

#include <stdexcept>

#include "base/security/SecurityUtilities.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

namespace signing_test {
namespace {

const std::string kAgentId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

testing_support::TempDir& folder() {
  static testing_support::TempDir dir("signing-material");
  return dir;
}

// Both sets use the same agent identifier, so the name decides only the subfolder their files go
// to.
CertificateSet makeSet(const std::string& name) {
  auto files = testing_support::AgentCertificates::create(folder() / name, kAgentId);
  auto certificate = zv::SecurityUtilities::certificateFromPemFile(files.certificate);
  auto key = zv::SecurityUtilities::privateKeyFromPemFile(files.privateKey);
  if (!certificate || !key) throw std::runtime_error("the certificate set does not load");
  auto signing = zv::SigningCertificate::make(*certificate, *key);
  if (!signing) throw std::runtime_error(signing.error().description());
  return CertificateSet{files, *signing};
}

}  // namespace

const CertificateSet& agentSet() {
  // If makeSet throws, the static stays uninitialized and the next call tries again.
  static const CertificateSet set = makeSet("agent");
  return set;
}

const CertificateSet& foreignSet() {
  static const CertificateSet set = makeSet("foreign");
  return set;
}

// False means that xmlsec1 ran and did not exit with 0. Failing to start it throws, so a missing
// command is not taken for a bad signature.
bool xmlsec1Verifies(const std::filesystem::path& certificate, const std::string& document,
                     const std::vector<std::string>& moreArguments) {
  testing_support::TempDir dir("xmlsec1-check");
  testing_support::writeFile(dir / "document.xml", document);
  std::vector<std::string> command{"xmlsec1", "--verify", "--pubkey-cert-pem",
                                   certificate.string()};
  command.insert(command.end(), moreArguments.begin(), moreArguments.end());
  // The file comes last, after the caller's extra options.
  command.push_back((dir / "document.xml").string());
  auto result = platform::runCommand(command);
  if (!result) throw std::runtime_error("xmlsec1 could not be started: " + result.error());
  return result->exitedWith(0);
}

}  // namespace signing_test
