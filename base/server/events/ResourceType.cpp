/*
 * Turns GUID text into resource types and supplies the fixed types that events use. Each fixed
 * type is a function-local static, built on the first call and returned by reference, so callers
 * share one object and can use it even while other statics are being initialised.
 */
#include "base/server/events/ResourceType.h"

namespace zv {

std::optional<ResourceType> ResourceType::fromText(std::string_view text) {
  // Text that is no GUID gives an empty optional, which leaves the fallback to the caller;
  // ResourceElement::resourceType, for one, puts the zero GUID in its place.
  auto uuid = Uuid::fromGuidString(text);
  if (!uuid) return std::nullopt;
  return ResourceType(*uuid);
}

const ResourceType& ResourceType::computer() {
  static const ResourceType value(uuidLiteral("493435f7-3b17-4c4c-b07f-c23e7ab7781f"));
  return value;
}

const ResourceType& ResourceType::file() {
  static const ResourceType value(uuidLiteral("018b191b-47ae-4180-9fcd-7f3cea4f1e12"));
  return value;
}

const ResourceType& ResourceType::hash() {
  static const ResourceType value(uuidLiteral("2244c832-3c51-4b26-9f8b-b2dfff449d9f"));
  return value;
}

const ResourceType& ResourceType::user() {
  static const ResourceType value(uuidLiteral("fd864f19-4437-4a4f-8709-58eb5e3ae0a4"));
  return value;
}

const ResourceType& ResourceType::localUser() {
  static const ResourceType value(uuidLiteral("bde6b2ea-7b88-405f-b8ad-a73517e0e373"));
  return value;
}

const ResourceType& ResourceType::localUserGroup() {
  static const ResourceType value(uuidLiteral("b762fe78-28f7-47a7-bf05-5d391a39ee0f"));
  return value;
}

const ResourceType& ResourceType::wellKnownPrincipal() {
  static const ResourceType value(uuidLiteral("fdba2f1c-989f-4215-9f30-d84ed0764e51"));
  return value;
}

const ResourceType& ResourceType::GlobalAccountDetails::sid() {
  static const ResourceType value(uuidLiteral("c08cf591-e38f-4bfc-8da9-dd199d13cc9e"));
  return value;
}

const ResourceType& ResourceType::GlobalAccountDetails::domainRid() {
  static const ResourceType value(uuidLiteral("61911df6-0d19-4ac9-9915-fd54138839c3"));
  return value;
}

const ResourceType& ResourceType::GlobalWindowsUsers::userIdDomain() {
  static const ResourceType value(uuidLiteral("5ED69248-EE80-4593-A657-69FF4927EC2B"));
  return value;
}

const ResourceType& ResourceType::GlobalWindowsUsers::userIdDomain_keyed() {
  // This GUID differs from that of userIdDomain, so the two compare unequal and count as separate
  // key types within one resource.
  static const ResourceType value(uuidLiteral("56c52a06-d2f2-4456-95f1-59db8078c1ad"));
  return value;
}

}  // namespace zv
