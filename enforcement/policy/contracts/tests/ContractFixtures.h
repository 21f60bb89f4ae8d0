#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/XmlBasedContractFactory.h"
#include "testing/clientitems/ClientItemFixtures.h"

namespace contract_tests {

// A client item of the type with the given id, as the server writes it.
inline std::string itemWithId(std::string_view type, std::string_view id,
                              std::string_view body = "") {
  return fmt::format(
      "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
      "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
      "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\">"
      "<sdcac:ItemId>{1}</sdcac:ItemId><sdcac:Name>{0} {1}</sdcac:Name>{2}</{0}>",
      type, id, body);
}

// An id list element.
inline std::string idList(std::string_view element, std::initializer_list<std::string_view> ids) {
  std::string list = "<" + std::string(element) + ">";
  for (const auto id : ids) list += "<a:guid>" + std::string(id) + "</a:guid>";
  return list + "</" + std::string(element) + ">";
}

inline std::string idList(std::string_view element, const std::vector<std::string>& ids) {
  std::string list = "<" + std::string(element) + ">";
  for (const auto& id : ids) list += "<a:guid>" + id + "</a:guid>";
  return list + "</" + std::string(element) + ">";
}

// The client GUID the server gives items of the root element's kind.
inline std::string clientGuidOf(std::string_view rootElementName) {
  const auto* type = zv::XmlBasedContractFactory::shared().typeNamed(rootElementName);
  return type ? type->clientId.lowercaseString() : std::string();
}

}  // namespace contract_tests
