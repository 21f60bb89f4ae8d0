#pragma once

#include "enforcement/policy/records/QELStoredEvent.h"
#include "platform/xpc/XpcCoder.h"

// A stored event crosses as a map of its coder keys, with only the fields present. Each key
// admits only its own kinds of value, and a record holding any other is refused whole:
// numbers for the number fields (booleans for the flags, numbers 0 and 1 too), text for the
// text fields, an array of certificates (DER) for "signingChain", a map of text for
// "fileHashes", a map of text, numbers and booleans for "sudoPluginInfo", and the authenticator
// configuration, whose "extendedProperties" admit text, numbers, booleans, GUIDs (16 bytes of
// binary of subtype 1) and arrays of text or of GUIDs. Keys it does not know are ignored.
template <>
struct platform::XpcCoder<qel::QELStoredEvent> {
  static nlohmann::json encode(const qel::QELStoredEvent& event, XpcEncoder&);
  static std::expected<qel::QELStoredEvent, XpcError> decode(const nlohmann::json& json,
                                                             XpcDecoder&);
};

template <>
struct platform::XpcCoder<qel::QELAuthenticatorConfiguration> {
  static nlohmann::json encode(const qel::QELAuthenticatorConfiguration& configuration,
                               XpcEncoder&);
  static std::expected<qel::QELAuthenticatorConfiguration, XpcError> decode(
      const nlohmann::json& json, XpcDecoder&);
};
