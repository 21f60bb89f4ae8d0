#include "enforcement/execution/ActionUtilities.h"

#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include "base/config/util/Base64.h"
#include "base/security/TextEncoding.h"
#include "enforcement/execution/web/IWebClient.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "platform/system/MachineFacts.h"

namespace qel {

std::string ActionUtilities::escapedForHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::string lowercased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

QELStoredEvent ActionUtilities::storedEventWithProcInfo(QELProcInfo& process) {
  QELStoredEvent event;
  event.vnode_id = process.vnode_id;
  event.pid = process.pid;
  event.parentPid = process.ppid;
  event.signingChain = process.getSigningCertificates();
  if (const auto& file = process.fileInfo) {
    event.filePath = file->path();
    // Every digest in one read of the file: the inventory's algorithms and the five named ones.
    const auto inventoryIds =
        QELCurrentConfig::sharedConfig().snapshot()->values.inventoryHashAlgorithmIds;
    std::vector<std::string> wanted = inventoryIds;
    for (const auto id : {QELFileInfo::kMD5, QELFileInfo::kSHA1, QELFileInfo::kSHA256,
                          QELFileInfo::kSHA384, QELFileInfo::kSHA512})
      wanted.emplace_back(id);
    if (auto all = file->hashesWithAlgorithmIds(wanted)) {
      std::map<std::string, std::string> inventory;
      for (const auto& id : inventoryIds)
        if (const auto found = all->find(id); found != all->end()) inventory.insert(*found);
      event.fileHashes = std::move(inventory);
      event.fileMD5 = file->MD5();
      event.fileSHA1 = file->SHA1();
      event.fileSHA256 = file->SHA256();
      event.fileSHA384 = file->SHA384();
      event.fileSHA512 = file->SHA512();
    }
  }
  event.executingUser = process.getFullUserName();
  if (auto sid = process.getUserSid()) event.executingUserSID = std::move(*sid);
  if (const auto client = ServiceContainer::getService<IWebClient>())
    if (auto url = client->baseUrl()) event.baseUrl = std::move(*url);
  event.commandLineArguments = joined(process.commandlineArray(), "\n");
  event.operation = operationForProcess(process);
  event.appBundle = process.fileInfo && process.fileInfo->bundlePath().has_value();
  return event;
}

std::int64_t ActionUtilities::operationForProcess(const QELProcInfo& process) {
  std::int64_t operation = kNoOperation;
  const auto& name = process.parentName();
  if (name == "Finder" || name == "DesktopServicesHelper" || name == "lsd")
    operation = EventOperation::fileCopyInstall;
  if (process.ppid == kInstallRequestParentProcessId || name == "Installer")
    operation = EventOperation::installHelper;
  if (name == "sudo" && isSudoSubprocessPid(process.pid)) operation = EventOperation::sudoPlugin;
  return operation;
}

bool ActionUtilities::isFutureSudoSubprocess(const QELStoredEvent& event) {
  return event.operation == EventOperation::sudoPlugin && event.pid &&
         *event.pid <= std::numeric_limits<std::int32_t>::max() &&
         isSudoSubprocessPid(static_cast<std::int32_t>(*event.pid));
}

void ActionUtilities::applyDefaultStyleToHTMLMessageIfNeeded(QELStoredEvent& event) {
  const std::string message = event.message.value_or("");
  if (message.find("<html") != std::string::npos) return;
  event.message = std::string(kDefaultStylePrefix) + message + std::string(kDefaultStyleSuffix);
}

std::string ActionUtilities::stringBySubstitutingTokens(std::string_view message,
                                                        QELProcInfo& process, bool escapeForHtml) {
  std::optional<std::string> appName;
  std::optional<std::string> fileName;
  std::optional<std::string> filePath;
  if (const auto& file = process.fileInfo) {
    appName = lowercased(file->filename());
    const std::filesystem::path path(file->path());
    fileName = path.filename().string();
    filePath = path.parent_path().string();
  }
  const std::pair<std::string_view, std::optional<std::string>> tokens[] = {
      {"app-name", std::move(appName)},
      {"file-name", std::move(fileName)},
      {"file-path", std::move(filePath)},
      {"user-name", process.getUserName()},
      {"computer-name", platform::machineFacts().computerName()},
  };
  std::string text(message);
  for (const auto& [key, value] : tokens) {
    auto shown = value;
    if (shown && escapeForHtml) shown = ActionUtilities::escapedForHtml(*shown);
    text = QELHelperMethods::substituteKey(key, text, shown);
  }
  return text;
}

std::optional<std::string> ActionUtilities::stringByDecodingBase64(std::string_view text) {
  const auto bytes = zv::base64Decode(text, zv::Base64Decoding::IgnoreUnknownCharacters);
  if (!bytes) return std::nullopt;
  return zv::decodeText(std::span<const std::uint8_t>(*bytes), zv::TextEncoding::Utf8);
}

}  // namespace qel
