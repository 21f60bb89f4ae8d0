/*
 * Collects the operating system's name, kernel version and product version from small text files.
 * The two kernel values are read first, then the first os-release candidate that exists, and the
 * first failure is returned at once. All reads go through one helper that bounds the size and
 * checks the encoding, so the later steps work on valid UTF-8.
 */
#include "zvcored/registration/OSInfo.h"

#include <span>

#include "base/security/TextEncoding.h"
#include "platform/files/AtomicFile.h"

namespace zv {
namespace {

// Kernel values are a line each; os-release files are a few hundred bytes.
constexpr std::uintmax_t kMaxFactBytes = 64 * 1024;
// What os-release(5) says a system without the key is called.
constexpr std::string_view kDefaultName = "Linux";

// Decoding serves only as a check: its result is dropped and the bytes are returned as read. A
// file over 65,536 bytes counts as unreadable.
std::expected<std::string, OSInfoError> readText(const std::filesystem::path& file) {
  auto bytes = platform::readWholeFile(file, {.maxBytes = kMaxFactBytes});
  if (!bytes)
    return std::unexpected(OSInfoError{OSInfoError::Code::unreadable, file, bytes.error()});
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (!decodeText(data, TextEncoding::Utf8))
    return std::unexpected(OSInfoError{OSInfoError::Code::malformedUTF8, file, {}});
  return std::move(*bytes);
}

// A kernel value is its text up to the line end the kernel adds, kept as it is otherwise.
std::expected<std::string, OSInfoError> kernelValue(const std::filesystem::path& file) {
  auto text = readText(file);
  if (!text) return text;
  // "Linux\n" becomes "Linux"; text without a line end is kept whole, and anything after the first
  // line end is dropped.
  if (const auto end = text->find('\n'); end != std::string::npos) text->resize(end);
  return text;
}

std::expected<std::string, OSInfoError> osReleaseText(
    const std::vector<std::filesystem::path>& candidates) {
  // This starting error is what an empty candidate list returns. Its file is empty, which the
  // description words as "os-release".
  std::expected<std::string, OSInfoError> last =
      std::unexpected(OSInfoError{OSInfoError::Code::unreadable,
                                  {},
                                  std::make_error_code(std::errc::no_such_file_or_directory)});
  for (const auto& candidate : candidates) {
    last = readText(candidate);
    // Only a missing file leads on to the next candidate. Any other failure, such as denied
    // permission, ends the search so that it is not hidden by a later file. Malformed UTF-8 ends
    // it too, because that error carries a default error code, which does not equal "no such
    // file".
    if (last || last.error().error != std::errc::no_such_file_or_directory) return last;
  }
  return last;
}

}  // namespace

std::string OSInfoError::description() const {
  switch (code) {
    case Code::unreadable:
      return "Could not read " + (file.empty() ? std::string("os-release") : file.string()) + ": " +
             error.message();
    case Code::malformedUTF8:
      return "The value in " + file.string() + " is not UTF-8 text.";
  }
  // Reached only if the code holds a value outside the enum.
  return {};
}

std::map<std::string, std::string> OSInfo::parseOsRelease(std::string_view text) {
  return platform::parseOsRelease(text);
}

std::expected<OSInfo, OSInfoError> OSInfo::make() { return make(Sources{}); }

std::expected<OSInfo, OSInfoError> OSInfo::make(const Sources& sources) {
  const auto type = kernelValue(sources.kernelFolder / "ostype");
  if (!type) return std::unexpected(type.error());
  const auto release = kernelValue(sources.kernelFolder / "osrelease");
  if (!release) return std::unexpected(release.error());
  const auto osRelease = osReleaseText(sources.osRelease);
  if (!osRelease) return std::unexpected(osRelease.error());
  const auto entries = parseOsRelease(*osRelease);
  // A missing key and a key with an empty value both give an empty string, so the callers below
  // need just one test.
  const auto value = [&entries](const char* key) -> std::string {
    const auto found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
  };

  OSInfo info;
  info.name = value("NAME");
  // Covers an absent NAME as well as an empty one.
  if (info.name.empty()) info.name = kDefaultName;
  info.kernelVersion = *type + " " + *release;
  // Rolling releases have none; the row then says so with an empty version.
  info.productVersion = value("VERSION_ID");
  return info;
}

}  // namespace zv
