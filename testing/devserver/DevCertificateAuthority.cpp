/*
 * Drives the openssl command to make a self-signed authority and the server certificates signed by
 * it. The constructor is private, so an authority comes from openOrCreate, which has the folder
 * and key pair ready before issue needs them. Files already in the folder are reused because they
 * exist, without a look inside, so changed names or lifetimes in the code take effect only once
 * the old files are gone.
 */
#include "testing/devserver/DevCertificateAuthority.h"

#include <fstream>

#include "platform/process/CommandRunner.h"

namespace devserver {
namespace {

std::expected<void, std::string> run(const std::vector<std::string>& arguments) {
  platform::CommandOptions options;
  // Files that openssl creates, private keys among them, get no permissions for group or others.
  options.umask = 077;
  auto result = platform::runCommand(arguments, options);
  if (!result) return std::unexpected(result.error());
  // The second argument is the openssl subcommand, so an error reads like "req: ..."; callers must
  // pass at least two arguments.
  if (!result->exitedWith(0)) return std::unexpected(arguments[1] + ": " + result->standardError);
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

DevCertificateAuthority::DevCertificateAuthority(std::filesystem::path folder)
    : folder_(std::move(folder)),
      certificate_(folder_ / "dev-ca.pem"),
      privateKey_(folder_ / "dev-ca.key") {}

std::expected<DevCertificateAuthority, std::string> DevCertificateAuthority::openOrCreate(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("cannot create " + folder.string());
  DevCertificateAuthority authority(folder);
  // Both files must be there. If one is missing, both are made anew, since a key and a certificate
  // from different runs would not match.
  if (std::filesystem::exists(authority.certificate_) &&
      std::filesystem::exists(authority.privateKey_))
    return authority;
  // With -nodes the key is stored unencrypted, so later signing runs never stop for a passphrase.
  auto made =
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
           "-subj", "/CN=Velmora Development Authority", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", authority.privateKey_.string(), "-out", authority.certificate_.string()});
  if (!made) return std::unexpected(made.error());
  return authority;
}

std::expected<DevCertificateAuthority::Issued, std::string> DevCertificateAuthority::issue(
    const std::string& stem, const std::vector<std::string>& subjectAltNames) const {
  Issued issued{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  if (std::filesystem::exists(issued.certificate) && std::filesystem::exists(issued.privateKey))
    return issued;
  const auto request = folder_ / (stem + ".csr");
  const auto extensions = folder_ / (stem + ".ext");
  std::ofstream(extensions) << "subjectAltName=" << joined(subjectAltNames)
                            << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  auto made = run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                   "/CN=" + stem, "-keyout", issued.privateKey.string(), "-out", request.string()});
  if (!made) return std::unexpected(made.error());
  // The extensions are passed here through -extfile because the request made above does not carry
  // them.
  made = run({"openssl", "x509", "-req", "-in", request.string(), "-CA", certificate_.string(),
              "-CAkey", privateKey_.string(), "-CAcreateserial", "-days", "825", "-sha256",
              "-extfile", extensions.string(), "-out", issued.certificate.string()});
  if (!made) return std::unexpected(made.error());
  return issued;
}

std::expected<DevCertificateAuthority::Issued, std::string>
DevCertificateAuthority::serverCertificate() const {
  return issue("dev-server", loopbackNames());
}

std::vector<std::string> DevCertificateAuthority::loopbackNames() {
  return {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
}

}  // namespace devserver
