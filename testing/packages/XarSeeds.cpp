// Writes sample xar archives into a folder, as seeds for the xar reader's fuzz target: archives
// made by bsdtar with each checksum, and packages from the package writer with every checksum
// algorithm, certificates and a real CMS signature.
#include <fstream>
#include <iostream>

#include "platform/process/CommandRunner.h"
#include "testing/packages/PackageWriter.h"
#include "testing/support/CertificateChain.h"
#include "testing/support/TempDir.h"

namespace {

void save(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zvxarseeds <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  try {
    testing_support::TempDir dir("seeds");
    testing_support::writeFile(dir / "in/a.txt", "hello\n");
    platform::CommandOptions options;
    options.workingDirectory = dir / "in";
    for (const std::string checksum : {"sha1", "md5", "none"}) {
      auto made = platform::runCommand(
          {"bsdtar", "--format", "xar", "--options", "xar:toc-checksum=" + checksum, "-cf",
           (folder / ("bsdtar-" + checksum + ".xar")).string(), "a.txt"},
          options);
      if (!made || !made->exitedWith(0)) throw std::runtime_error("bsdtar failed");
    }

    const auto& chain = testing_support::CertificateChain::shared();
    const auto leaf = testing_support::CertificateChain::readDer(chain.leaf.der);
    const auto intermediate = testing_support::CertificateChain::readDer(chain.intermediate.der);
    for (const std::string checksum : {"sha1", "md5", "sha256", "sha512", "none"}) {
      testing_support::PackageLayout layout;
      layout.checksum = checksum;
      layout.signatures = {
          {"signature",
           "RSA",
           [](auto) { return std::vector<std::uint8_t>(256, 0x5A); },
           {leaf, intermediate}},
          {"x-signature", "CMS", [&](auto sum) { return chain.signDetachedCms(sum); }, {leaf}}};
      save(folder / ("package-" + checksum + ".pkg"), testing_support::writePackage(layout).bytes);
    }
  } catch (const std::exception& error) {
    std::cerr << "zvxarseeds: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
