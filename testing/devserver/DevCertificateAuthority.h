#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace devserver {

// The development server's own certificate authority and the certificates it issues, made
// with the openssl command into a data folder at first use and reused afterwards.
class DevCertificateAuthority {
 public:
  static std::expected<DevCertificateAuthority, std::string> openOrCreate(
      const std::filesystem::path& folder);

  const std::filesystem::path& certificateFile() const { return certificate_; }

  struct Issued {
    std::filesystem::path certificate;
    std::filesystem::path privateKey;
  };
  // A server certificate for the given names ("DNS:localhost", "IP:127.0.0.1"), signed by this
  // authority; made once per file stem.
  std::expected<Issued, std::string> issue(const std::string& stem,
                                           const std::vector<std::string>& subjectAltNames) const;

  // The server certificate the development server presents: localhost, 127.0.0.1 and ::1.
  std::expected<Issued, std::string> serverCertificate() const;
  static std::vector<std::string> loopbackNames();

 private:
  explicit DevCertificateAuthority(std::filesystem::path folder);

  std::filesystem::path folder_;
  std::filesystem::path certificate_;
  std::filesystem::path privateKey_;
};

}  // namespace devserver
