#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

// A three-level chain made by the openssl command once per build folder: a self-signed root,
// an intermediate authority it issued, and a leaf for code and package signing that the
// intermediate issued. Each certificate is in PEM and DER beside its PEM key.
struct CertificateChain {
  struct Member {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path der;
    std::filesystem::path key;  // PEM, unencrypted
    std::string commonName;
  };
  Member root, intermediate, leaf;
  // Leaf, intermediate and root, PEM, one after another.
  std::filesystem::path bundle;

  // The shared chain, made at first use. Throws when openssl fails.
  static const CertificateChain& shared();

  static std::vector<std::uint8_t> readDer(const std::filesystem::path& der);
  // A detached CMS signature of `content` by the leaf, with the intermediate and root inside,
  // as "openssl cms -sign -binary -outform DER" makes it.
  std::vector<std::uint8_t> signDetachedCms(std::span<const std::uint8_t> content) const;
  // A raw PKCS #1 signature of `content` by the leaf's key ("openssl pkeyutl -sign").
  std::vector<std::uint8_t> signRsa(std::span<const std::uint8_t> content) const;
};

}  // namespace testing_support
