/*
 * Gives any kind of failure one description: a passed-on string is returned as it is, the error
 * types describe themselves.
 */
#include "zvcored/tasks/commands/CommandFailure.h"

namespace zv::tasks {

std::string CommandFailure::description() const {
  return std::visit(
      [](const auto& error) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(error)>, std::string>)
          return error;
        else
          return error.description();
      },
      error_);
}

}  // namespace zv::tasks
