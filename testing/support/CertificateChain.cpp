/*
 * Has openssl make a root, an intermediate and a leaf, then signs content with the leaf. The first
 * call of shared() hands a maker to sharedFixtureFolder; the chain is then put together again from
 * file names alone, so both halves must use the same names. The signing methods write the content
 * to a temporary folder and return what openssl prints. An openssl command that fails throws
 * std::runtime_error.
 */
#include "testing/support/CertificateChain.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/process/CommandRunner.h"
#include "testing/support/SharedFixtureFolder.h"
#include "testing/support/TempDir.h"

namespace testing_support {
namespace {

void openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"openssl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto result = platform::runCommand(command);
  if (!result) throw std::runtime_error(result.error());
  if (!result->exitedWith(0))
    throw std::runtime_error("openssl " + arguments.front() + ": " + result->standardError);
}

// Only names the files without touching them, which is why it serves both while the chain is being
// made and when its paths are needed again.
CertificateChain::Member member(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& commonName) {
  return {folder / (stem + ".pem"), folder / (stem + ".der"), folder / (stem + ".key"), commonName};
}

// Makes the subject's key and certificate, then the DER copy. A null issuer means self-signed;
// otherwise the issuer's certificate and key files must already exist, so the order is root,
// intermediate, leaf.
void issue(const std::filesystem::path& folder, const CertificateChain::Member& subject,
           const CertificateChain::Member* issuer, const std::string& extensions) {
  const auto extensionFile = folder / (subject.certificate.stem().string() + ".ext");
  writeFile(extensionFile, extensions);
  if (issuer == nullptr) {
    // The extension file is the whole configuration of this request, so the root's text also needs
    // the [req] and [dn] sections; the other branch reads only [v3] from it.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650", "-subj",
             "/CN=" + subject.commonName, "-extensions", "v3", "-config", extensionFile.string(),
             "-keyout", subject.key.string(), "-out", subject.certificate.string()});
  } else {
    const auto request = folder / (subject.certificate.stem().string() + ".csr");
    openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + subject.commonName,
             "-keyout", subject.key.string(), "-out", request.string()});
    openssl({"x509", "-req", "-in", request.string(), "-CA", issuer->certificate.string(), "-CAkey",
             issuer->key.string(), "-CAcreateserial", "-days", "3650", "-sha256", "-extfile",
             extensionFile.string(), "-extensions", "v3", "-out", subject.certificate.string()});
  }
  openssl({"x509", "-in", subject.certificate.string(), "-outform", "DER", "-out",
           subject.der.string()});
}

std::vector<std::uint8_t> outputOf(const std::vector<std::string>& command) {
  auto result = platform::runCommand(command);
  if (!result) throw std::runtime_error(result.error());
  if (!result->exitedWith(0)) throw std::runtime_error(command[1] + ": " + result->standardError);
  return {result->standardOutput.begin(), result->standardOutput.end()};
}

}  // namespace

const CertificateChain& CertificateChain::shared() {
  // A static local, so this runs once per process even when threads meet here; if it throws, the
  // next call tries again.
  static const CertificateChain chain = [] {
    const auto folder = sharedFixtureFolder("certificate-chain", [](const auto& folder) {
      const std::string authority =
          "[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\n";
      CertificateChain made;
      made.root = member(folder, "root", "Velmora Test Root");
      made.intermediate = member(folder, "intermediate", "Velmora Test Intermediate");
      made.leaf = member(folder, "leaf", "Velmora Test Package Signer");
      issue(folder, made.root, nullptr, "[req]\ndistinguished_name=dn\n[dn]\n" + authority);
      issue(folder, made.intermediate, &made.root, authority + "authorityKeyIdentifier=keyid\n");
      issue(folder, made.leaf, &made.intermediate,
            "[v3]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=codeSigning\nauthorityKeyIdentifier=keyid\n");
      writeFile(folder / "bundle.pem", readFile(made.leaf.certificate) +
                                           readFile(made.intermediate.certificate) +
                                           readFile(made.root.certificate));
    });
    // `made` ended with the maker, so the paths are built anew from the returned folder.
    CertificateChain chain;
    chain.root = member(folder, "root", "Velmora Test Root");
    chain.intermediate = member(folder, "intermediate", "Velmora Test Intermediate");
    chain.leaf = member(folder, "leaf", "Velmora Test Package Signer");
    chain.bundle = folder / "bundle.pem";
    return chain;
  }();
  return chain;
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<std::uint8_t> CertificateChain::readDer(const std::filesystem::path& der) {
  std::ifstream in(der, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> CertificateChain::signDetachedCms(
    std::span<const std::uint8_t> content) const {
  TempDir dir("cms");
  writeFile(dir / "content", std::string(content.begin(), content.end()));
  const auto chainFile = dir / "chain.pem";
  // -signer already puts the leaf in the signature; this file adds the other two.
  writeFile(chainFile, readFile(intermediate.certificate) + readFile(root.certificate));
  return outputOf({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in",
                   (dir / "content").string(), "-signer", leaf.certificate.string(), "-inkey",
                   leaf.key.string(), "-certfile", chainFile.string(), "-md", "sha256"});
}

std::vector<std::uint8_t> CertificateChain::signRsa(std::span<const std::uint8_t> content) const {
  TempDir dir("rsa");
  writeFile(dir / "content", std::string(content.begin(), content.end()));
  // Without a digest option openssl pads the content as it stands, neither hashing it nor adding a
  // hash identifier. A 2048-bit key makes 256-byte blocks and the padding takes at least 11, so
  // more than 245 bytes fail and throw.
  return outputOf({"openssl", "pkeyutl", "-sign", "-inkey", leaf.key.string(), "-in",
                   (dir / "content").string()});
}

}  // namespace testing_support
