// Re-signs a thin 64-bit little-endian Mach-O executable that the linker signed ad hoc with a
// CMS signature by a test code-signing chain, the way a developer's signing tool lays it out:
// a code directory with SHA-256 page digests, the Info.plist, requirements and entitlements
// special slots, an empty requirements blob, an entitlements property list, and the CMS blob that
// `openssl cms -sign -binary` makes over the directory. The signature area is reserved at a fixed
// size, the load commands that describe it are updated, and the page digests are taken over the
// updated bytes.
//
//   zv_macho_cms_sign <input> <output> <leaf.pem> <leaf.key> <chain.pem> <work folder>
//
// Written apart from the agent's own Mach-O reader, so the fixtures it makes test that reader
// rather than repeat it.

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/CommandRunner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSegment64 = 0x19, kCodeSignature = 0x1D;
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kReservedArea = 16384;
constexpr const char* kIdentifier = "com.velmora.test.hello";
constexpr const char* kTeam = "VELMORATST";

std::uint32_t little32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint64_t little64(const Bytes& b, std::size_t at) {
  return little32(b, at) | std::uint64_t{little32(b, at + 4)} << 32;
}
void putLittle32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putLittle64(Bytes& b, std::size_t at, std::uint64_t v) {
  putLittle32(b, at, static_cast<std::uint32_t>(v));
  putLittle32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void appendBig32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void appendBig64(Bytes& b, std::uint64_t v) {
  appendBig32(b, static_cast<std::uint32_t>(v >> 32));
  appendBig32(b, static_cast<std::uint32_t>(v));
}
void putBig32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

Bytes sha256(const std::uint8_t* data, std::size_t size) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

Bytes readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

struct Layout {
  std::size_t codeSignatureCommand = 0, linkEditCommand = 0;
  std::uint64_t textFileSize = 0;
  std::uint32_t infoPlistOffset = 0;
  std::uint64_t infoPlistSize = 0;
};

Layout findLayout(const Bytes& file) {
  if (file.size() < 32 || little32(file, 0) != 0xFEEDFACF)
    throw std::runtime_error("not a thin 64-bit little-endian Mach-O file");
  Layout layout;
  const std::uint32_t count = little32(file, 16);
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t command = little32(file, at), size = little32(file, at + 4);
    if (command == kCodeSignature) layout.codeSignatureCommand = at;
    if (command == kSegment64) {
      const std::string name(reinterpret_cast<const char*>(&file[at + 8]));
      if (name == "__LINKEDIT") layout.linkEditCommand = at;
      if (name == "__TEXT") {
        layout.textFileSize = little64(file, at + 48);
        const std::uint32_t sections = little32(file, at + 64);
        for (std::uint32_t s = 0; s < sections; ++s) {
          const std::size_t section = at + 72 + s * 80;
          if (std::string(reinterpret_cast<const char*>(&file[section])) == "__info_plist") {
            layout.infoPlistSize = little64(file, section + 40);
            layout.infoPlistOffset = little32(file, section + 48);
          }
        }
      }
    }
    at += size;
  }
  if (!layout.codeSignatureCommand || !layout.linkEditCommand || !layout.infoPlistSize)
    throw std::runtime_error("the input needs a code signature, __LINKEDIT and __info_plist");
  return layout;
}

constexpr const char* kEntitlements =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>com.velmora.test.entitlement</key><true/></dict></plist>\n";

Bytes codeDirectory(const Bytes& code, const Bytes& infoPlistHash, const Bytes& requirementsHash,
                    const Bytes& entitlementsHash, std::uint64_t textFileSize) {
  const std::uint32_t headerSize = 88;  // the layout of version 0x20400
  const std::uint32_t identOffset = headerSize;
  const std::uint32_t teamOffset =
      identOffset + static_cast<std::uint32_t>(std::strlen(kIdentifier)) + 1;
  const std::uint32_t specialSlots = 5;
  const std::uint32_t hashOffset =
      teamOffset + static_cast<std::uint32_t>(std::strlen(kTeam)) + 1 + specialSlots * 32;
  const std::uint32_t codeSlots =
      static_cast<std::uint32_t>((code.size() + kPageSize - 1) / kPageSize);
  const std::uint32_t length = hashOffset + codeSlots * 32;

  Bytes directory;
  appendBig32(directory, 0xFADE0C02);
  appendBig32(directory, length);
  appendBig32(directory, 0x20400);  // version
  appendBig32(directory, 0);        // flags: neither ad hoc nor linker-signed
  appendBig32(directory, hashOffset);
  appendBig32(directory, identOffset);
  appendBig32(directory, specialSlots);
  appendBig32(directory, codeSlots);
  appendBig32(directory, static_cast<std::uint32_t>(code.size()));  // code limit
  directory.insert(directory.end(), {32, 2, 0, 12});  // hash size, SHA-256, platform, 4 KiB pages
  appendBig32(directory, 0);                          // spare
  appendBig32(directory, 0);                          // scatter offset
  appendBig32(directory, teamOffset);
  appendBig32(directory, 0);  // spare
  appendBig64(directory, 0);  // 64-bit code limit (unused)
  appendBig64(directory, 0);  // executable segment base
  appendBig64(directory, textFileSize);
  appendBig64(directory, 1);  // main binary
  directory.insert(directory.end(), kIdentifier, kIdentifier + std::strlen(kIdentifier) + 1);
  directory.insert(directory.end(), kTeam, kTeam + std::strlen(kTeam) + 1);
  // Special slots lie below the code digests, the highest first: 5 (entitlements), 4 and 3
  // (empty), 2 (requirements), 1 (Info.plist).
  directory.insert(directory.end(), entitlementsHash.begin(), entitlementsHash.end());
  directory.insert(directory.end(), 2 * 32, 0);
  directory.insert(directory.end(), requirementsHash.begin(), requirementsHash.end());
  directory.insert(directory.end(), infoPlistHash.begin(), infoPlistHash.end());
  for (std::size_t page = 0; page < code.size(); page += kPageSize) {
    const auto digest = sha256(code.data() + page, std::min(kPageSize, code.size() - page));
    directory.insert(directory.end(), digest.begin(), digest.end());
  }
  if (directory.size() != length) throw std::runtime_error("code directory layout");
  return directory;
}

// The work files are named after the output, so that several copies can be signed at once.
Bytes cmsSignature(const Bytes& directory, const std::vector<std::string>& signer,
                   const std::filesystem::path& work, const std::string& name) {
  const auto input = work / (name + ".code-directory"), output = work / (name + ".cms");
  writeAll(input, directory);
  auto result = platform::runCommand({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in",
                                      input, "-signer", signer[0], "-inkey", signer[1], "-certfile",
                                      signer[2], "-outform", "DER", "-out", output});
  if (!result || !result->exitedWith(0))
    throw std::runtime_error("openssl cms -sign failed: " +
                             (result ? result->standardError : result.error()));
  return readAll(output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: zv_macho_cms_sign <input> <output> <leaf.pem> <leaf.key> <chain.pem> "
                 "<work folder>\n";
    return 2;
  }
  try {
    Bytes file = readAll(argv[1]);
    const Layout layout = findLayout(file);
    const std::uint32_t dataOffset = little32(file, layout.codeSignatureCommand + 8);

    // Describe the new, larger signature area before the pages are hashed.
    putLittle32(file, layout.codeSignatureCommand + 12, kReservedArea);
    const std::uint64_t linkEditFileOffset = little64(file, layout.linkEditCommand + 40);
    const std::uint64_t linkEditSize = dataOffset + kReservedArea - linkEditFileOffset;
    putLittle64(file, layout.linkEditCommand + 32,
                (linkEditSize + 0x3FFF) & ~std::uint64_t{0x3FFF});
    putLittle64(file, layout.linkEditCommand + 48, linkEditSize);
    file.resize(dataOffset);

    Bytes requirements;
    appendBig32(requirements, 0xFADE0C01);
    appendBig32(requirements, 12);
    appendBig32(requirements, 0);
    Bytes entitlements;
    appendBig32(entitlements, 0xFADE7171);
    appendBig32(entitlements, static_cast<std::uint32_t>(8 + std::strlen(kEntitlements)));
    entitlements.insert(entitlements.end(), kEntitlements,
                        kEntitlements + std::strlen(kEntitlements));
    const Bytes directory =
        codeDirectory(file, sha256(file.data() + layout.infoPlistOffset, layout.infoPlistSize),
                      sha256(requirements.data(), requirements.size()),
                      sha256(entitlements.data(), entitlements.size()), layout.textFileSize);
    const Bytes cms = cmsSignature(directory, {argv[3], argv[4], argv[5]}, argv[6],
                                   std::filesystem::path(argv[2]).filename().string());

    Bytes area;
    appendBig32(area, 0xFADE0CC0);
    appendBig32(area, 0);  // length, filled in below
    appendBig32(area, 4);
    const std::uint32_t directoryAt = 12 + 4 * 8;
    const std::uint32_t requirementsAt = directoryAt + static_cast<std::uint32_t>(directory.size());
    const std::uint32_t entitlementsAt =
        requirementsAt + static_cast<std::uint32_t>(requirements.size());
    const std::uint32_t wrapperAt =
        entitlementsAt + static_cast<std::uint32_t>(entitlements.size());
    for (auto [type, at] : {std::pair<std::uint32_t, std::uint32_t>{0, directoryAt},
                            {2, requirementsAt},
                            {5, entitlementsAt},
                            {0x10000, wrapperAt}}) {
      appendBig32(area, type);
      appendBig32(area, at);
    }
    area.insert(area.end(), directory.begin(), directory.end());
    area.insert(area.end(), requirements.begin(), requirements.end());
    area.insert(area.end(), entitlements.begin(), entitlements.end());
    appendBig32(area, 0xFADE0B01);
    appendBig32(area, static_cast<std::uint32_t>(8 + cms.size()));
    area.insert(area.end(), cms.begin(), cms.end());
    if (area.size() > kReservedArea) throw std::runtime_error("the CMS signature does not fit");
    putBig32(area, 4, static_cast<std::uint32_t>(area.size()));
    area.resize(kReservedArea, 0);

    file.insert(file.end(), area.begin(), area.end());
    writeAll(argv[2], file);
  } catch (const std::exception& error) {
    std::cerr << "zv_macho_cms_sign: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
