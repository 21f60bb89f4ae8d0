#pragma once

#include <string>
#include <string_view>

namespace zv {

// Scheme and host of every data-contract namespace URI of the system. The JSON "$type" values,
// the event envelope and the development management server all build their namespaces from it,
// so the agent and the server always agree; the host alone also names the approval metadata.
inline constexpr std::string_view kDataContractHost = "schemas.velmora.com";
inline constexpr std::string_view kDataContractNamespaceBase = "http://schemas.velmora.com";
static_assert(kDataContractNamespaceBase.ends_with(kDataContractHost));

// The JSON key under which a record carries its type.
inline constexpr std::string_view kDataContractTypeKey = "$type";

// A wire record that names its own type: its namespace URI (ending in "/"), ":" and the type
// name. Records that carry it in JSON write it under "$type".
class DataContract {
 public:
  virtual ~DataContract() = default;
  virtual const std::string& dataContractNamespace() const = 0;

  // The base followed by "/dc/", "/dc/Agent/", "/dc/Parameters/" or "/dc/Task/" and the suffix
  // exactly as given.
  static std::string namespaceUrl(std::string_view suffix);
  static std::string agentNamespaceUrl(std::string_view suffix);
  static std::string parameterNamespaceUrl(std::string_view suffix);
  static std::string taskNamespaceUrl(std::string_view suffix);
};

}  // namespace zv
