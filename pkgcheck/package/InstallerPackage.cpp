/*
 * Answers questions about one opened package from two signature elements of its archive. The
 * certificate list and the CMS signature with its checksum are each read on first use and then
 * kept, even when the answer is that there is none. Signature checking hands the kept signature
 * and checksum to a CmsDecoder, with the certificate list as extra material, while trust
 * evaluation builds a trust object from that list alone. Replacing the list therefore changes the
 * input of both checks, but neither check uses the other's verdict.
 */
#include "pkgcheck/package/InstallerPackage.h"

#include "pkgcheck/log/HostLogger.h"

namespace dravik {
namespace {

constexpr const char* kCertificateSignatureType = "RSA";
constexpr const char* kCmsSignatureType = "CMS";
constexpr const char* kMissingName = "<missing>";

}  // namespace

InstallerPackage::InstallerPackage(std::filesystem::path file, xar::XarArchive archive)
    : file_(std::move(file)),
      logger_(hostLogger(kPackageLogCategory)),
      archive_(std::move(archive)) {}

std::expected<std::shared_ptr<InstallerPackage>, xar::XarError> InstallerPackage::create(
    const std::filesystem::path& file) {
  auto archive = xar::XarArchive::open(file);
  if (!archive) return std::unexpected(archive.error());
  // The constructor is private, so std::make_shared could not call it; plain new inside this
  // member can.
  return std::shared_ptr<InstallerPackage>(new InstallerPackage(file, std::move(*archive)));
}

std::expected<std::shared_ptr<InstallerPackage>, xar::XarError> InstallerPackage::create(
    platform::UniqueFd fd, const std::filesystem::path& file) {
  // Ownership of the descriptor moves into the archive here. The path is not opened in this
  // overload, only kept for log lines.
  auto archive = xar::XarArchive::open(std::move(fd));
  if (!archive) return std::unexpected(archive.error());
  return std::shared_ptr<InstallerPackage>(new InstallerPackage(file, std::move(*archive)));
}

std::shared_ptr<InstallerPackage> InstallerPackage::initWithURL(const std::filesystem::path& url,
                                                                xar::XarError* error) {
  auto package = create(url);
  if (package) return *package;
  // On success `error` is left as the caller had it, so the returned pointer is what tells the
  // outcome.
  if (error != nullptr) *error = package.error();
  return nullptr;
}

std::shared_ptr<InstallerPackage> InstallerPackage::initWithFilePath(const std::string& filePath,
                                                                     xar::XarError* error) {
  return initWithURL(std::filesystem::path(filePath), error);
}

const std::vector<zv::Certificate>& InstallerPackage::certificates() {
  // An engaged but empty list counts as read, so a package without certificates is not searched,
  // or logged, a second time.
  if (!certificates_) certificates_ = readCertificates();
  return *certificates_;
}

void InstallerPackage::setCertificates(std::vector<zv::Certificate> certificates) {
  // Called before the first read, this fills the cache and the archive's RSA element is never
  // consulted. A reference obtained earlier from certificates() then shows the new list, but
  // iterators into the old elements must not be used any more.
  certificates_ = std::move(certificates);
}

std::optional<zv::Certificate> InstallerPackage::leafCertificate() {
  const auto& list = certificates();
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<std::vector<std::uint8_t>> InstallerPackage::pkcs7Signature() {
  const auto& data = signedData();
  if (!data) return std::nullopt;
  return data->signature;
}

const xar::XarSignature* InstallerPackage::firstSignature(const std::string& type) const {
  // The type must match exactly, and when several elements share it, the first one listed wins.
  for (const auto& signature : archive_.signatures())
    if (signature.type == type) return &signature;
  return nullptr;
}

std::vector<zv::Certificate> InstallerPackage::readCertificates() {
  std::vector<zv::Certificate> result;
  const auto* signature = firstSignature(kCertificateSignatureType);
  if (signature == nullptr) {
    logger_.error("TOC of package file {} does not contain an RSA signature element",
                  file_.string());
    return result;
  }
  // An entry that fails is left out without a gap and the rest keep their order. The front of the
  // result is thus the first entry that could be read, and that is what leafCertificate() returns.
  for (std::size_t index = 0; index < signature->x509CertificateCount(); ++index) {
    const auto der = signature->x509CertificateData(index);
    if (!der) {
      logger_.error("Failed to obtain certificate data");
      continue;
    }
    auto certificate = zv::Certificate::make(*der);
    if (!certificate) {
      logger_.error("Error constructing X.509 certificate: {}", certificate.error().description());
      continue;
    }
    result.push_back(std::move(*certificate));
  }
  return result;
}

const std::optional<InstallerPackage::SignedData>& InstallerPackage::signedData() {
  // The outer optional tells whether the read took place, the inner one whether it found anything.
  // Flattening them would repeat a failed read and its log line on each call.
  if (!signedData_) signedData_ = readSignedData(kCmsSignatureType);
  return *signedData_;
}

std::optional<InstallerPackage::SignedData> InstallerPackage::readSignedData(
    const std::string& signatureType) {
  const auto* signature = firstSignature(signatureType);
  if (signature == nullptr) {
    logger_.error("Package file {} does not contain a signature of type {}", file_.string(),
                  signatureType);
    return std::nullopt;
  }
  auto data = archive_.copySignedData(*signature);
  if (!data) {
    logger_.error("Failed to obtain signature data from xar archive");
    return std::nullopt;
  }
  return std::move(*data);
}

bool InstallerPackage::verifySignature() {
  const auto& data = signedData();
  if (!data) {
    logger_.error("Unable to obtain digital signature from installer package {}", file_.string());
    return false;
  }
  // The stored checksum is the detached content: the signature is checked over those bytes, not
  // over the package's files.
  const auto decoder = makeCMSDecoder(data->signature, data->checksum);
  if (!decoder) return false;
  // Index 0 asks about the message's first signer, and that answer alone decides the result. An
  // empty certificate list is accepted here; the signer's certificate must then come from the
  // message itself.
  const auto signer = decoder->copySignerStatus(0, certificates());
  if (!signer) {
    logger_.error("Unable to compute signer status for installer package {}: ({}) {}",
                  file_.string(), signer.error().status,
                  signer.error().description.empty() ? "<error message unavailable>"
                                                     : signer.error().description);
    return false;
  }
  switch (signer->status) {
    case CmsSignerStatus::Valid:
      // A valid signature is accepted only with a verification number of 0. With any other number
      // it drops into the certificate case, so that number and its text are logged.
      if (signer->verifyResult == 0) return true;
      [[fallthrough]];
    case CmsSignerStatus::InvalidCertificate:
      logger_.error(
          "Installer package {} certificate could not be verified: status = {} {}", file_.string(),
          signer->verifyResult,
          signer->verifyText.empty() ? "<error message unavailable>" : signer->verifyText);
      return false;
    case CmsSignerStatus::Unsigned:
      logger_.error("Installer package {} is unsigned", file_.string());
      return false;
    case CmsSignerStatus::InvalidSignature:
      logger_.error("Installer package {} has invalid signature", file_.string());
      return false;
    // Neither status says that the signature is bad, so the line carries the bare number, 2 or 5,
    // in place of a verdict on the package.
    case CmsSignerStatus::NeedsDetachedContent:
    case CmsSignerStatus::InvalidIndex:
      logger_.error("Internal error ({}) verifying installer package signature",
                    static_cast<unsigned>(signer->status));
      return false;
    // The status is a plain int, so a value outside the enum can arrive here; it is refused like
    // the other failures.
    default:
      logger_.error("Unknown error ({}) verifying installer package signature",
                    static_cast<unsigned>(signer->status));
      return false;
  }
}

std::optional<CmsDecoder> InstallerPackage::makeCMSDecoder(
    const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& detachedContent) {
  auto decoder = CmsDecoder::make(message, detachedContent);
  if (!decoder) {
    logger_.error("Unable to make CMS decoder for installer package {}: {}", file_.string(),
                  decoder.error().description);
    return std::nullopt;
  }
  return std::move(*decoder);
}

bool InstallerPackage::evaluateCertificateTrust() {
  const auto trust = makeTrustForCertificates(false);
  // The reason was already logged while making the trust object; a line here would report one
  // failure twice.
  if (!trust) return false;
  const auto evaluated = trust->evaluate();
  if (evaluated) return true;
  std::string reason = evaluated.error().text;
  // An empty text would leave the log line without a reason, so a failure with code 7 and no text
  // reads "error 7".
  if (reason.empty()) reason = "error " + std::to_string(evaluated.error().code);
  logger_.error("Trust evaluation failed for certificate {}: {}", leafName(), reason);
  return false;
}

std::optional<zv::CertificateTrust> InstallerPackage::makeTrustForCertificates(
    [[maybe_unused]] bool allowNetworkFetch) {
  // The trust object is built from the current list, so each call sees what setCertificates() last
  // stored.
  auto trust = zv::CertificateTrust::create(certificates());
  if (!trust) {
    logger_.error("Error creating trust object for certificate {}: {}", leafName(), trust.error());
    return std::nullopt;
  }
  return std::move(*trust);
}

std::string InstallerPackage::leafName() {
  const auto leaf = leafCertificate();
  // A package without certificates and a leaf without a common name both end up as the same
  // placeholder.
  if (!leaf) return kMissingName;
  return leaf->commonName().value_or(kMissingName);
}

std::vector<zv::Certificate> InstallerPackage::getSigningCertificates() { return certificates(); }

std::optional<zv::Certificate> InstallerPackage::getLeafCertificate() { return leafCertificate(); }

}  // namespace dravik
