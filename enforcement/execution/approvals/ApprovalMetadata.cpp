/*
 * Builds the list of named values that describes an event to the server. Each name gets its prefix
 * and type in one place, metadataEntryWithName, while generateMetadataFromEvent decides which
 * values exist and in what order they go. For a program inside a bundle, the product values are
 * taken from the enclosing bundle rather than from the executable, so the path is first walked up
 * to that bundle.
 */
#include "enforcement/execution/approvals/ApprovalMetadata.h"

#include <filesystem>

#include "base/contracts/DataContract.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "platform/bundle/Bundle.h"

namespace qel {
namespace {

// The key of the SHA-1 hash among an event's file hashes.
constexpr std::string_view kSha1AlgorithmId = "3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF";

std::string metadataBase(std::string_view tail) {
  return "{urn://" + std::string(zv::kDataContractHost) + std::string(tail) + "}";
}

// These names take the "/fvi/" prefix; a name missing here would travel under the plain one.
bool isFileVersionName(std::string_view name) {
  return name == "OriginalFilename" || name == "ProductName" || name == "CompanyName" ||
         name == "FileVersion" || name == "ProductVersion";
}

}  // namespace

// The full names below are built from this string during static initialization, which runs in
// order of definition within a file, so it has to stay above them.
const std::string QELMetadataBase = metadataBase("/");
const std::string QELMetadataBaseFvi = metadataBase("/fvi/");
const std::string QELOfflineApprovalRequestKeyChallengeV1 = QELMetadataBase + "ChallengeV1";
const std::string QELOfflineApprovalRequestKeyGeneratePinEnabled =
    QELMetadataBase + "OfflineGeneratePinEnabled";
const std::string QELOfflineApprovalRequestKeyFallbackEnabled =
    QELMetadataBase + "OfflineFallbackEnabled";
const std::string QELOfflineApprovalRequestKeyVerifyAttempts =
    QELMetadataBase + "OfflineRequestVerifyAttempts";
const std::string QELOfflineApprovalRequestKeyVerifyFailureMessage =
    QELMetadataBase + "OfflineRequestVerifyFailureMessage";

nlohmann::ordered_json ApprovalMetadataEntry::json() const {
  nlohmann::ordered_json entry;
  entry["$type"] = ApprovalMetadata::metadataValueType();
  entry["Name"] = name;
  entry["ValueType"] = valueType;
  entry["Value"] = value;
  return entry;
}

std::string ApprovalMetadata::metadataValueType() {
  return zv::DataContract::parameterNamespaceUrl(":MetadataValue");
}

ApprovalMetadataEntry ApprovalMetadata::metadataEntryWithName(std::string_view name,
                                                              std::string value) {
  const auto& prefix = isFileVersionName(name) ? QELMetadataBaseFvi : QELMetadataBase;
  const bool guid = name == "AgentId" || name == "PolicyId";
  return {prefix + std::string(name), guid ? "System.Guid" : "System.String", std::move(value)};
}

std::string ApprovalMetadata::bundlePathForFilePath(const std::string& filePath) {
  // A path without ".app" anywhere, or already ending in it, needs no walk; ".appex" contains
  // ".app" and so passes this test.
  if (filePath.find(".app") == std::string::npos || filePath.ends_with(".app")) return filePath;
  std::filesystem::path path(filePath);
  // Going upwards finds the innermost bundle: "/A.app/Contents/PlugIns/B.appex/Contents/MacOS/B"
  // gives "/A.app/Contents/PlugIns/B.appex", not "/A.app".
  while (true) {
    const auto text = path.string();
    if (text.ends_with(".app") || text.ends_with(".appex")) return text;
    // The root is its own parent, and a relative path shrinks to an empty one; both end the walk.
    if (!path.has_relative_path() || path.parent_path() == path) break;
    path = path.parent_path();
  }
  // Only a name held ".app": the file stands for itself.
  return filePath;
}

std::string ApprovalMetadata::displayNameAtPath(const std::string& path) {
  auto name = std::filesystem::path(path).filename().string();
  // A trailing slash leaves the filename empty, so "/Applications/Foo.app/" takes it from the
  // parent path and still gives "Foo".
  if (name.empty()) name = std::filesystem::path(path).parent_path().filename().string();
  // The length check keeps a name that is just ".app" from becoming empty.
  if (name.ends_with(".app") && name.size() > 4) name.resize(name.size() - 4);
  return name;
}

std::vector<ApprovalMetadataEntry> ApprovalMetadata::generateMetadataFromEvent(
    const QELStoredEvent& event) {
  std::vector<ApprovalMetadataEntry> entries;
  // Skips only absent values; an empty string is still sent.
  const auto add = [&entries](std::string_view name, const std::optional<std::string>& value) {
    if (value) entries.push_back(metadataEntryWithName(name, *value));
  };
  if (event.filePath) {
    add("FilePath", event.filePath);
    const auto bundlePath = bundlePathForFilePath(*event.filePath);
    add("OriginalFilename", std::filesystem::path(bundlePath).filename().string());
    add("ProductName", displayNameAtPath(bundlePath));
    // If no bundle opens at this path, the three entries below are left out, while the two names
    // above are still sent from the path alone.
    if (const auto bundle = platform::Bundle::open(bundlePath)) {
      // The server's "company" field carries the bundle identifier.
      add("CompanyName", bundle->bundleIdentifier());
      add("ProductVersion", bundle->string("CFBundleShortVersionString"));
      add("FileVersion", bundle->string("CFBundleVersion"));
    }
  }
  add("UserReason", event.userJustification);
  add("AgentId", event.agentId);
  add("PolicyId", event.policyId);
  add("UserName", event.executingUser);
  add("UserSid", event.executingUserSID);
  if (event.fileHashes) {
    // A SHA-1 hash is sent twice, here under its fixed name and again in the loop below under its
    // algorithm id.
    if (const auto sha1 = event.fileHashes->find(std::string(kSha1AlgorithmId));
        sha1 != event.fileHashes->end())
      add("sha1", QELHelperMethods::base64LineFromHex(sha1->second));
    for (const auto& [algorithm, hash] : *event.fileHashes)
      add("Hash." + algorithm, QELHelperMethods::base64LineFromHex(hash));
  }
  // Unlike the other values, an empty command line is treated as absent.
  if (event.commandLineArguments && !event.commandLineArguments->empty())
    add("Commandline", event.commandLineArguments);
  // The entry appears only when the fallback is allowed; there is no entry with "0" for the other
  // case.
  if (event.isOfflineApprovalFallbackAllowed()) add("OfflineFallbackEnabled", "1");
  return entries;
}

}  // namespace qel
