/*
 * Reads users and groups from a directory node and picks text values out of their records. The
 * four list functions all end in sharedRecords, which opens the local node when the caller gives
 * none. A failure there becomes a log line and an empty list, so a caller cannot tell a failed
 * read from an empty directory. The error text for key store and authorization codes is separate
 * and uses no directory.
 */
#include "base/config/identity/DirectoryRecords.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/config/log/LogCategories.h"

namespace zv {
namespace {

// Made on first use, so it does not depend on the order in which the statics of different files
// are initialized.
const platform::Logger& directoryRecordsLogger() {
  static const platform::Logger instance = commonLogger(LogCategory::odRecord);
  return instance;
}

// "dsRecTypeStandard:Users" -> "users"; "records" when nothing follows the last ":".
std::string recordKind(std::string_view recordType) {
  const auto colon = recordType.rfind(':');
  std::string kind(colon == std::string_view::npos ? recordType : recordType.substr(colon + 1));
  // "dsRecTypeStandard:" leaves nothing after its colon, and the log line still needs a noun.
  if (kind.empty()) return "records";
  // The parameter is an unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kind;
}

// Gives an empty list on failure rather than a null pointer, because allUsers and allGroups
// dereference the result without a check.
platform::DirectoryNode::SharedRecords sharedRecords(std::shared_ptr<platform::DirectoryNode> node,
                                                     std::string_view recordType) {
  // One list serves every failure; its contents are const, so no caller can change it for another.
  static const auto none = std::make_shared<const std::vector<platform::DirectoryRecord>>();
  if (!node) {
    auto opened = platform::directoryService().openNode(platform::kLocalDefaultNode);
    if (!opened) {
      directoryRecordsLogger().error("Error retrieving local {}: ({}) {}", recordKind(recordType),
                                     opened.error().code, opened.error().description);
      return none;
    }
    node = *opened;
  }
  auto records = node->sharedRecords(recordType);
  if (!records) {
    directoryRecordsLogger().error("Error retrieving local {}: ({}) {}", recordKind(recordType),
                                   records.error().code, records.error().description);
    return none;
  }
  return std::move(*records);
}

}  // namespace

std::string DirectoryRecords::attributeShortName(std::string_view attribute,
                                                 std::string_view none) {
  // Trailing colons go first: "a:b::" is cut to "a:b" and gives "b", while ":" is cut to nothing
  // and gives `none`.
  std::string_view rest = attribute;
  while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
  const auto colon = rest.rfind(':');
  const auto name = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
  return std::string(name.empty() ? none : name);
}

std::vector<platform::DirectoryRecord> DirectoryRecords::allUsers(
    std::shared_ptr<platform::DirectoryNode> rootNode) {
  // Copies the whole list for the caller; the temporary shared pointer keeps the source alive
  // until the copy is made.
  return *sharedUsers(std::move(rootNode));
}

std::vector<platform::DirectoryRecord> DirectoryRecords::allGroups(
    std::shared_ptr<platform::DirectoryNode> rootNode) {
  return *sharedGroups(std::move(rootNode));
}

platform::DirectoryNode::SharedRecords DirectoryRecords::sharedUsers(
    std::shared_ptr<platform::DirectoryNode> rootNode) {
  return sharedRecords(std::move(rootNode), platform::kRecordTypeUsers);
}

platform::DirectoryNode::SharedRecords DirectoryRecords::sharedGroups(
    std::shared_ptr<platform::DirectoryNode> rootNode) {
  return sharedRecords(std::move(rootNode), platform::kRecordTypeGroups);
}

std::optional<std::vector<std::string>> DirectoryRecords::stringValues(
    const platform::DirectoryRecord& record, std::string_view attribute) {
  const auto found = record.attributes.find(attribute);
  if (found != record.attributes.end()) return found->second;
  // An attribute missing altogether is passed over in silence; one held only as bytes is logged,
  // since the record does have it but not as text.
  if (record.dataAttributes.contains(attribute))
    directoryRecordsLogger().error("Attribute {} for record {} not of type [String]",
                                   attributeShortName(attribute), record.name);
  return std::nullopt;
}

std::optional<std::string> DirectoryRecords::stringValue(const platform::DirectoryRecord& record,
                                                         std::string_view attribute) {
  auto values = stringValues(record, attribute);
  // An attribute present without values reads as absent here, though stringValues returns its
  // empty list. The check also keeps front() from being called on an empty vector.
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

std::string secErrorDescription(int status) {
  // Built on the first call and kept for the later ones.
  static const std::map<int, std::string> messages{
      {0, "No error."},
      {-25291, "No keychain is available. You may need to restart your computer."},
      {-25293, "The user name or passphrase you entered is not correct."},
      {-25299, "The specified item already exists in the keychain."},
      {-25300, "The specified item could not be found in the keychain."},
      {-25308, "User interaction is not allowed."},
      {-26275, "Unable to decode the provided data."},
      {-50, "One or more parameters passed to a function were not valid."},
      // The authorization of privileged operations.
      {-60005, "The authorization was denied."},
      {-60006, "The authorization was canceled by the user."},
      {-60007, "The authorization was denied since no user interaction was possible."},
      // The code-signature checks (base/security/codesign).
      {-67068, "The code object could not be found."},
      {-67062, "The code object is not signed at all."},
      {-67061, "The signature is invalid: the code or the signature has been modified."},
      {-67030, "The Info.plist is invalid: the property list or the signature has been modified."},
      {-67000, "The signature uses a digest algorithm that is not supported."},
      {-66996, "The signature is not trusted: its signer does not chain to a trusted authority."},
  };
  // A code outside the table still gives a usable message: -1 becomes "Unknown error with code
  // -1".
  const auto found = messages.find(status);
  if (found != messages.end()) return found->second;
  return "Unknown error with code " + std::to_string(status);
}

}  // namespace zv
