#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/database/DatabaseError.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/ReferenceScope.h"
#include "platform/log/Logger.h"

namespace qel {

// What one load of client items by id gave: the contracts built, the XML of each (same order),
// and the braced upper-case ClientGuid of every row read, built or not.
struct LoadedClientItems {
  ContractList instances;
  std::vector<std::string> xmlStrings;
  std::vector<std::string> clientGuids;
};

// The registry of contract types by client GUID, and the loading of client items by id from
// the client item database. The registry is filled once, when the shared instance is made,
// before anything loads, and is only read afterwards.
//
// Ids are compared upper-cased. When none of a list's ids is stored as given, the whole list is
// looked up again in braced form ("{ID}"): the choice is made once per list. Rows come in the
// database's order, not the list's. A row whose id is already being built around it (a cycle)
// or lies too deep (ReferenceScope) is left out like a row of an unregistered type, so its
// referencing contract fails to build.
class TypeLoader {
 public:
  static TypeLoader& sharedInstance();

  // Stores the type under the GUID in upper case; a later registration under the same key
  // replaces the earlier one. For start-up only.
  void registerType(const ContractTypeDescriptor& type, std::string_view clientGuid);
  // The type of a row's ClientGuid, which is upper-cased and braced first.
  const ContractTypeDescriptor* registeredType(std::string_view clientGuid) const;
  const std::map<std::string, const ContractTypeDescriptor*>& registeredTypes() const {
    return registeredTypes_;
  }

  // The contracts of the ids; nothing for an empty list; an error when the database could
  // not be read.
  std::expected<std::optional<ContractList>, zv::DatabaseError> loadAllItemsFromArray(
      const std::vector<std::string>& ids, const ReferenceScope& scope) const;
  // The same with the XML and ClientGuid lists; empty lists for an empty id list.
  std::expected<LoadedClientItems, zv::DatabaseError> loadAllItems(
      const std::vector<std::string>& ids, const ReferenceScope& scope) const;

  // "{UPPER}" of a GUID text as rows and registrations write it.
  static std::string registryKey(std::string_view clientGuid);

 private:
  TypeLoader();

  std::map<std::string, const ContractTypeDescriptor*> registeredTypes_;
  platform::Logger log_;
};

// Registers every contract type a database row can become.
void registerContractTypes(TypeLoader& loader);

}  // namespace qel
