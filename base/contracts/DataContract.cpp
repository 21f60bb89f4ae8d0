/*
 * Builds the namespace URIs of the data contracts by joining the common base, a fixed path and the
 * caller's suffix.
 */
#include "base/contracts/DataContract.h"

namespace zv {

namespace {

// Adds no separator, so a namespace that must end in "/" needs it in the suffix.
std::string join(std::string_view path, std::string_view suffix) {
  std::string text(kDataContractNamespaceBase);
  text += path;
  text += suffix;
  return text;
}

}  // namespace

std::string DataContract::namespaceUrl(std::string_view suffix) { return join("/dc/", suffix); }

std::string DataContract::agentNamespaceUrl(std::string_view suffix) {
  return join("/dc/Agent/", suffix);
}

std::string DataContract::parameterNamespaceUrl(std::string_view suffix) {
  return join("/dc/Parameters/", suffix);
}

std::string DataContract::taskNamespaceUrl(std::string_view suffix) {
  return join("/dc/Task/", suffix);
}

}  // namespace zv
