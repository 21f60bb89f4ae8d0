/*
 * Fills a policy message in two stages: first a list of token names and values is gathered from
 * the process record, the configuration, the signing certificate and the machine, then the list is
 * applied to a copy of the message one token at a time. Most tokens are listed even without a
 * value, as an empty optional, while a digest token is listed only when a digest was returned for
 * it.
 */
#include "extension/actions/AdvancedMessageText.h"

#include <openssl/x509.h>

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "platform/system/MachineFacts.h"

namespace qel {
namespace {

// The inventory's hash algorithms and the token each digest fills.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDigestTokens{{
    {"144DBCA2-6F60-4F57-BE20-921170055F39", "file-md5"},
    {"3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF", "file-sha1"},
    {"1A160EE1-61C1-41F2-8758-A7562E84B358", "file-sha256"},
    {"6ACC421A-B43C-48A0-B9CA-D80DD241CF72", "file-sha384"},
    {"43F85437-2E39-4CA5-869D-1853F0698FCB", "file-sha512"},
}};

// The subject name belongs to the certificate and is not freed here. No certificate, no
// organisation entry, a failed conversion and an empty name all give nothing, so callers never get
// an empty string.
std::optional<std::string> organisationName(X509* certificate) {
  if (!certificate) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Starting at -1 makes the search include entry 0, so the first organisation entry is used when
  // there are several; a negative index means none was found.
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
  if (index < 0) return std::nullopt;
  unsigned char* text = nullptr;
  // OpenSSL allocates the UTF-8 buffer and the caller owns it, so it has to be copied before
  // OPENSSL_free. A negative length means the conversion failed and there is no buffer to release.
  const int length =
      ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> appName(QELProcInfo& process) {
  const auto& file = process.fileInfo;
  if (!file) return std::nullopt;
  // A bundle goes by its own non-empty name, else by its folder without the extension:
  // "/Applications/Tool.app" gives "Tool". A plain file keeps its extension, so "/opt/run.sh"
  // gives "run.sh".
  if (const auto bundle = file->bundlePath()) {
    if (auto name = file->bundleName(); name && !name->empty()) return name;
    return std::filesystem::path(*bundle).stem().string();
  }
  // The name as the path spells it.
  return std::filesystem::path(file->path()).filename().string();
}

}  // namespace

std::optional<std::string> AdvancedMessageText::publisherInfo(QELProcInfo& process) {
  const auto leaf = process.getLeafCertificate();
  if (!leaf) return std::nullopt;
  const auto organisation = organisationName(leaf->get());
  auto common = leaf->commonName();
  // An empty common name counts as missing; otherwise the joined text would end in a bare " - ".
  // With "Org" and "Tool" the result is "Org - Tool".
  if (common && common->empty()) common.reset();
  if (organisation && common) return *organisation + " - " + *common;
  if (organisation) return organisation;
  return common;
}

std::string AdvancedMessageText::finalMessage(std::string_view message, QELProcInfo& process) {
  std::vector<std::pair<std::string, std::optional<std::string>>> tokens;
  tokens.emplace_back("app-name", appName(process));
  std::optional<std::string> fileName;
  std::optional<std::string> filePath;
  if (process.fileInfo) {
    // The path is split so that "/usr/bin/ssh" gives "ssh" as file-name and "/usr/bin", without
    // the file, as file-path.
    const std::filesystem::path path(process.fileInfo->path());
    fileName = path.filename().string();
    filePath = path.parent_path().string();
  }
  tokens.emplace_back("file-name", std::move(fileName));
  tokens.emplace_back("file-path", std::move(filePath));
  if (process.fileInfo) {
    // Only the algorithms configured for the inventory are asked for, so the digest tokens that
    // can be filled depend on the configuration.
    const auto ids = QELCurrentConfig::sharedConfig().snapshot()->values.inventoryHashAlgorithmIds;
    if (const auto digests = process.fileInfo->hashesWithAlgorithmIds(ids))
      for (const auto& [id, digest] : *digests)
        for (const auto& [algorithm, token] : kDigestTokens)
          if (id == algorithm) tokens.emplace_back(std::string(token), digest);
  }
  tokens.emplace_back("publisher-info", publisherInfo(process));
  tokens.emplace_back("user-name", process.getUserName());
  tokens.emplace_back("parent-name", process.parentName());
  tokens.emplace_back("computer-name", platform::machineFacts().computerName());

  std::string text(message);
  // Each pass works on the text left by the one before. Only the values are escaped, so markup
  // written in the policy's message stays as it is.
  for (auto& [key, value] : tokens) {
    if (value) value = ActionUtilities::escapedForHtml(*value);
    text = QELHelperMethods::substituteKey(key, text, value);
  }
  return text;
}

}  // namespace qel
