/*
 * Exercises InstallerPackage on real files: a test describes a package layout, has it written with
 * chosen signatures, opens it from a temporary root and compares both the answers and the log
 * lines. The CA bundle placed in that root decides which authority is trusted, so tests that
 * expect a chain to verify install it first. Log lines gather in one capture for the whole test,
 * so a test with several packages either clears it in between or expects the lines of all of them
 * in order.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "pkgcheck/package/InstallerPackage.h"
#include "platform/process/CommandRunner.h"
#include "testing/packages/PackageWriter.h"
#include "testing/support/CertificateChain.h"
#include "testing/support/TestRoot.h"

using namespace dravik;
using testing_support::CertificateChain;
using testing_support::LogCapture;
using testing_support::TestRoot;
using Bytes = std::vector<std::uint8_t>;

namespace {

const CertificateChain& chain() { return CertificateChain::shared(); }
Bytes der(const CertificateChain::Member& member) { return CertificateChain::readDer(member.der); }

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
  testing_support::writeFile(file, std::string(bytes.begin(), bytes.end()));
}

// The RSA element with the whole chain and the CMS signature over the checksum, as signed
// packages carry them.
testing_support::PackageSignature rsaElement(std::vector<Bytes> certificates) {
  return {"signature", "RSA", [](auto checksum) { return chain().signRsa(checksum); },
          std::move(certificates)};
}
testing_support::PackageSignature cmsElement(
    std::function<Bytes(std::span<const std::uint8_t>)> sign = {}) {
  // Without an argument the element carries a proper signature over the checksum it is given. A
  // test passes its own function to put other bytes in the same place.
  if (!sign) sign = [](auto checksum) { return chain().signDetachedCms(checksum); };
  return {"x-signature", "CMS", std::move(sign), {der(chain().leaf)}};
}

// Reduces certificates to their DER bytes, so that one vector comparison checks content, number
// and order together.
std::vector<Bytes> derOf(const std::vector<zv::Certificate>& certificates) {
  std::vector<Bytes> result;
  for (const auto& certificate : certificates) result.push_back(certificate.data());
  return result;
}

// A temporary system root whose CA bundle trusts the test chain's root, or only an unrelated
// authority.
class InstallerPackageTest : public ::testing::Test {
 protected:
  void trustTestRoot(bool trusted) {
    const auto bundle = root_ / "/etc/ssl/certs/ca-certificates.crt";
    // The untrusted case still installs a well-formed bundle with a real authority in it. A
    // failure then shows that the chain does not end there, not that the bundle is absent or
    // unreadable.
    const auto& authority = trusted ? chain().root.certificate : unrelatedAuthority();
    testing_support::writeFile(bundle, testing_support::readFile(authority));
  }

  // Each call rewrites the same file, so the path in the expected log lines stays the same across
  // packages. A package that cannot be opened throws, which fails the test at once; refused files
  // are therefore tested without this helper.
  std::shared_ptr<InstallerPackage> open(const Bytes& bytes) {
    const auto file = root_ / "/tmp/Sample.pkg";
    writeBytes(file, bytes);
    path_ = file.string();
    auto package = InstallerPackage::create(file);
    if (!package) throw std::runtime_error(package.error().description());
    return *package;
  }

  // Checks level, subsystem and category of each line on the way, so a test that compares the
  // texts covers those too. Nothing is removed from the capture: a second call returns the earlier
  // lines again.
  std::vector<std::string> messages() {
    std::vector<std::string> result;
    for (const auto& line : capture_->lines()) {
      EXPECT_EQ(line.level, platform::LogLevel::Error) << line.message;
      EXPECT_EQ(line.subsystem, "default");
      EXPECT_EQ(line.category, "pkgfile");
      result.push_back(line.message);
    }
    return result;
  }

  static const std::filesystem::path& unrelatedAuthority() {
    // Both statics are set up on first use and last until the process ends, so one generated key
    // and certificate serve all tests that need them. The directory must be declared before
    // `made`, whose initializer writes into it.
    static const testing_support::TempDir dir("authority");
    static const auto made = [&] {
      auto result =
          platform::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                "30", "-subj", "/CN=Unrelated Authority", "-keyout",
                                (dir / "key.pem").string(), "-out", (dir / "ca.pem").string()});
      if (!result || !result->exitedWith(0)) throw std::runtime_error("openssl failed");
      return dir / "ca.pem";
    }();
    return made;
  }

  TestRoot root_;
  LogCapture capture_;
  std::string path_;
};

}  // namespace

TEST_F(InstallerPackageTest, PackageWithoutSignatureAnswersEmptyAndLogsEachReadOnce) {
  for (const std::string checksum : {"sha1", "md5", "none"}) {
    SCOPED_TRACE(checksum);
    capture_->clear();
    testing_support::PackageLayout layout;
    layout.checksum = checksum;
    auto package = open(testing_support::writePackage(layout).bytes);
    // The second round must add no lines, because the first one left both empty answers cached.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(package->certificates().empty());
      EXPECT_FALSE(package->leafCertificate().has_value());
      EXPECT_FALSE(package->pkcs7Signature().has_value());
    }
    EXPECT_FALSE(package->verifySignature());
    // Three lines for seven calls: the first certificate read, the first signature read, and
    // verifySignature()'s own. That last call finds the missing signature in the cache and returns
    // before it needs certificates.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "TOC of package file " + path_ + " does not contain an RSA signature element",
                  "Package file " + path_ + " does not contain a signature of type CMS",
                  "Unable to obtain digital signature from installer package " + path_}));
  }
}

TEST_F(InstallerPackageTest, SignedPackageVerifiesAndIsTrustedOnlyWithItsRootInstalled) {
  for (const std::string checksum : {"sha1", "sha256"}) {
    SCOPED_TRACE(checksum);
    testing_support::PackageLayout layout;
    layout.checksum = checksum;
    // The order matters below: the CMS element comes second, so its offset is signatureOffsets[1].
    layout.signatures = {
        rsaElement({der(chain().leaf), der(chain().intermediate), der(chain().root)}),
        cmsElement()};
    const auto written = testing_support::writePackage(layout);

    trustTestRoot(true);
    capture_->clear();
    auto package = open(written.bytes);
    EXPECT_EQ(
        derOf(package->getSigningCertificates()),
        (std::vector<Bytes>{der(chain().leaf), der(chain().intermediate), der(chain().root)}));
    EXPECT_EQ(package->getLeafCertificate()->commonName(), chain().leaf.commonName);
    const auto signature = package->pkcs7Signature();
    ASSERT_TRUE(signature.has_value());
    // The slice takes its length from the returned signature, so this proves that the bytes start
    // at the right offset and match the file from there on.
    EXPECT_EQ(*signature,
              Bytes(written.bytes.begin() + static_cast<long>(written.signatureOffsets[1]),
                    written.bytes.begin() +
                        static_cast<long>(written.signatureOffsets[1] + signature->size())));
    EXPECT_TRUE(package->verifySignature());
    EXPECT_TRUE(package->evaluateCertificateTrust());
    EXPECT_EQ(messages(), std::vector<std::string>{});

    // Same package bytes, different bundle: what changes between the two halves is only which
    // authority the system trusts. A new object is opened, so nothing cached by the first one
    // takes part.
    trustTestRoot(false);
    capture_->clear();
    package = open(written.bytes);
    EXPECT_FALSE(package->verifySignature());
    EXPECT_FALSE(package->evaluateCertificateTrust());
    const auto lines = messages();
    // One line from each check, in call order; neither failure keeps the other check from running.
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, so the number is fixed while the explanatory text after it may
    // vary.
    EXPECT_TRUE(lines[0].starts_with("Installer package " + path_ +
                                     " certificate could not be verified: status = 19 "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Trust evaluation failed for certificate " +
                                     chain().leaf.commonName + ": self-signed certificate"))
        << lines[1];
  }
}

TEST_F(InstallerPackageTest, CmsSignatureAloneStillVerifies) {
  trustTestRoot(true);
  testing_support::PackageLayout layout;
  layout.signatures = {cmsElement()};
  auto package = open(testing_support::writePackage(layout).bytes);
  EXPECT_TRUE(package->certificates().empty());
  EXPECT_TRUE(package->pkcs7Signature().has_value());
  // With no RSA element the extra certificate list is empty, so the signer's certificate has to be
  // found inside the message. The missing element was logged by the first certificates() call, and
  // the cached empty list keeps this call from logging it again.
  EXPECT_TRUE(package->verifySignature());
  EXPECT_EQ(messages(), (std::vector<std::string>{"TOC of package file " + path_ +
                                                  " does not contain an RSA signature element"}));
}

TEST_F(InstallerPackageTest, UnreadableCertificatesAreSkippedEachWithItsLine) {
  Bytes corrupt = der(chain().intermediate);
  // Half of the encoding is left, so the outer length promises more bytes than follow and parsing
  // must fail.
  corrupt.resize(corrupt.size() / 2);
  testing_support::PackageLayout layout;
  // The two bad entries fail at different steps: the truncated one is read but does not parse, the
  // empty one yields no data at all. Of four entries, the first and the last remain, still in
  // order.
  layout.signatures = {rsaElement({der(chain().leaf), corrupt, Bytes{}, der(chain().root)})};
  auto package = open(testing_support::writePackage(layout).bytes);
  EXPECT_EQ(derOf(package->certificates()),
            (std::vector<Bytes>{der(chain().leaf), der(chain().root)}));
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Error constructing X.509 certificate: The function make(from:) was "
                            "given invalid input: not a valid DER-encoded X.509 certificate.",
                            "Failed to obtain certificate data"}));
}

TEST_F(InstallerPackageTest, SignaturesThatDoNotMatchAreRefusedWithTheirLines) {
  trustTestRoot(true);
  // Signs a checksum whose first byte is inverted. The message itself is well formed and correctly
  // signed, so what must be refused is that it covers content other than this package's checksum.
  auto otherChecksum = [](std::span<const std::uint8_t> checksum) {
    Bytes other(checksum.begin(), checksum.end());
    other[0] ^= 0xFF;
    return chain().signDetachedCms(other);
  };
  testing_support::PackageLayout overOther;
  overOther.signatures = {rsaElement({der(chain().leaf)}), cmsElement(otherChecksum)};
  auto package = open(testing_support::writePackage(overOther).bytes);
  EXPECT_FALSE(package->verifySignature());

  // One byte inside the signer's signature value.
  testing_support::PackageLayout layout;
  layout.signatures = {rsaElement({der(chain().leaf)}), cmsElement()};
  auto written = testing_support::writePackage(layout);
  // Cuts the CMS bytes out of the package by counting from the end: the range stops where the data
  // of the layout's first file begins. This holds while that signature is the last thing stored
  // before a single file's data.
  const Bytes cms(written.bytes.begin() + static_cast<long>(written.signatureOffsets[1]),
                  written.bytes.end() - static_cast<long>(layout.files.front().second.size()));
  const unsigned char* cursor = cms.data();
  zv::openssl::CmsPtr decoded(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cms.size())));
  ASSERT_TRUE(decoded);
  // The value belongs to `decoded` and is not freed here, so `decoded` must stay alive until the
  // search and the change below are done.
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(
      sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(decoded.get()), 0));
  // The signature value is searched for in the whole package, which gives its position in the file
  // without working out DER offsets by hand.
  const auto found = std::search(written.bytes.begin(), written.bytes.end(), value->data,
                                 value->data + value->length);
  ASSERT_NE(found, written.bytes.end());
  auto changedValue = written.bytes;
  // A byte in the middle of the value, number 128 of a 256-byte one, leaves tags and lengths
  // intact. The message still decodes, and only the signature check can fail.
  changedValue[static_cast<std::size_t>(found - written.bytes.begin()) + value->length / 2] ^= 0x01;
  package = open(changedValue);
  EXPECT_FALSE(package->verifySignature());

  // A byte of the CMS structure itself: the outer sequence's tag.
  auto changedStructure = written.bytes;
  // The tag 0x30 of a SEQUENCE becomes 0x31, a SET, so decoding fails before any signer is looked
  // at. The copy starts again from the unchanged package, which keeps this the only difference.
  changedStructure[written.signatureOffsets[1]] ^= 0x01;
  package = open(changedStructure);
  EXPECT_FALSE(package->verifySignature());

  const auto lines = messages();
  // The capture was not cleared between the three packages, so it holds one line for each, in the
  // order they were checked.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Installer package " + path_ + " has invalid signature");
  EXPECT_EQ(lines[1], "Installer package " + path_ + " has invalid signature");
  EXPECT_TRUE(lines[2].starts_with("Unable to make CMS decoder for installer package " + path_ +
                                   ": error:"))
      << lines[2];
}

TEST_F(InstallerPackageTest, SignatureWithoutSignersIsUnsigned) {
  // A degenerate signed-data message: certificates and no signer at all.
  trustTestRoot(true);
  // The checksum argument is ignored, since without a signer nothing in the message refers to it.
  auto degenerate = [](auto) {
    auto result = platform::runCommand({"openssl", "crl2pkcs7", "-nocrl", "-certfile",
                                        chain().leaf.certificate.string(), "-outform", "DER"});
    if (!result || !result->exitedWith(0)) throw std::runtime_error("openssl failed");
    return Bytes(result->standardOutput.begin(), result->standardOutput.end());
  };
  testing_support::PackageLayout layout;
  layout.signatures = {rsaElement({der(chain().leaf)}), cmsElement(degenerate)};
  auto package = open(testing_support::writePackage(layout).bytes);
  // Asking for signer 0 of a message that has none must end as unsigned, not as the internal error
  // logged for a wrong index.
  EXPECT_FALSE(package->verifySignature());
  EXPECT_EQ(messages(), (std::vector<std::string>{"Installer package " + path_ + " is unsigned"}));
}

TEST_F(InstallerPackageTest, WrittenCertificatesReplaceTheArchivesOwn) {
  trustTestRoot(true);
  testing_support::PackageLayout layout;
  // No CMS element is needed, because trust evaluation uses the certificates alone. The root is
  // left out too: it has to come from the bundle.
  layout.signatures = {rsaElement({der(chain().leaf), der(chain().intermediate)})};
  auto package = open(testing_support::writePackage(layout).bytes);
  EXPECT_TRUE(package->evaluateCertificateTrust());

  package->setCertificates({});
  // An empty replacement is a list like any other and does not bring the archive's certificates
  // back.
  EXPECT_FALSE(package->getLeafCertificate().has_value());
  EXPECT_FALSE(package->evaluateCertificateTrust());
  package->setCertificates({zv::Certificate::make(der(chain().leaf)).value()});
  EXPECT_FALSE(package->evaluateCertificateTrust());  // without the intermediate
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  // The evaluation with no certificates fails while the trust object is being created, so the line
  // names the placeholder. The one with a lone leaf gets as far as evaluating and names the leaf.
  EXPECT_EQ(lines[0],
            "Error creating trust object for certificate <missing>: "
            "no certificate to evaluate");
  EXPECT_EQ(lines[1], "Trust evaluation failed for certificate " + chain().leaf.commonName +
                          ": unable to get local issuer certificate");
}

TEST_F(InstallerPackageTest, FilesThatCannotBeOpenedGiveNoPackageAndTheReason) {
  const auto folder = root_ / "/tmp/packages";
  std::filesystem::create_directories(folder);
  testing_support::writeFile(folder / "text.pkg", std::string(100, 'x'));
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "fifo.pkg").c_str(), 0600), 0);
  struct Case {
    const char* name;
    xar::XarError::Code code;
  };
  for (const Case& c : {Case{"missing.pkg", xar::XarError::Code::FileNotOpened},
                        Case{"text.pkg", xar::XarError::Code::NotXarArchive},
                        Case{"fifo.pkg", xar::XarError::Code::NotRegularFile}}) {
    SCOPED_TRACE(c.name);
    // Starts with a code that no case expects, so a match below proves that the call replaced it.
    xar::XarError error(xar::XarError::Code::ReadFailed, "unset");
    EXPECT_EQ(ZVCInstallerPackage::initWithURL(folder / c.name, &error), nullptr);
    EXPECT_EQ(error.code(), c.code);
    // The default null error pointer is used here: a failure must be reported by the null result
    // alone.
    EXPECT_EQ(ZVCInstallerPackage::initWithFilePath((folder / c.name).string()), nullptr);
  }
  xar::XarError error(xar::XarError::Code::ReadFailed, "unset");
  ZVCInstallerPackage::initWithURL(folder / "missing.pkg", &error);
  // Beyond the general code, the error keeps the system's errno, which tells a missing file from
  // other reasons for a failed open.
  EXPECT_EQ(error.systemError(), ENOENT);
}
