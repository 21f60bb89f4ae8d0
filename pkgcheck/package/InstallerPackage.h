#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/security/Certificate.h"
#include "base/security/CertificateTrust.h"
#include "pkgcheck/package/CmsDecoder.h"
#include "pkgcheck/xar/XarArchive.h"
#include "platform/log/Logger.h"

namespace dravik {

// One flat installer package (a xar archive), opened read-only, and what its signatures say:
// - `certificates`: the X.509 certificates of the archive's "RSA" signature element, leaf
//   first, read once (an entry that cannot be read is skipped with a log line);
// - `pkcs7Signature`: the bytes of its "CMS" signature;
// - `verifySignature`: whether that CMS signature is valid over the table of contents checksum
//   the archive stores (checked against the table itself when the archive was opened) and its
//   signer chains to an authority of the system CA bundle;
// - `evaluateCertificateTrust`: whether `certificates` chain to such an authority.
// Nothing is ever fetched over the network. Every failure after construction is a false, empty
// or absent answer with one error line in the host program's log (category "pkgfile"); answers
// read once keep their line to one per object. One object is used from one thread at a time.
// The enforcement family reaches it as ZVCInstallerPackage.
class InstallerPackage {
 public:
  // What a signature signs: the stored checksum and the signature's bytes.
  using SignedData = xar::XarSignedData;

  // Opens the package at `file`. Fails with the reason when the file cannot be opened, is not
  // a regular file (a FIFO is refused without waiting) or is not a sound xar archive.
  static std::expected<std::shared_ptr<InstallerPackage>, xar::XarError> create(
      const std::filesystem::path& file);
  // The same on a descriptor its caller opened (with no link followed, say); `file` names it.
  static std::expected<std::shared_ptr<InstallerPackage>, xar::XarError> create(
      platform::UniqueFd fd, const std::filesystem::path& file);

  // The enforcement family's constructors: a package, or none with the reason in `error` when
  // the caller gives one. A URL is a file path here.
  static std::shared_ptr<InstallerPackage> initWithURL(const std::filesystem::path& url,
                                                       xar::XarError* error = nullptr);
  static std::shared_ptr<InstallerPackage> initWithFilePath(const std::string& filePath,
                                                            xar::XarError* error = nullptr);

  InstallerPackage(const InstallerPackage&) = delete;
  InstallerPackage& operator=(const InstallerPackage&) = delete;

  const std::vector<zv::Certificate>& certificates();
  // Replaces the list; everything that reads the certificates uses it from then on.
  void setCertificates(std::vector<zv::Certificate> certificates);
  std::optional<zv::Certificate> leafCertificate();
  std::optional<std::vector<std::uint8_t>> pkcs7Signature();
  bool verifySignature();
  bool evaluateCertificateTrust();

  // The certificates as the enforcement family's process record keeps them, same order.
  std::vector<zv::Certificate> getSigningCertificates();
  std::optional<zv::Certificate> getLeafCertificate();

 private:
  InstallerPackage(std::filesystem::path file, xar::XarArchive archive);

  std::vector<zv::Certificate> readCertificates();
  const std::optional<SignedData>& signedData();
  std::optional<SignedData> readSignedData(const std::string& signatureType);
  std::optional<CmsDecoder> makeCMSDecoder(const std::vector<std::uint8_t>& message,
                                           const std::vector<std::uint8_t>& detachedContent);
  // This system's trust checks never fetch anything; the flag says what the caller allows.
  std::optional<zv::CertificateTrust> makeTrustForCertificates(bool allowNetworkFetch);
  // The first certificate's common name, or "<missing>", as log lines name the package's signer.
  std::string leafName();
  const xar::XarSignature* firstSignature(const std::string& type) const;

  std::filesystem::path file_;
  platform::Logger logger_;
  xar::XarArchive archive_;
  std::optional<std::vector<zv::Certificate>> certificates_;
  std::optional<std::optional<SignedData>> signedData_;
};

using ZVCInstallerPackage = InstallerPackage;

}  // namespace dravik
