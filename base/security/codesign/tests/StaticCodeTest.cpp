/*
 * Tests the signature checks against Mach-O fixtures: ad-hoc, CMS-signed, unsigned and universal
 * files. Failures are provoked by flipping one bit in a copy, at an offset worked out from the
 * file's own load commands or contents, so that each case hits a chosen part of the signed code.
 * The trusted authorities come from a bundle written below a test root, which a test has to set up
 * before it expects a CMS signature to be valid. Some tests also run the openssl and llvm-lipo-14
 * commands, which must be installed.
 */
#include <gtest/gtest.h>

#include "base/config/identity/DirectoryRecords.h"
#include "base/security/codesign/StaticCode.h"
#include "base/security/macho/FileReader.h"
#include "base/security/macho/MachOImage.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"

namespace {

const std::filesystem::path kFiles = ZV_MACHO_FILES_DIR;
const auto kAllSlices = zv::StaticCode::kCheckAllArchitectures |
                        zv::StaticCode::kDoNotValidateResources | zv::StaticCode::kCheckNestedCode;

// Where a section lies in a thin file.
std::uint64_t sectionOffset(const std::filesystem::path& file, const std::string& name) {
  // The slice is parsed at offset 0, so a universal file will not do here. The results are
  // dereferenced unchecked because the fixtures are known to parse.
  auto image = *zv::MachOImage::parse(*zv::FileReader::open(file), 0);
  for (const auto& command : image.loadCommands()) {
    if (const auto* segment = std::get_if<zv::Segment64Command>(&command)) {
      if (const auto* section = segment->section(name)) return section->offset;
    }
  }
  // Stops the test with the section's name, where a made-up offset would flip some unrelated byte.
  throw std::runtime_error("no section " + name);
}

// Where the signature area starts in a thin file. Offsets inside the signature are counted from
// here.
std::uint64_t signatureOffset(const std::filesystem::path& file) {
  auto image = *zv::MachOImage::parse(*zv::FileReader::open(file), 0);
  return *image.first<zv::CodeSignatureCommand>()->dataOffset();
}

// Holds the test root and the helpers that change a fixture, choose the trusted authorities and
// run a check. The fixtures themselves are only read; changes are made to copies under the root.
class StaticCodeTest : public ::testing::Test {
 protected:
  // A copy of a fixture with one byte changed (or none).
  std::filesystem::path copy(const std::string& fixture, std::optional<std::uint64_t> flipAt = {},
                             const std::string& name = {}) {
    std::string bytes = testing_support::readFile(kFiles / fixture);
    // Changes a single bit and keeps the file's length. An offset past the end throws, so a wrong
    // offset cannot pass for an unchanged copy.
    if (flipAt) bytes.at(*flipAt) ^= 0x01;
    // The counter keeps copies of the same fixture apart. The table in ValidityOfRealFiles makes
    // all its copies before the first is checked, so a shared name would leave only the last
    // change.
    const auto path =
        root_ / "/tmp" / (name.empty() ? fixture + "-" + std::to_string(++count_) : name);
    testing_support::writeFile(path, bytes);
    return path;
  }
  // Writes to the logical path that SystemTrustStore reads, replacing the earlier bundle. Since
  // the store is loaded afresh, the next check sees the change.
  void trust(const std::string& pem) {
    testing_support::writeFile(root_ / "/etc/ssl/certs/ca-certificates.crt", pem);
  }
  // Folds a failure to find the code and a failure of the check into one status, so that a missing
  // file can stand in the same table as a bad signature.
  zv::CodeSignStatus status(const std::filesystem::path& path, std::uint32_t flags = kAllSlices) {
    auto code = zv::StaticCode::createWithPath(path);
    if (!code) return code.error();
    return code->checkValidity(flags);
  }
  testing_support::TestRoot root_;
  int count_ = 0;
};

TEST_F(StaticCodeTest, ValidityOfRealFiles) {
  trust(testing_support::readFile(kFiles / "codesigning/root.pem"));
  const auto text = sectionOffset(kFiles / "signed-arm64", "__text");
  const auto cmsText = sectionOffset(kFiles / "cms-arm64", "__text");
  // The flip is made 60 bytes into this section, within the property list. Its slot is compared
  // before the pages are hashed, so the status is kCodeSignInfoPlistFailed although the bytes may
  // lie in a hashed page too.
  const auto plist = sectionOffset(kFiles / "cms-arm64", "__info_plist");
  // The flip 16383 bytes into this area is expected to do no harm: the page digests cannot cover
  // the signature that holds them, and the byte belongs to none of the blobs that are checked.
  const auto cmsArea = signatureOffset(kFiles / "cms-arm64");
  testing_support::writeFile(root_ / "/tmp/script", "#!/bin/sh\necho hello\n");

  struct Case {
    const char* label;
    std::filesystem::path path;
    zv::CodeSignStatus expected;
  };
  const Case cases[] = {
      {"ad hoc by the linker, arm64", kFiles / "signed-arm64", zv::kCodeSignValid},
      {"ad hoc by the linker, x86-64", kFiles / "signed-x86_64", zv::kCodeSignValid},
      {"ad hoc, universal", kFiles / "signed-universal", zv::kCodeSignValid},
      {"arm64 is signed ad hoc by default", kFiles / "hello-arm64", zv::kCodeSignValid},
      {"unsigned by the linker", kFiles / "unsigned-arm64", zv::kCodeSignUnsigned},
      {"x86-64 unsigned by default", kFiles / "hello-x86_64", zv::kCodeSignUnsigned},
      {"an object file", kFiles / "hello-arm64.o", zv::kCodeSignUnsigned},
      {"a script", root_ / "/tmp/script", zv::kCodeSignUnsigned},
      {"ad hoc, a code byte flipped", copy("signed-arm64", text), zv::kCodeSignSignatureFailed},
      {"CMS, trusted chain", kFiles / "cms-arm64", zv::kCodeSignValid},
      {"CMS, universal", kFiles / "cms-universal", zv::kCodeSignValid},
      {"CMS, a code byte flipped", copy("cms-arm64", cmsText), zv::kCodeSignSignatureFailed},
      {"CMS, the embedded Info.plist changed", copy("cms-arm64", plist + 60),
       zv::kCodeSignInfoPlistFailed},
      {"CMS, its own bytes changed near their end", copy("cms-arm64", cmsArea + 16384 - 1),
       zv::kCodeSignValid},
      {"missing", root_ / "/tmp/missing", zv::kCodeSignStaticCodeNotFound},
  };
  // The label names the failing case, as every case shares this one line.
  for (const auto& test : cases) EXPECT_EQ(status(test.path), test.expected) << test.label;
}

TEST_F(StaticCodeTest, ChangedSignatureBlobsFail) {
  trust(testing_support::readFile(kFiles / "codesigning/root.pem"));
  const auto file = kFiles / "cms-arm64";
  const std::string bytes = testing_support::readFile(file);
  const auto area = signatureOffset(file);
  // Each blob found by its text: the entitlements, and a byte of the CMS's signature value
  // (its last bytes hold the signer's signature).
  const auto entitlements = bytes.find("com.velmora.test.entitlement");
  // Stops here when the text is missing, before its position is used as an offset.
  ASSERT_NE(entitlements, std::string::npos);
  // The code directory is untouched, so its CMS signature still verifies; it is the entitlements'
  // special slot that no longer matches.
  EXPECT_EQ(status(copy("cms-arm64", entitlements)), zv::kCodeSignSignatureFailed);
  // The signature's total length is stored big-endian in bytes 4 to 7 of the area: 00 00 12 34
  // means 4660. The casts to unsigned keep bytes of 0x80 and above from being sign-extended.
  const std::uint32_t superLength = static_cast<std::uint8_t>(bytes[area + 4]) << 24 |
                                    static_cast<std::uint8_t>(bytes[area + 5]) << 16 |
                                    static_cast<std::uint8_t>(bytes[area + 6]) << 8 |
                                    static_cast<std::uint8_t>(bytes[area + 7]);
  // Counted back from the signature's real end, not the area's, which may be padded. Whether the
  // CMS then fails to parse or to verify, the status is the same.
  EXPECT_EQ(status(copy("cms-arm64", area + superLength - 3)), zv::kCodeSignSignatureFailed);
}

TEST_F(StaticCodeTest, CmsSignaturesNeedATrustedAuthority) {
  // No bundle at all, another authority, then the right one.
  EXPECT_EQ(status(kFiles / "cms-arm64"), zv::kCodeSignSignatureUntrusted);
  // Makes a self-signed authority that has nothing to do with the fixtures. Its key is thrown
  // away, and the certificate comes on standard output because no output file is named.
  auto other = platform::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", "/dev/null",
                                     "-subj", "/CN=Another Authority", "-days", "1"});
  ASSERT_TRUE(other && other->exitedWith(0));
  trust(other->standardOutput);
  EXPECT_EQ(status(kFiles / "cms-arm64"), zv::kCodeSignSignatureUntrusted);
  // The intermediate alone is not an anchor to OpenSSL, whose chains end at a root.
  trust(testing_support::readFile(kFiles / "codesigning/intermediate.pem"));
  EXPECT_EQ(status(kFiles / "cms-arm64"), zv::kCodeSignSignatureUntrusted);
  // Two certificates in one bundle: an unrelated authority beside the right one must not get in
  // the way.
  trust(other->standardOutput + testing_support::readFile(kFiles / "codesigning/root.pem"));
  EXPECT_EQ(status(kFiles / "cms-arm64"), zv::kCodeSignValid);
}

TEST_F(StaticCodeTest, EverySliceIsChecked) {
  const auto mixed = root_ / "/tmp/mixed";
  std::filesystem::create_directories(mixed.parent_path());
  // Joins a signed x86-64 slice with an unsigned arm64 one, so the answer depends on which slices
  // are looked at. On arm64 this machine's slice is the unsigned one, hence the condition around
  // the last check.
  auto lipo = platform::runCommand({"llvm-lipo-14", "-create", kFiles / "signed-x86_64",
                                    kFiles / "unsigned-arm64", "-output", mixed});
  ASSERT_TRUE(lipo && lipo->exitedWith(0)) << (lipo ? lipo->standardError : lipo.error());
  EXPECT_EQ(status(mixed), zv::kCodeSignUnsigned);
  // Without the flag only this machine's slice is looked at.
#if !defined(__aarch64__)
  EXPECT_EQ(status(mixed, 0), zv::kCodeSignValid);
#endif
}

TEST_F(StaticCodeTest, BundlesAndTheirInfoPlist) {
  trust(testing_support::readFile(kFiles / "codesigning/root.pem"));
  // The linker-signed executable vouches for no Info.plist; a bundle around it changes nothing.
  const auto app = root_ / "/Applications/Hello.app";
  testing_support::writeFile(app / "Contents/Info.plist",
                             "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                             "<string>Hello</string></dict></plist>");
  // This executable embeds its own Info.plist, which is preferred to the bundle's, so the
  // different file written above does not break the signature.
  testing_support::writeFile(app / "Contents/MacOS/Hello",
                             testing_support::readFile(kFiles / "cms-arm64"));
  EXPECT_EQ(status(app), zv::kCodeSignValid);
  // The same code reached by its file path, where the bundle is found from the folder names and
  // not by opening it.
  EXPECT_EQ(status(app / "Contents/MacOS/Hello"), zv::kCodeSignValid);
  auto code = *zv::StaticCode::createWithPath(app);
  EXPECT_EQ(code.executable(), app / "Contents/MacOS/Hello");
  // The folder exists and holds an app, but is no bundle with an executable itself.
  EXPECT_EQ(zv::StaticCode::createWithPath(root_ / "/Applications").error(),
            zv::kCodeSignStaticCodeNotFound);
}

TEST_F(StaticCodeTest, SignerChainAndEntitlements) {
  trust(testing_support::readFile(kFiles / "codesigning/root.pem"));
  auto signedCode = *zv::StaticCode::createWithPath(kFiles / "cms-arm64");
  const auto chain = signedCode.certificates();
  // Stops the test on a shorter chain, which the indexing below could not survive. The order is
  // leaf, intermediate, root.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].cn(), "Velmora Test Developer");
  EXPECT_EQ(chain[1].cn(), "Velmora Test Code Signing Intermediate");
  EXPECT_EQ(chain[2].cn(), "Velmora Test Code Signing Root");
  EXPECT_NE(signedCode.entitlements().value_or("").find("<key>com.velmora.test.entitlement</key>"),
            std::string::npos);

  auto adhoc = *zv::StaticCode::createWithPath(kFiles / "signed-arm64");
  EXPECT_TRUE(adhoc.certificates().empty());
  // An executable signed without entitlements gives nothing, as distinct from an empty text.
  EXPECT_EQ(adhoc.entitlements(), std::nullopt);

  // The process record's check: the chain comes with a valid signature and with a bad
  // Info.plist, whatever else went wrong it does not.
  const auto plist = sectionOffset(kFiles / "cms-arm64", "__info_plist");
  const auto badPlist = zv::CodeSignatureCheck::check(copy("cms-arm64", plist + 60));
  EXPECT_EQ(badPlist.status, zv::kCodeSignInfoPlistFailed);
  // The flipped byte lies outside the CMS signature, so the chain can still be read although the
  // check failed.
  EXPECT_EQ(badPlist.certificates.size(), 3u);
  const auto valid = zv::CodeSignatureCheck::check(kFiles / "cms-arm64");
  EXPECT_EQ(valid.status, zv::kCodeSignValid);
  EXPECT_EQ(valid.certificates.size(), 3u);

  // Ties the constants to the platform's texts: a changed number would no longer find its
  // description.
  EXPECT_EQ(zv::secErrorDescription(zv::kCodeSignUnsigned),
            "The code object is not signed at all.");
  EXPECT_EQ(zv::secErrorDescription(zv::kCodeSignInfoPlistFailed),
            "The Info.plist is invalid: the property list or the signature has been modified.");
}

}  // namespace
