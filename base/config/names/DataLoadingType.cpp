/*
 * Holds the fixed identifiers of the data-loading kinds, each parsed from its literal at the first
 * call and then shared by reference. Both sides of the exchange must know the same values, so
 * changing a literal changes what an event says.
 */
#include "base/config/names/DataLoadingType.h"

namespace zv::DataLoadingType {

const Uuid& defaultType() {
  static const Uuid value = uuidLiteral("03debc44-cce2-4d54-af48-e809cd06771d");
  return value;
}

const Uuid& resourceDiscovery() {
  static const Uuid value = uuidLiteral("80b3a7e5-b5eb-4a09-84b9-f2c0d06dcd26");
  return value;
}

const Uuid& approvalDefault() {
  static const Uuid value = uuidLiteral("a67abf1b-b125-44cb-94bf-98e329e3b559");
  return value;
}

const Uuid& qelDefaultId() {
  static const Uuid value = uuidLiteral("6612a5a2-73f8-45fb-ac40-7bc46a9c82fd");
  return value;
}

const Uuid& localSecurity() {
  static const Uuid value = uuidLiteral("fc807a1d-504d-4011-bfbf-5da1b54ffaae");
  return value;
}

}  // namespace zv::DataLoadingType
