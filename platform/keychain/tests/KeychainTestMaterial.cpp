/*
 * Makes throwaway identities by running the openssl command and reading back its DER output.
 */
#include "platform/keychain/tests/KeychainTestMaterial.h"

#include <stdexcept>

#include "platform/process/CommandRunner.h"

namespace keychain_test {
namespace {

// Throws on failure, with openssl's own error text when it ran and the runner's error when there
// is no result.
std::string run(const std::vector<std::string>& arguments) {
  auto result = platform::runCommand(arguments);
  if (!result || !result->exitedWith(0)) {
    throw std::runtime_error("openssl failed: " +
                             (result ? result->standardError : result.error()));
  }
  return result->standardOutput;
}

}  // namespace

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

platform::KeychainIdentity makeIdentity(const std::filesystem::path& folder,
                                        const std::string& commonName, const std::string& label) {
  // Numbers the files, so two identities with the same common name in one folder do not overwrite
  // each other. The counter is not synchronized, so calls must not overlap.
  static int serial = 0;
  const std::string stem = (folder / ("material-" + std::to_string(++serial))).string();
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", stem + ".key", "-out", stem + ".crt", "-subj", "/CN=" + commonName,
       "-days", "2"});
  // The PEM files are converted because KeychainIdentity holds DER.
  return platform::KeychainIdentity{
      bytesOf(run({"openssl", "x509", "-in", stem + ".crt", "-outform", "DER"})),
      bytesOf(
          run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", stem + ".key", "-outform", "DER"})),
      label};
}

}  // namespace keychain_test
