/*
 * Finds a user's Safari extensions by running pluginkit as that user, cutting its text listing
 * into lines and reading the Info.plist of each bundle named there. Only bundles whose extension
 * point starts with the Safari prefix are returned. Running the tool and reading a bundle are
 * functions given to the constructor, so parse() works on any text without starting a process. A
 * failed run gives an empty list, while a line or bundle that cannot be used costs only its own
 * entry.
 */
#include "pkgcheck/safari/SafariExtensionEnumerator.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/config/settings/TimingSettings.h"
#include "base/security/TextEncoding.h"
#include "pkgcheck/log/HostLogger.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"

namespace dravik {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr auto kDefaultTerminateGrace = std::chrono::seconds(2);
// At most 1 MiB of an Info.plist is accepted, and 4 MiB of the tool's output below.
constexpr std::uintmax_t kMaxInfoPlistBytes = 1 << 20;
constexpr std::size_t kMaxListingBytes = 4 << 20;

// The line and paragraph separators of the Unicode newline set: LF, VT, FF, CR, NEL, U+2028
// and U+2029. Each one ends a line, so CR LF leaves an empty line between.
bool isNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Space separators and the tab.
bool isWhitespace(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

// Walks the code points of `text`, calling `visit(codePoint, begin, end)` until it returns false.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  // U8_NEXT counts in int32_t, so the text must be shorter than 2 GiB; the 4 MiB listing limit
  // stays far below that.
  const auto length = static_cast<int32_t>(text.size());
  int32_t index = 0;
  while (index < length) {
    const int32_t begin = index;
    UChar32 c;
    // Moves `index` past the whole sequence, so the loop makes progress even on ill-formed bytes.
    // Those give a negative `c`, which is why isWhitespace() tests the sign before asking for a
    // category.
    U8_NEXT(text.data(), index, length, c);
    if (!visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(index))) return;
  }
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (isNewline(c)) {
      lines.push_back(text.substr(start, begin - start));
      start = end;
    }
    return true;
  });
  // The rest after the last newline is always added, so text ending in a newline yields a final
  // empty line: "a\r\nb\n" becomes "a", "", "b", "". The pieces are views and last only as long as
  // `text`.
  lines.push_back(text.substr(start));
  return lines;
}

std::string_view dropLeadingMarkers(std::string_view line) {
  // A line made only of markers never sets this again, so the result is empty. For "+
  // com.example.ext(1.2)" it becomes 3, and the result starts at "com".
  std::size_t kept = line.size();
  forEachCodePoint(line, [&](UChar32 c, std::size_t begin, std::size_t) {
    if (isWhitespace(c) || c == '+' || c == '-' || c == '?') return true;
    kept = begin;
    return false;
  });
  return line.substr(kept);
}

std::string_view trimWhitespace(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (!isWhitespace(c)) {
      first = std::min(first, begin);
      last = end;
    }
    return true;
  });
  // For " a b " `first` is 1 and `last` is 4, giving "a b" with its inner space. With nothing but
  // whitespace they keep their start values, so `first >= last` holds.
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

// A missing key and a value that is not text both give null. The pointer refers into the
// dictionary, which must outlive it.
const std::string* textAt(const platform::PlistValue& dictionary, const std::string& key) {
  const auto* value = dictionary.find(key);
  return value == nullptr ? nullptr : value->as<std::string>();
}

std::string secondsText(std::chrono::duration<double> seconds) {
  return fmt::format("{}", seconds.count());
}

}  // namespace

SafariExtensionEnumerator::SafariExtensionEnumerator(RunPluginkit runPluginkit,
                                                     ReadAppexInfo readAppexInfo)
    : logger_(hostLogger(kSafariExtensionLogCategory)),
      runPluginkit_(std::move(runPluginkit)),
      readAppexInfo_(std::move(readAppexInfo)) {}

std::vector<SafariExtensionInfo> SafariExtensionEnumerator::enumerate(std::uint32_t uid) const {
  const auto listing = runPluginkit_(uid);
  if (!listing) {
    logger_.error("pluginkit invocation failed for uid {}", uid);
    // The caller gets the same empty list as for a user without extensions; only the log tells
    // them apart.
    return {};
  }
  return parse(*listing);
}

std::vector<SafariExtensionInfo> SafariExtensionEnumerator::parse(std::string_view listing) const {
  std::vector<SafariExtensionInfo> result;
  for (const auto line : splitLines(listing)) {
    const auto rest = dropLeadingMarkers(line);
    // A line that starts with a parenthesis has no identifier in front of it, so it is no entry.
    if (rest.empty() || rest.front() == '(') continue;
    const auto open = rest.find('(');
    if (open == std::string_view::npos) continue;
    const auto close = rest.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    // Each search starts behind the previous match. From "com.example.ext(1.2) x /A/B.appex" come
    // "com.example.ext", "1.2" and the path "/A/B.appex"; whatever stands between the closing
    // parenthesis and the first slash is dropped, and spaces inside the path survive.
    const auto slash = rest.find('/', close + 1);
    if (slash == std::string_view::npos) continue;
    const std::string path(trimWhitespace(rest.substr(slash)));
    auto info = readAppexInfo_(path);
    // A bundle whose point identifier could not be read counts as not being a Safari extension.
    if (!info.pointIdentifier || !info.pointIdentifier->starts_with(safariPointIdentifierPrefix))
      continue;
    result.push_back({path, std::string(rest.substr(0, open)),
                      std::string(rest.substr(open + 1, close - open - 1)),
                      std::move(*info.pointIdentifier), std::move(info.displayName)});
  }
  return result;
}

std::optional<std::string> SafariExtensionEnumerator::defaultRunPluginkit(std::uint32_t uid) {
  return pluginkitRunner(std::filesystem::path(kPluginkitPath))(uid);
}

SafariExtensionEnumerator::RunPluginkit SafariExtensionEnumerator::pluginkitRunner(
    std::filesystem::path program) {
  // The function owns its copy of the program path and makes its own logger on each call, so it
  // depends on no enumerator and can outlive one.
  return [program = std::move(program)](std::uint32_t uid) -> std::optional<std::string> {
    const auto logger = hostLogger(kSafariExtensionLogCategory);
    auto failedToSpawn = [&](const std::string& reason) {
      logger.error("pluginkit failed to spawn for uid {}: {}", uid, reason);
      return std::nullopt;
    };
    // The tool acts for the user and reads the user's registry; it never gets root's rights.
    if (uid == 0) return failedToSpawn("the tool is never run as root");
    // The account is looked up before anything is started, so a uid without usable credentials
    // ends as a failed spawn.
    auto user = platform::userCredentials(static_cast<uid_t>(uid));
    if (!user) return failedToSpawn(user.error());

    const auto timeout = zv::TimingSettings::seconds(kTimeoutSetting, kDefaultTimeout);
    platform::CommandOptions options;
    options.runAs = std::move(*user);
    // The cast cuts to whole milliseconds: a setting of 1.5 seconds becomes 1500.
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // A listing cut short would lose extensions: far more than any user's listing is kept.
    options.outputLimit = kMaxListingBytes;
    options.terminateGrace = std::chrono::duration_cast<std::chrono::milliseconds>(
        zv::TimingSettings::seconds(kTerminateGraceSetting, kDefaultTerminateGrace));
    auto result = platform::runCommand({program.string(), "-mAvD"}, options);
    if (!result) return failedToSpawn(result.error());
    if (result->timedOut)
      logger.error("pluginkit timed out after {}s for uid {}; terminating", secondsText(timeout),
                   uid);
    // The signal, not the timeout, decides whether the output is dropped: a tool that was stopped
    // may have written only part of its listing.
    if (result->terminatingSignal != 0) {
      logger.error("pluginkit terminated by signal for uid {}", uid);
      return std::nullopt;
    }
    const auto& output = result->standardOutput;
    return zv::decodeText(
        std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()),
        zv::TextEncoding::Utf8);
  };
}

AppexInfo SafariExtensionEnumerator::defaultReadAppexInfo(const std::string& appexPath) {
  const auto plist = platform::readPropertyListFile(
      std::filesystem::path(appexPath) / "Contents" / "Info.plist", kMaxInfoPlistBytes);
  // A file that is absent, unreadable, too large or not a dictionary gives an empty answer, and
  // parse() then leaves the bundle out.
  if (!plist || plist->as<platform::PlistValue::Dictionary>() == nullptr) return {};
  AppexInfo info;
  if (const auto* extension = plist->find("NSExtension");
      extension != nullptr && extension->as<platform::PlistValue::Dictionary>() != nullptr) {
    if (const auto* point = textAt(*extension, "NSExtensionPointIdentifier"))
      info.pointIdentifier = *point;
  }
  // The display name comes first and the bundle name is used only when it is missing or not text.
  // Both are read from the top level, unlike the point identifier, which sits inside NSExtension.
  if (const auto* name = textAt(*plist, "CFBundleDisplayName"))
    info.displayName = *name;
  else if (const auto* bundleName = textAt(*plist, "CFBundleName"))
    info.displayName = *bundleName;
  return info;
}

}  // namespace dravik
