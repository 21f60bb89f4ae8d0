#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/security/Certificate.h"
#include "base/security/codesign/CodeSignStatus.h"

namespace zv {

// The code signature of a file on disk, checked here: it stands in for the platform's static
// code object, with the Mach-O reader and OpenSSL in place of the platform's checks.
//
// A valid answer proves, for every slice checked:
// - the slice is as it was signed: each page digest of each code directory matches, and so do
//   the Info.plist (embedded in the executable, or its bundle's), the requirements, the
//   entitlements and the other blobs that the directory's special slots vouch for;
// - for a CMS signature, that its signer signed the primary code directory, that the signer's
//   certificate is for code signing (when it names purposes), and that it chains to an
//   authority of the system's certificate bundle read through the system root
//   (SystemTrustStore).
// An ad-hoc signature (no CMS) proves integrity only: anyone can make one.
//
// What it cannot prove here: that the signer is Apple or a developer Apple vouches for (unless
// that root is installed in the bundle), code requirements, notarization, revocation, signing
// times, sealed resources and nested code, none of which have their authorities on Linux.
// The resources slot is not checked (as with the platform's flag that skips resources).
class StaticCode {
 public:
  // Flags of checkValidity, with the platform's values.
  static constexpr std::uint32_t kCheckAllArchitectures = 1u << 0;
  static constexpr std::uint32_t kDoNotValidateResources = 1u << 2;
  static constexpr std::uint32_t kCheckNestedCode = 1u << 3;

  // The code at a path: a file, or a bundle folder standing for its main executable. An
  // executable inside a bundle (X.app/Contents/MacOS/X) is checked against that bundle's
  // Info.plist when it embeds none. Fails with kCodeSignStaticCodeNotFound when nothing is
  // there.
  static std::expected<StaticCode, CodeSignStatus> createWithPath(
      const std::filesystem::path& path);
  // The code read at `file` (a path that opens one certain file, such as a descriptor's link),
  // whose name is `name`: the bundle an executable belongs to is found by its name.
  static std::expected<StaticCode, CodeSignStatus> createForFile(const std::filesystem::path& file,
                                                                 const std::filesystem::path& name);

  // kCodeSignValid, or the first failure: kCodeSignUnsigned for a file that is not Mach-O or
  // a slice without a signature, kCodeSignSignatureFailed, kCodeSignInfoPlistFailed,
  // kCodeSignUnsupportedDigestAlgorithm, kCodeSignSignatureUntrusted. Without
  // kCheckAllArchitectures only this machine's slice (else the first) is checked.
  CodeSignStatus checkValidity(std::uint32_t flags) const;

  // The CMS signer's chain, leaf first, of this machine's slice (else the first); empty for
  // an unsigned or ad-hoc file. Given whatever checkValidity says.
  std::vector<Certificate> certificates() const;
  // The entitlements property list (XML text) of the same slice, when it is signed with one.
  std::optional<std::string> entitlements() const;

  const std::filesystem::path& executable() const { return executable_; }

 private:
  StaticCode(std::filesystem::path executable, std::optional<std::filesystem::path> infoPlist)
      : executable_(std::move(executable)), infoPlist_(std::move(infoPlist)) {}
  std::filesystem::path executable_;
  std::optional<std::filesystem::path> infoPlist_;
};

// What the process record needs of a file's signature: the check's status (all slices,
// resources skipped) and the signer's chain, leaf first.
struct CodeSignatureCheck {
  CodeSignStatus status = kCodeSignValid;
  std::vector<Certificate> certificates;

  static CodeSignatureCheck check(const std::filesystem::path& path);
  // The check of the code read at `file`, named `name` (see StaticCode::createForFile).
  static CodeSignatureCheck check(const std::filesystem::path& file,
                                  const std::filesystem::path& name);
};

}  // namespace zv
