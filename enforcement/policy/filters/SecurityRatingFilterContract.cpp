/*
 * Asks a reputation service how it rates a file and matches when the answer equals the configured
 * level. doesFilterApply collects the file's hashes, posts them as JSON under a time limit and has
 * ratingFromAnswer read the XML reply. When no rating can be had, responseForError turns a
 * configured code into the result: TimeoutResult for a timeout, FailureResult for a missing system
 * id, hashes, base url or rating. The request is made within the call, so the evaluation waits for
 * its outcome.
 */
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/contracts/xml/XmlChildNodes.h"
#include "base/xml/XPathQuery.h"
#include "base/xml/XmlDocument.h"
#include "enforcement/execution/web/IWebClient.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {
namespace {

class SecurityRatingFilterContractType final : public ContractTypeOf<SecurityRatingFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.SecurityRatingSystemId = xml.stringValue("SecurityRatingSystemId");
    filter.RatingLevel = xml.integerValue("RatingLevel");
    filter.Timeout = xml.integerValue("Timeout");
    filter.TimeoutResult = xml.integerValue("TimeoutResult");
    filter.FailureResult = xml.integerValue("FailureResult");
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& SecurityRatingFilterContract::type() {
  static const SecurityRatingFilterContractType type;
  return type;
}

namespace {

// The rating of an answer: the integer text of "/securityRating/ratingLevel". Anything else
// (no XML, no such element, an empty or non-integer text) is no rating at all, never 0.
std::optional<std::int64_t> ratingFromAnswer(const std::string& itemId, const std::string& text) {
  // A cheap text search before parsing; an empty body, which is what a reply without data becomes,
  // also ends here.
  if (text.find("ratingLevel") == std::string::npos) {
    logMessage(kLogError, stderr, "Response from server for security rating filter {} is invalid",
               itemId);
    return std::nullopt;
  }
  auto document = zv::XmlDocument::parse(text);
  if (!document) {
    logMessage(kLogError, stderr,
               "Parsing response from server for security rating filter {} threw error: {}", itemId,
               document.error().description());
    return std::nullopt;
  }
  auto query = zv::XPathQuery::create(*document);
  // A query that could not be created passes its error on as the node result, so the single check
  // below covers both failures.
  auto nodes =
      query ? query->nodes("/securityRating/ratingLevel")
            : std::expected<std::vector<zv::XmlNode>, zv::XmlError>(std::unexpected(query.error()));
  if (!nodes) {
    logMessage(kLogError, stderr,
               "Parsing response from server for security rating filter {} threw error (nodes): {}",
               itemId, nodes.error().description());
    return std::nullopt;
  }
  if (nodes->empty()) {
    logMessage(kLogError, stderr, "No rating level found in response for security rating filter {}",
               itemId);
    return std::nullopt;
  }
  // The first of several matching elements counts. The text is trimmed because from_chars accepts
  // no leading white space, and trailing blanks would fail the end check below.
  auto level = zv::nodeText(nodes->front()).value_or("");
  const auto first = level.find_first_not_of(" \t\r\n");
  const auto last = level.find_last_not_of(" \t\r\n");
  level = first == std::string::npos ? "" : level.substr(first, last - first + 1);
  std::int64_t rating = 0;
  const auto [end, error] = std::from_chars(level.data(), level.data() + level.size(), rating);
  // The number must use up the whole text: " 7 " gives 7, while "7.5" stops at the dot and is
  // rejected, as is a value too large for 64 bits.
  if (level.empty() || error != std::errc() || end != level.data() + level.size()) {
    logMessage(kLogError, stderr, "Rating level invalid in response for security rating filter {}",
               itemId);
    return std::nullopt;
  }
  return rating;
}

}  // namespace

// Turns milliseconds into whole seconds: 0 and 999 give 1, 2500 gives 2 by integer division, 10001
// gives 10. Without the lower bound, values under 1000 would divide to 0.
std::int64_t SecurityRatingFilterContract::getTimeoutInSeconds() const {
  if (Timeout < 1000) return 1;
  if (Timeout > 10000) return 10;
  return Timeout / 1000;
}

// The map orders the hashes by algorithm id, so equal input gives the same text. Digests come in
// as hex and go out as Base64; the array is created explicitly, so an empty map would give [] and
// not null.
std::string SecurityRatingFilterContract::generateHttpBodyWithFileHashes(
    const std::map<std::string, std::string>& hashes) const {
  nlohmann::json requestHashes = nlohmann::json::array();
  for (const auto& [algorithm, hex] : hashes) {
    requestHashes.push_back({{"HashAlgorithmId", algorithm},
                             {"ResourceHashBase64", QELHelperMethods::base64LineFromHex(hex)}});
  }
  return nlohmann::json{{"RatingSystemId", SecurityRatingSystemId.value_or("")},
                        {"RequestHashes", requestHashes}}
      .dump();
}

// Zero stands for a match here, so a filter whose result codes keep their default of 0 matches
// when the rating cannot be had.
bool SecurityRatingFilterContract::responseForError(std::int64_t code) const {
  if (code == 0) return true;
  if (code == 1) return false;
  throw std::runtime_error(
      fmt::format("Error in security rating filter {} ends processing", ItemId));
}

bool SecurityRatingFilterContract::doesFilterApply(QELProcInfo& procInfo,
                                                   bool toParentProcess) const {
  if (!SecurityRatingSystemId || SecurityRatingSystemId->empty()) {
    logMessage(kLogError, stderr,
               "FAILURE: SecurityRatingSystemId is invalid for {}, returning failure result",
               ItemId);
    return responseForError(FailureResult);
  }
  const FilterSubject subject(procInfo, toParentProcess);
  // No process or no file to rate is a plain no match; the configured result codes are not
  // consulted for it.
  if (!subject || subject.file() == nullptr) return false;
  QELFileInfo& file = *subject.file();
  const auto hashes = file.hashesWithAlgorithmIds(FilterFacts::inventoryHashAlgorithmIds());
  if (!hashes || hashes->empty()) {
    logMessage(
        kLogError, stderr,
        "FAILURE: Could not get file hashes for file '{}' and filter '{}', returning failure "
        "result",
        file.path(), ItemId);
    return responseForError(FailureResult);
  }
  const auto client = ServiceContainer::getService<IWebClient>();
  const auto base = client ? client->baseUrl() : std::nullopt;
  if (!base || base->empty()) {
    logMessage(kLogError, stderr,
               "FAILURE: Could not get base url for filter '{}', returning failure result", ItemId);
    return responseForError(FailureResult);
  }
  // No separator is added, so the base url has to end with a slash.
  const auto url = *base + "reputations/first";
  logMessage(kLogDebug, stdout, "Making rating request to {} for filter {}", url, ItemId);
  const auto answer =
      client->customRequestForUrl(url, "POST", generateHttpBodyWithFileHashes(*hashes),
                                  std::chrono::seconds(getTimeoutInSeconds()));
  std::optional<std::int64_t> rating;
  if (answer.error) {
    // timedOut is looked at only alongside an error. An error of another kind leaves rating empty
    // and ends in FailureResult below, together with replies that hold no rating.
    if (answer.timedOut) {
      logMessage(kLogError, stderr,
                 "Security rating level request timed out before response from server");
      return responseForError(TimeoutResult);
    }
    logMessage(kLogError, stderr, "Security rating level request failed with error: {}",
               answer.error->description);
  } else {
    rating = ratingFromAnswer(ItemId, answer.data.value_or(""));
  }
  if (!rating) return responseForError(FailureResult);
  // Equality, not a threshold: with RatingLevel 3, a file rated 4 does not match.
  if (*rating == RatingLevel) {
    logMessage(kLogTrace, stdout,
               "MATCH: Security rating filter {} and file {} have rating level = {}", ItemId,
               file.path(), *rating);
    return true;
  }
  logMessage(kLogTrace, stdout,
             "NOMATCH: Security rating filter {} has rating = {} and file {} has rating = {}",
             ItemId, RatingLevel, file.path(), *rating);
  return false;
}

}  // namespace qel
