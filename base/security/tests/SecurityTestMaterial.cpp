/*
 * Makes the keys and certificates the security tests use by running the openssl command. The first
 * call of material() creates them in a temporary folder, and later calls return the same set. The
 * steps depend on their order, because several files are derived from ones made earlier. A command
 * that fails throws, so no test goes on with half-made material.
 */
#include "base/security/tests/SecurityTestMaterial.h"

#include <mutex>
#include <stdexcept>

#include "testing/support/TempDir.h"

namespace security_test {

// Passes the input to the command's standard input. On failure the exception carries the full
// command line and its error output, or the reason it could not be started.
std::string run(const std::vector<std::string>& arguments, const std::string& input) {
  platform::CommandOptions options;
  options.standardInput = input;
  auto result = platform::runCommand(arguments, options);
  if (!result || !result->exitedWith(0)) {
    std::string command;
    for (const auto& argument : arguments) command += argument + " ";
    throw std::runtime_error(command +
                             "failed: " + (result ? result->standardError : result.error()));
  }
  return result->standardOutput;
}

std::string read(const std::filesystem::path& file) { return testing_support::readFile(file); }

// Turns chars into unsigned bytes, so a value such as 0x8F compares equal to the byte in a
// message; as a signed char it would be negative.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

namespace {

void selfSigned(const std::filesystem::path& certificate, const std::filesystem::path& key,
                const std::vector<std::string>& keyOptions, const std::string& subject) {
  std::vector<std::string> arguments{"openssl", "req", "-x509"};
  arguments.insert(arguments.end(), keyOptions.begin(), keyOptions.end());
  // "-nodes" leaves the key without a passphrase, so it can be read without a prompt.
  arguments.insert(arguments.end(),
                   {"-nodes", "-keyout", key, "-out", certificate, "-subj", subject, "-days", "2"});
  run(arguments);
}

void make(Material& m) {
  const auto path = [&](const char* name) { return m.dir / name; };
  m.agentCertificate = path("agent.cer");
  m.agentKey = path("agent.pem");
  selfSigned(m.agentCertificate, m.agentKey, {"-newkey", "rsa:2048"},
             "/CN=3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  m.aliasedCertificate = path("aliased.cer");
  run({"openssl", "x509", "-in", m.agentCertificate, "-setalias", "agent-host", "-out",
       m.aliasedCertificate});

  m.otherCertificate = path("other.cer");
  m.otherKey = path("other.pem");
  selfSigned(m.otherCertificate, m.otherKey, {"-newkey", "rsa:2048"}, "/CN=Other");

  m.ecCertificate = path("ec.cer");
  m.ecKey = path("ec.pem");
  selfSigned(m.ecCertificate, m.ecKey,
             {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}, "/CN=Elliptic");

  // The issuing CA's files stay local to this function: tests see only the certificate it signs.
  // The subject puts OU after CN, and that order is kept in the issuer name.
  const auto caCertificate = path("ca.cer"), caKey = path("ca.pem");
  selfSigned(caCertificate, caKey, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"},
             "/C=US/O=Velmora/CN=Test Issuing CA/OU=Unit");
  const auto request = path("issued.csr");
  // The issued certificate is made for the other pair's key, so that key must exist by now.
  run({"openssl", "req", "-new", "-key", m.otherKey, "-subj", "/O=Velmora/CN=Issued Leaf", "-out",
       request});
  m.issuedCertificate = path("issued.cer");
  // 143 is 0x8F, whose top bit is set. DER integers are signed, so the serial is stored with a
  // leading zero byte, a case worth having in the material.
  run({"openssl", "x509", "-req", "-in", request, "-CA", caCertificate, "-CAkey", caKey,
       "-set_serial", "143", "-days", "2", "-out", m.issuedCertificate});

  m.pkcs1Key = path("pkcs1.pem");
  run({"openssl", "rsa", "-in", m.otherKey, "-traditional", "-out", m.pkcs1Key});
  m.encryptedKey = path("encrypted.pem");
  run({"openssl", "pkcs8", "-topk8", "-in", m.otherKey, "-passout", "pass:test", "-out",
       m.encryptedKey});
}

}  // namespace

const Material& material() {
  // Made once per test program; the folder goes when the program ends.
  static Material instance;
  static std::once_flag once;
  // Makes concurrent first callers wait until the files are complete. If make throws, the flag
  // stays unset and the next call tries again.
  std::call_once(once, [] { make(instance); });
  return instance;
}

}  // namespace security_test
