#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace zv {

// The agent's own certificate: a key and self-signed certificate made with openssl from the
// installer's configuration, a PKCS #12 bundle of both, and the identity imported from it into
// the key store under the agent id. Every daemon signs with the key and certificate files; the
// core daemon makes them once, before anything else starts.
class CertificateUtilities {
 public:
  static constexpr std::string_view kConfigFileName = "openssl_self.conf";
  static constexpr std::string_view kPrivateKeyFileName = "SelfSigned.pem";
  static constexpr std::string_view kBundleFileName = "SelfSigned.p12";
  static constexpr std::string_view kCertificateFileName = "SelfSigned.cer";

  class Error {
   public:
    struct CertificatesDirectoryNotFound {
      std::filesystem::path directory;
    };
    struct ConfigFileNotFound {
      std::filesystem::path file;
    };
    struct UnameFailed {
      int error;
    };
    struct OpensslFailed {
      int exitCode;
      std::string standardOutput;
      std::string standardError;
    };
    struct SecurityImportFailed {
      std::string reason;
    };
    // A file operation failed as the file system reported it.
    struct FileOperationFailed {
      std::filesystem::path path;
      std::error_code error;
    };
    // The certificate's files or the key store could not be read: whether the certificate is
    // there is unknown.
    struct CertificateUnreadable {
      std::string reason;
    };
    using Case =
        std::variant<CertificatesDirectoryNotFound, ConfigFileNotFound, UnameFailed, OpensslFailed,
                     SecurityImportFailed, FileOperationFailed, CertificateUnreadable>;

    Error(Case value) : value_(std::move(value)) {}  // NOLINT: every case is an error
    const Case& value() const { return value_; }
    std::string description() const;

   private:
    Case value_;
  };

  // True only when the key, certificate and bundle files are all there and the key store holds
  // the identity of that certificate under the agent id: a creation that stopped half way
  // counts as no certificate, so that the next start makes it again. Fails when the folder or
  // the openssl configuration is missing, and with CertificateUnreadable when a file or the key
  // store could not be read: that is never taken for absence.
  static std::expected<bool, Error> agentCertificateExists(
      const std::filesystem::path& certificatesDirectory, const std::string& agentId);

  // The folder private to its owner, the files readable by their owner only.
  static std::expected<void, Error> setCertFilePermissions(
      const std::filesystem::path& certificatesDirectory);

  // Removes what an earlier creation left of the key, certificate and bundle files; true when
  // there was something to remove.
  static std::expected<bool, Error> removeCertificateFiles(
      const std::filesystem::path& certificatesDirectory);

  // Does nothing when the key store already holds an identity with a common name under the
  // agent id; otherwise makes the files and imports the identity.
  static std::expected<void, Error> createAgentCertificate(
      const std::filesystem::path& certificatesDirectory, const std::filesystem::path& configFile,
      const std::string& agentId);

 private:
  // Returns the bundle's bytes.
  static std::expected<std::vector<std::uint8_t>, Error> createClientCertificate(
      const std::filesystem::path& certificatesDirectory, const std::filesystem::path& configFile,
      const std::string& agentId);
};

}  // namespace zv
