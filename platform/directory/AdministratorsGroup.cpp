/*
 * Ties the record name "admin" to the configured local group; the setting is looked up when
 * needed, so no group name is cached here.
 */
#include "platform/directory/AdministratorsGroup.h"

#include "platform/directory/DirectorySettings.h"

namespace platform {

std::string AdministratorsGroup::localName() {
  return DirectorySettings::current().administratorsGroup;
}

std::string AdministratorsGroup::localNameFor(std::string_view name) {
  return name == kRecordName ? localName() : std::string(name);
}

bool AdministratorsGroup::isNamed(std::string_view name) {
  return name == kRecordName || name == localName();
}

}  // namespace platform
