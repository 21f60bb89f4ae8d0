/*
 * Reads typed values out of a command's parameters and renders parameters as text. The three typed
 * getters are thin wrappers over one lookup, parameterOfKind. For text, parametersText renders
 * each value through plainText, except that it quotes a lone text itself, and quoted does the
 * escaping for both.
 */
#include "zvcored/tasks/records/CommandParameters.h"

#include <nlohmann/json.hpp>
#include <type_traits>

namespace zv::tasks {
namespace {

// Nothing is converted: get_if gives null unless the value holds exactly T. The result is a copy,
// so it may outlive the map.
template <typename T>
std::optional<T> parameterOfKind(const CommandParameters& parameters, const std::string& name) {
  const auto found = parameters.find(name);
  if (found == parameters.end()) return std::nullopt;
  const auto* value = std::get_if<T>(&found->second);
  return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

// A text in double quotes with the characters that would end or break it escaped, so a list
// or a parameter text cannot be misread by the texts it holds.
std::string quoted(const std::string& text) {
  // The arguments ask for one line, leave non-ASCII characters unescaped and replace invalid
  // UTF-8, which would otherwise make dump throw. The text a"b becomes "a\"b".
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One overload for each kind of list element; a list of a new kind needs its own here, or
// plainText will not compile.
std::string elementText(const std::string& text) { return quoted(text); }
std::string elementText(const Uuid& uuid) { return uuid.uuidString(); }
std::string elementText(std::int64_t number) { return std::to_string(number); }

}  // namespace

std::optional<std::string> textParameter(const CommandParameters& parameters,
                                         const std::string& name) {
  return parameterOfKind<std::string>(parameters, name);
}

std::optional<Uuid> guidParameter(const CommandParameters& parameters, const std::string& name) {
  return parameterOfKind<Uuid>(parameters, name);
}

std::optional<std::vector<Uuid>> guidListParameter(const CommandParameters& parameters,
                                                   const std::string& name) {
  return parameterOfKind<std::vector<Uuid>>(parameters, name);
}

std::string plainText(const ParameterValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return held;
        } else if constexpr (std::is_same_v<T, bool>) {
          return held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(held);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return held.uuidString();
        } else {
          // Reached by the list kinds. A size above 1 means something follows the bracket, so the
          // first element gets no comma: 1 and 2 give [1, 2], an empty list gives [].
          std::string text = "[";
          for (const auto& element : held)
            text += (text.size() > 1 ? ", " : "") + elementText(element);
          return text + "]";
        }
      },
      value);
}

std::string parametersText(const CommandParameters& parameters) {
  if (parameters.empty()) return "[:]";
  std::string text = "[";
  for (const auto& [name, value] : parameters) {
    if (text.size() > 1) text += ", ";
    text += quoted(name) + ": ";
    // Quoted here because plainText returns a text bare; a parameter Script holding a gives
    // ["Script": "a"].
    text += std::holds_alternative<std::string>(value) ? quoted(std::get<std::string>(value))
                                                       : plainText(value);
  }
  return text + "]";
}

}  // namespace zv::tasks
