#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Small helpers that several parts of the enforcement family share: hexadecimal and Base64
// conversion, the placeholder templating of the messages users see, and who opens installer
// packages.
class QELHelperMethods {
 public:
  struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
  };

  // Pairs of hexadecimal digits, either case, each become a byte; any other character is
  // skipped, a digit followed by a non-digit counts alone ("a:" gives 0x0A) and a last
  // unpaired digit is ignored ("abc" gives 0xAB).
  static std::vector<std::uint8_t> dataFromHexString(std::string_view text);
  // The bytes of dataFromHexString in Base64, with a CR LF after every 64 characters.
  static std::string base64StringFromHex(std::string_view text);
  // The same Base64 on one line: the form digests are compared and sent in (a SHA-512
  // digest's 88 characters would otherwise hold a line break no filter value or server field
  // has).
  static std::string base64LineFromHex(std::string_view text);

  // Fills the placeholder "{{key}}" of a message with the value. Without a value, a single
  // "{{key-section}}…{{/key-section}}" is cut out whole, and a message without such a section
  // shows "N/A" in place of the placeholder.
  static std::string substituteKey(std::string_view key, std::string_view message,
                                   const std::optional<std::string>& value);

  // The user application opened installer packages itself only on systems older than the ones
  // whose installer the enforcement service watches. This system reports no such version, so
  // it counts as 0.0.0 and the enforcement service handles them.
  static bool guiHandlesInstallerPackages(const OperatingSystemVersion& version);
  static bool guiHandlesInstallerPackages();
  // Decided once per process.
  static bool daemonHandlesInstallerPackages();
};

}  // namespace qel
