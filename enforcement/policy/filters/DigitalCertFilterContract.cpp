/*
 * Matches a process, or its parent, by the leaf certificate of its signature. The subject name is
 * tried first and a hit returns at once; otherwise the certificate's SHA-1 thumbprint is looked up
 * in the policy's list, so either criterion is enough. Names are lower-cased on both sides, the
 * policy's in the descriptor at loading and the certificate's in doesFilterApply, while
 * thumbprints are compared exactly, as Base64 text.
 */
#include "enforcement/policy/filters/DigitalCertFilterContract.h"

#include <openssl/sha.h>

#include <algorithm>

#include "base/config/util/Base64.h"
#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/contracts/FilterMatchingLogic.h"
#include "enforcement/policy/filters/FilterSubject.h"
#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

class DigitalCertFilterContractType final : public ContractTypeOf<DigitalCertFilterContract> {
 public:
  bool setPropertiesFromXmlDoc(const ContractXmlReader& xml,
                               XmlBasedContract& instance) const override {
    auto& filter = as(instance);
    filter.DigitalCertThumprints = xml.arrayValue("DigitalCertThumprints");
    // Asked silently first: most signer filters name thumbprints only.
    const auto nodes = xml.getNodes("SubjectName");
    // An element that is present but has no text gives an empty SubjectName, not an absent one.
    if (nodes && !nodes->empty())
      filter.SubjectName = zv::unicodeLowercase(xml.stringValue("SubjectName").value_or(""));
    return ContractTypeDescriptor::setPropertiesFromXmlDoc(xml, instance);
  }
};

}  // namespace

const ContractTypeDescriptor& DigitalCertFilterContract::type() {
  static const DigitalCertFilterContractType type;
  return type;
}

bool DigitalCertFilterContract::doesFilterApply(QELProcInfo& procInfo, bool toParentProcess) const {
  if (DigitalCertThumprints.empty() && !SubjectName) {
    logMessage(kLogTrace, stdout,
               "NOMATCH: Filter {} does not contain any digital cert thumbprints or subject name",
               ItemId);
    return false;
  }
  const FilterSubject subject(procInfo, toParentProcess);
  if (!subject) {
    logMessage(kLogTrace, stdout, "NOMATCH: No parent process information found for filter {}",
               ItemId);
    return false;
  }
  const auto certificate = subject->getLeafCertificate();
  if (!certificate) {
    logMessage(kLogTrace, stdout, "NOMATCH: No signing information found for filter {}", ItemId);
    return false;
  }
  // An empty name gets past the first check of this method but must be skipped here, since front()
  // and back() need at least one character; the thumbprints then decide alone.
  if (SubjectName && !SubjectName->empty()) {
    const auto name = zv::unicodeLowercase(certificate->cn().value_or(""));
    const auto& wanted = *SubjectName;
    std::string bare = wanted;
    // The text without its stars is what the wildcard branches compare: "*inc." wants a name
    // ending in "inc.", "developer*" one starting with "developer". A star only in the middle is
    // no wildcard: "a*b" goes to the exact comparison, star included.
    std::erase(bare, '*');
    bool matches = false;
    std::string_view kind;
    // Tested before the stars, so that an expression ending in one, such as "(abc)*", is not taken
    // for a prefix.
    if (wanted.front() == '(') {
      matches = FilterMatchingLogic::doesRegexString(wanted, name);
      logMessage(kLogTrace, stdout, "{}: Subject name regex match {} {} {} in filter {}",
                 matches ? "MATCH" : "NOMATCH", wanted, matches ? "=" : "!=", name, ItemId);
    } else if (wanted.front() == '*') {
      matches = name.ends_with(bare);
      kind = "ends with";
    } else if (wanted.back() == '*') {
      matches = name.starts_with(bare);
      kind = "starts with";
    } else {
      matches = name == wanted;
      if (matches)
        logMessage(kLogTrace, stdout, "MATCH: Subject name is an exact match {} in filter {}", name,
                   ItemId);
      else
        logMessage(kLogTrace, stdout,
                   "NOMATCH: Subject name is not an exact match {} != {} in filter {}", wanted,
                   name, ItemId);
    }
    // Only the two wildcard branches set kind; the others have already logged their result.
    if (!kind.empty())
      logMessage(kLogTrace, stdout, "{}: Subject name {} match {} {} {} in filter {}",
                 matches ? "MATCH" : "NOMATCH", kind, bare, matches ? "=" : "!=", name, ItemId);
    if (matches) return true;
  }
  const auto& der = certificate->data();
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  ::SHA1(der.data(), der.size(), digest);
  // The 20 digest bytes become 27 Base64 characters plus any padding, so a thumbprint written as
  // 40 hexadecimal digits finds nothing.
  const auto thumbprint = zv::base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
  // Empty certificate data still has a well-defined SHA-1 digest; the first test keeps that digest
  // from matching a listed thumbprint.
  const bool found =
      !der.empty() && std::find(DigitalCertThumprints.begin(), DigitalCertThumprints.end(),
                                thumbprint) != DigitalCertThumprints.end();
  if (found)
    logMessage(kLogTrace, stdout, "MATCH: SHA1 thumbprint {} found in filter {}", thumbprint,
               ItemId);
  else
    logMessage(kLogTrace, stdout, "NOMATCH: SHA1 thumbprint {} not found for filter {}", thumbprint,
               ItemId);
  return found;
}

}  // namespace qel
