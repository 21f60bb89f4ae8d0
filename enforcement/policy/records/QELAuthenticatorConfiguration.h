#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/policies/ParameterValue.h"
#include "base/xml/XmlNode.h"

namespace qel {

// How a user must authenticate before an approval: none, or a sign-in with an identity
// provider. An advanced-message action reads it from its client item; it also travels with
// the stored event.
class QELAuthenticatorConfiguration {
 public:
  enum ChallengeType : std::int64_t { none = 0, microsoftEntraId = 1 };

  // From the "AuthenticatorConfiguration" element. "AuthenticatorChallengeType" is optional:
  // "MicrosoftEntraId" gives 1, no text 0, any other text 0 with an error line. With a
  // challenge the other values are required (a missing one is logged and stays empty);
  // without one they are optional.
  static QELAuthenticatorConfiguration initWithXmlNode(const zv::XmlNode& node);

  // The parameter values below a "ParameterValues"-style element: each "d1p6:ParameterValue"
  // child's "d1p6:Name" and "d1p6:Value" (names compared as written), typed by the value's
  // "mss:type" attribute. Nothing when the element is missing; the first of duplicate names
  // stays.
  static std::optional<std::map<std::string, zv::ParameterValue>> parameterValuesFromXmlNode(
      const std::optional<zv::XmlNode>& node, std::string_view path);
  static std::optional<zv::ParameterValue> parameterValueForNode(const zv::XmlNode& value);

  // The extended property that says how many seconds a sign-in counts before the identity
  // provider must ask for a new one.
  static constexpr std::string_view kForceReauthenticationAfter = "ForceReauthenticationAfter";

  // That property when it is a number; none otherwise.
  std::optional<std::int64_t> requireNewAuthenticationInterval() const;
  // Stores the number under that property (the properties are made when there are none); none
  // takes the property away.
  void setRequireNewAuthenticationInterval(std::optional<std::int64_t> seconds);

  std::int64_t challengeType = none;
  std::optional<std::string> clientId;
  std::optional<std::string> authorityURL;
  std::int64_t timeout = 0;
  std::optional<std::map<std::string, zv::ParameterValue>> extendedProperties;
};

}  // namespace qel
