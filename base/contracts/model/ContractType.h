#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/XmlBasedContractError.h"

namespace zv {

class ClientItemIdResolver;
class XmlBasedContract;
class XmlDocument;

// One registered kind of client item: the root element name that selects it, its fixed client
// class id, and how to build it from a parsed document.
struct ContractType {
  using Result = std::expected<std::shared_ptr<const XmlBasedContract>, XmlBasedContractError>;
  using Make = Result (*)(const XmlDocument& document, const ClientItemIdResolver& resolver);

  std::string_view name;
  Uuid clientId;
  Make make;

  // "/" + name + "/".
  std::string rootPath() const { return "/" + std::string(name) + "/"; }
};

}  // namespace zv
