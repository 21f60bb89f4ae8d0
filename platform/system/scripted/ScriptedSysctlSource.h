#pragma once

#include <cstring>
#include <map>
#include <mutex>

#include "platform/system/SysctlSource.h"

namespace platform {

// Values a test gives by name: the bytes a read returns, or the errno it fails with. Known names
// keep their key paths; other names get key paths of their own; names not given fail with
// ENOENT.
class ScriptedSysctlSource : public SysctlSource {
 public:
  void set(const std::string& name, std::expected<std::string, int> value);
  // A string as the kernel gives one, NUL-terminated.
  void setString(const std::string& name, std::string_view text);
  template <typename T>
  void setNumber(const std::string& name, T number) {
    std::string bytes(sizeof number, '\0');
    std::memcpy(bytes.data(), &number, sizeof number);
    set(name, std::move(bytes));
  }

  std::expected<KeyPath, int> keys(std::string_view name) override;
  std::expected<std::string, int> value(std::span<const std::int32_t> keys) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::expected<std::string, int>, std::less<>> values_;
  std::map<std::string, KeyPath, std::less<>> ownKeys_;
};

}  // namespace platform
