/*
 * Answers questions about the machine's identity from DMI files, the systemd machine id, host name
 * files, the mount table and the device tree. The paths and system calls come from Sources, and
 * the constructor fills in the functions a caller left empty, so the methods can call them without
 * a check. Facts are read afresh at each call, and several methods fall back from a preferred
 * source to the next. The firmware's UUID is put through a keyed hash instead of being handed out
 * raw.
 */
#include "platform/system/linux/LinuxMachineFacts.h"

#include <blkid/blkid.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files/AtomicFile.h"

namespace platform {
namespace {

// Fixed application id: the same machine always yields the same agent UUID, and the machine id
// itself cannot be recovered from it.
constexpr sd_id128_t kAgentApplicationId =
    SD_ID128_MAKE(5e, 2b, 9c, 41, 7a, d3, 4f, 08, 91, 6c, e2, 3b, 70, a5, 1d, 84);

constexpr std::uintmax_t kMaxFactBytes = 64 * 1024;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Nothing means the file could not be read; a blank file gives an empty string, which callers
// check separately.
std::optional<std::string> readTrimmedFile(const std::filesystem::path& file) {
  auto text = readWholeFile(file, {.maxBytes = kMaxFactBytes});
  if (!text) return std::nullopt;
  return trimmed(*text);
}

// The 16 bytes a plausible UUID text stands for.
std::array<std::uint8_t, 16> uuidBytes(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  size_t next = 0;
  // Dashes are skipped and two digits make a byte: "4C-0f" gives 0x4C, then 0x0f. Check the text
  // with isPlausibleUuid first, since stoi throws when it finds no hex digit.
  for (size_t i = 0; i + 1 < text.size() && next < bytes.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    bytes[next++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

// The same derivation libsystemd applies to the machine id: HMAC-SHA256 keyed with the
// machine's id over this application's id, cut to 16 bytes.
std::optional<std::array<std::uint8_t, 16>> appSpecificIdFrom(
    const std::array<std::uint8_t, 16>& machineId) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), machineId.data(), static_cast<int>(machineId.size()),
           kAgentApplicationId.bytes, sizeof kAgentApplicationId.bytes, digest,
           &length) == nullptr ||
      length < 16)
    return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::copy(digest, digest + bytes.size(), bytes.begin());
  return bytes;
}

std::string canonicalUuid(const std::array<std::uint8_t, 16>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes after bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

// A DMI UUID is plausible when it has 32 hex digits that are not all 0 and not all F.
bool isPlausibleUuid(const std::string& text) {
  // Upper-casing lets one search for F also catch text of lower-case f.
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // 32 digits in 36 characters leave exactly four dashes.
  if (digits.size() != 32 || text.size() != 36) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(c); }))
    return false;
  return digits.find_first_not_of('0') != std::string::npos &&
         digits.find_first_not_of('F') != std::string::npos;
}

std::string unquote(std::string value) {
  // A lone quote or an unmatched pair stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

std::optional<std::array<std::uint8_t, 16>> systemdAppSpecificId() {
  sd_id128_t id;
  if (sd_id128_get_machine_app_specific(kAgentApplicationId, &id) < 0) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::copy(std::begin(id.bytes), std::end(id.bytes), bytes.begin());
  return bytes;
}

std::optional<std::string> gethostnameText() {
  // sysconf gives -1 when there is no fixed limit. The extra byte is never offered to gethostname,
  // so a name cut short still ends in a NUL.
  std::vector<char> buffer(
      static_cast<size_t>(sysconf(_SC_HOST_NAME_MAX) > 0 ? sysconf(_SC_HOST_NAME_MAX)
                                                         : HOST_NAME_MAX) +
          1,
      '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<std::string> blkidLabel(const std::string& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return std::nullopt;
  std::optional<std::string> label;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
  const char* value = nullptr;
  // Zero means one clear result; no signature or conflicting ones leave the label unset.
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value != nullptr &&
      *value != '\0')
    label = value;
  // value points into the probe, so label must have its copy before this.
  blkid_free_probe(probe);
  return label;
}

// The mount source of "/" from a mountinfo file: the field after the " - " separator's type.
std::optional<std::string> rootMountSource(std::istream& mountInfo) {
  std::string line;
  while (std::getline(mountInfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, mountPoint;
    fields >> id >> parent >> devices >> root >> mountPoint;
    if (mountPoint != "/") continue;
    // The number of optional fields before the separator varies, so they can't be counted: in "36
    // 35 98:0 / / rw shared:1 - ext4 /dev/sda1 rw" the text after " - " gives type ext4 and source
    // /dev/sda1.
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type, source;
    tail >> type >> source;
    if (!source.empty()) return source;
  }
  return std::nullopt;
}

}  // namespace

LinuxMachineFacts::LinuxMachineFacts() : LinuxMachineFacts(Sources{}) {}

LinuxMachineFacts::LinuxMachineFacts(Sources sources) : sources_(std::move(sources)) {
  if (!sources_.appSpecificId) sources_.appSpecificId = systemdAppSpecificId;
  if (!sources_.kernelHostName) sources_.kernelHostName = gethostnameText;
  if (!sources_.volumeLabel) sources_.volumeLabel = blkidLabel;
}

std::optional<std::string> LinuxMachineFacts::platformUUID() {
  std::optional<std::array<std::uint8_t, 16>> derived;
  if (auto dmi = readTrimmedFile(sources_.dmiFolder / "product_uuid");
      dmi && isPlausibleUuid(*dmi)) {
    // A plausible firmware UUID settles the choice: if the hash fails, the machine id is not
    // tried.
    derived = appSpecificIdFrom(uuidBytes(*dmi));
  } else {
    derived = sources_.appSpecificId();
  }
  if (!derived) return std::nullopt;
  // Shape the derived bytes as a version 4 UUID, as the platform's own UUIDs are formed.
  (*derived)[6] = static_cast<std::uint8_t>(((*derived)[6] & 0x0f) | 0x40);
  (*derived)[8] = static_cast<std::uint8_t>(((*derived)[8] & 0x3f) | 0x80);
  // A byte 6 of 0xe2 has become 0x42 and a byte 8 of 0x6c has become 0xac; these fixed bits also
  // keep the UUID from being all zeros.
  return canonicalUuid(*derived);
}

bool LinuxMachineFacts::mayReadPlatformUUID() {
  // Only a refused read counts as false; a missing file withholds nothing.
  auto dmi = readWholeFile(sources_.dmiFolder / "product_uuid", {.maxBytes = kMaxFactBytes});
  return dmi || (dmi.error() != std::errc::permission_denied &&
                 dmi.error() != std::errc::operation_not_permitted);
}

std::optional<std::string> LinuxMachineFacts::serialNumber() {
  auto serial = readTrimmedFile(sources_.dmiFolder / "product_serial");
  if (!serial || serial->empty()) return std::nullopt;
  return serial;
}

std::optional<std::string> LinuxMachineFacts::computerName() {
  if (std::ifstream info(sources_.machineInfo); info) {
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
      // 16 is the length of "PRETTY_HOSTNAME="; an empty value falls through to the host name file
      // and then the kernel's name.
      auto value = unquote(line.substr(16));
      if (!value.empty()) return value;
    }
  }
  if (auto name = readTrimmedFile(sources_.hostnameFile); name && !name->empty()) return name;
  auto kernel = sources_.kernelHostName();
  if (kernel && !kernel->empty()) return kernel;
  return std::nullopt;
}

std::expected<std::string, std::string> LinuxMachineFacts::bootVolumeName() {
  std::ifstream mountInfo(sources_.mountInfo);
  if (!mountInfo) return std::unexpected(kBootVolumeMountTableUnreadable);
  auto source = rootMountSource(mountInfo);
  if (!source) return std::unexpected(kBootVolumeRootNotMounted);
  // Only a device path can be probed for a label; a source such as "overlay" is used by name.
  if (source->starts_with("/")) {
    if (auto label = sources_.volumeLabel(*source)) return *label;
  }
  const auto name = std::filesystem::path(*source).filename().string();
  // "/dev/mapper/vg-root" gives "vg-root"; a source ending in "/" has no file name and is returned
  // whole.
  return name.empty() ? *source : name;
}

std::optional<std::string> LinuxMachineFacts::hostName() { return sources_.kernelHostName(); }

std::optional<std::string> LinuxMachineFacts::productName() {
  // The device tree's text is kept untrimmed because it already ends in a NUL; the DMI name has
  // none and gets one below.
  if (auto model = readWholeFile(sources_.deviceTreeModel, {.maxBytes = kMaxFactBytes}))
    return std::move(*model);
  auto dmi = readTrimmedFile(sources_.dmiFolder / "product_name");
  if (!dmi || dmi->empty()) return std::nullopt;
  dmi->push_back('\0');
  return dmi;
}

}  // namespace platform
