#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/log/LogLevel.h"
#include "platform/log/LogValue.h"

namespace platform {

// A log handle made of a subsystem and a category, as the unified log has them. Cheap to copy;
// writes go to the sinks that LogSystem has set up for the process.
class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool isEnabled(LogLevel level) const;
  void log(LogLevel level, std::string_view message) const;

  // At a level chosen at the call: the same line may be a fault or not. The values are
  // written with their control characters escaped (see LogValue.h).
  template <typename... Args>
  void write(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!isEnabled(level)) return;
    log(level,
        fmt::vformat(fmt::string_view(format), fmt::make_format_args(escapedLogValue(args)...)));
  }

  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::Debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::Info, format, std::forward<Args>(args)...);
  }
  // The default level of the unified log.
  template <typename... Args>
  void notice(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::Default, format, std::forward<Args>(args)...);
  }
  // Something to look at that is not a fault: a setting that is ignored, a peer that is absent.
  template <typename... Args>
  void warning(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::Warning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::Error, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void fault(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::Fault, format, std::forward<Args>(args)...);
  }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
