#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization/AuthorizationPlugin.h"

namespace authplugin {

// The base of every mechanism: thin wrappers of the engine's callbacks, each passing the
// engine's reference first, plus typed access to hint and context values. Once the engine has
// destroyed the mechanism (`retire`), no wrapper calls the engine any more and each returns
// kZvAuthInternal: answers that arrive late for a destroyed mechanism touch nothing.
class QELAuthorizationMechanism {
 public:
  QELAuthorizationMechanism(const ZvAuthEngineCallbacks* callbacks, ZvAuthEngineRef engine);
  virtual ~QELAuthorizationMechanism() = default;
  QELAuthorizationMechanism(const QELAuthorizationMechanism&) = delete;
  QELAuthorizationMechanism& operator=(const QELAuthorizationMechanism&) = delete;

  virtual ZvAuthStatus invoke() { return kZvAuthSuccess; }
  virtual ZvAuthStatus deactivate() { return didDeactivate(); }
  // Called by MechanismDestroy; waits for a callback under way.
  virtual void retire();
  bool retired();

  ZvAuthStatus requestInterrupt();
  ZvAuthStatus setResult(ZvAuthResult result);
  ZvAuthStatus didDeactivate();
  ZvAuthStatus getContext(const char* key, ZvAuthContextFlags* flags, const ZvAuthValue** value);
  ZvAuthStatus setContext(const char* key, ZvAuthContextFlags flags, const ZvAuthValue* value);
  ZvAuthStatus getHint(const char* key, const ZvAuthValue** value);
  ZvAuthStatus setHint(const char* key, const ZvAuthValue* value);
  ZvAuthStatus getArguments(const ZvAuthValueVector** arguments);
  ZvAuthStatus getSession(ZvAuthSessionId* session);

  // Typed accessors; a missing value writes a warning and gives nothing.
  std::optional<std::vector<std::uint8_t>> hintData(const char* key);
  std::optional<std::vector<std::uint8_t>> contextData(const char* key);
  std::optional<std::string> hintString(const char* key);
  std::optional<std::string> contextString(const char* key);
  ZvAuthStatus setHintString(const std::optional<std::string>& value, const char* key);
  ZvAuthStatus setContextString(const std::optional<std::string>& value, ZvAuthContextFlags flags,
                                const char* key);
  // Succeeds only for a value of exactly `size` bytes, which are then copied into the buffer.
  bool hintData(void* buffer, std::size_t size, const char* key);
  bool contextData(void* buffer, std::size_t size, ZvAuthContextFlags* flags, const char* key);
  bool setContextData(const void* bytes, std::size_t size, ZvAuthContextFlags flags,
                      const char* key);

  ZvAuthEngineRef engineRef() const { return engine_; }

 private:
  template <typename Call>
  ZvAuthStatus withEngine(Call call);

  const ZvAuthEngineCallbacks* callbacks_;
  ZvAuthEngineRef engine_;
  std::recursive_mutex lifeMutex_;
  bool retired_ = false;
};

}  // namespace authplugin
