/*
 * Passes calls from a mechanism to the engine's callback table, and copies the engine's values
 * into buffers and strings that the caller owns. The engine wrappers go through `withEngine`,
 * which checks `retired_` and runs the callback under `lifeMutex_`. The typed accessors are built
 * on those wrappers and take the same lock around both the call and the copy. Once `retire` has
 * returned, no callback is under way and later wrapper calls get kZvAuthInternal.
 */
#include "authplugin/QELAuthorizationMechanism.h"

#include <cstdio>
#include <cstring>

namespace authplugin {
namespace {

// `format` must contain exactly one %s, which receives `key`.
void warn(const char* format, const char* key) {
  std::fprintf(stderr, "W ");
  std::fprintf(stderr, format, key);
  std::fputc('\n', stderr);
}

// Takes the value by reference: it is read after the call that fills it.
bool present(ZvAuthStatus status, const ZvAuthValue* const& value) {
  return status == kZvAuthSuccess && value && value->data;
}

// Copies by length, so the bytes need no terminating null, and null bytes inside the value stay in
// the string.
std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

QELAuthorizationMechanism::QELAuthorizationMechanism(const ZvAuthEngineCallbacks* callbacks,
                                                     ZvAuthEngineRef engine)
    : callbacks_(callbacks), engine_(engine) {}

// Taking the lock makes this wait for a callback running on another thread. On the same thread the
// recursive mutex lets it through.
void QELAuthorizationMechanism::retire() {
  std::lock_guard lock(lifeMutex_);
  retired_ = true;
}

bool QELAuthorizationMechanism::retired() {
  std::lock_guard lock(lifeMutex_);
  return retired_;
}

// The callback runs with the lock held. Checking `retired_` and releasing the lock before the call
// would let the engine destroy the mechanism in between. The mutex is recursive because the
// accessors below already hold it when they get here, and because an engine callback may call back
// into the mechanism on the same thread.
template <typename Call>
ZvAuthStatus QELAuthorizationMechanism::withEngine(Call call) {
  std::lock_guard lock(lifeMutex_);
  if (retired_ || !callbacks_) return kZvAuthInternal;
  return call(*callbacks_);
}

ZvAuthStatus QELAuthorizationMechanism::requestInterrupt() {
  return withEngine([&](const auto& engine) { return engine.requestInterrupt(engine_); });
}
ZvAuthStatus QELAuthorizationMechanism::setResult(ZvAuthResult result) {
  return withEngine([&](const auto& engine) { return engine.setResult(engine_, result); });
}
ZvAuthStatus QELAuthorizationMechanism::didDeactivate() {
  return withEngine([&](const auto& engine) { return engine.didDeactivate(engine_); });
}
// The pointer put into `value` belongs to the engine and the lock is released on return. A caller
// that reads the data must hold the lock around both steps, as `contextData` does.
ZvAuthStatus QELAuthorizationMechanism::getContext(const char* key, ZvAuthContextFlags* flags,
                                                   const ZvAuthValue** value) {
  return withEngine(
      [&](const auto& engine) { return engine.getContextValue(engine_, key, flags, value); });
}
ZvAuthStatus QELAuthorizationMechanism::setContext(const char* key, ZvAuthContextFlags flags,
                                                   const ZvAuthValue* value) {
  return withEngine(
      [&](const auto& engine) { return engine.setContextValue(engine_, key, flags, value); });
}
ZvAuthStatus QELAuthorizationMechanism::getHint(const char* key, const ZvAuthValue** value) {
  return withEngine([&](const auto& engine) { return engine.getHintValue(engine_, key, value); });
}
ZvAuthStatus QELAuthorizationMechanism::setHint(const char* key, const ZvAuthValue* value) {
  return withEngine([&](const auto& engine) { return engine.setHintValue(engine_, key, value); });
}
ZvAuthStatus QELAuthorizationMechanism::getArguments(const ZvAuthValueVector** arguments) {
  return withEngine([&](const auto& engine) { return engine.getArguments(engine_, arguments); });
}
ZvAuthStatus QELAuthorizationMechanism::getSession(ZvAuthSessionId* session) {
  return withEngine([&](const auto& engine) { return engine.getSessionId(engine_, session); });
}

std::optional<std::vector<std::uint8_t>> QELAuthorizationMechanism::hintData(const char* key) {
  const ZvAuthValue* value = nullptr;
  std::lock_guard lock(lifeMutex_);  // the value lives while the engine holds the mechanism
  // `value` is passed by reference because the order in which arguments are evaluated is not
  // fixed: a copy could be taken while it is still null, before getHint fills it.
  if (!present(getHint(key, &value), value)) {
    warn("NULL for GetHintValue: authvalue for key: %s", key);
    return std::nullopt;
  }
  auto* bytes = static_cast<const std::uint8_t*>(value->data);
  // The copy is made before the lock is released, so the result stays valid after the engine lets
  // go of the mechanism.
  return std::vector<std::uint8_t>(bytes, bytes + value->length);
}

// Same as the hint version; the flags are fetched because the callback takes a place for them, and
// are then dropped.
std::optional<std::vector<std::uint8_t>> QELAuthorizationMechanism::contextData(const char* key) {
  const ZvAuthValue* value = nullptr;
  ZvAuthContextFlags flags = 0;
  std::lock_guard lock(lifeMutex_);
  if (!present(getContext(key, &flags, &value), value)) {
    warn("NULL for GetContextValue: authvalue for key: %s", key);
    return std::nullopt;
  }
  auto* bytes = static_cast<const std::uint8_t*>(value->data);
  return std::vector<std::uint8_t>(bytes, bytes + value->length);
}

std::optional<std::string> QELAuthorizationMechanism::hintString(const char* key) {
  auto bytes = hintData(key);
  if (!bytes) return std::nullopt;
  return textOf(*bytes);
}

std::optional<std::string> QELAuthorizationMechanism::contextString(const char* key) {
  auto bytes = contextData(key);
  if (!bytes) return std::nullopt;
  return textOf(*bytes);
}

ZvAuthStatus QELAuthorizationMechanism::setHintString(const std::optional<std::string>& value,
                                                      const char* key) {
  // An absent value is sent as length 0 with null data, while an empty string is sent as length 0
  // with a non-null pointer. The const_cast only fits the pointer type of the engine's struct.
  ZvAuthValue item{value ? value->size() : 0, value ? const_cast<char*>(value->data()) : nullptr};
  return setHint(key, &item);
}

ZvAuthStatus QELAuthorizationMechanism::setContextString(const std::optional<std::string>& value,
                                                         ZvAuthContextFlags flags,
                                                         const char* key) {
  ZvAuthValue item{value ? value->size() : 0, value ? const_cast<char*>(value->data()) : nullptr};
  return setContext(key, flags, &item);
}

// Unlike the vector form, this writes no warning. With a null buffer it just tests whether a value
// of exactly `size` bytes exists.
bool QELAuthorizationMechanism::hintData(void* buffer, std::size_t size, const char* key) {
  const ZvAuthValue* value = nullptr;
  std::lock_guard lock(lifeMutex_);
  if (!present(getHint(key, &value), value) || value->length != size) return false;
  if (buffer) std::memcpy(buffer, value->data, size);
  return true;
}

bool QELAuthorizationMechanism::contextData(void* buffer, std::size_t size,
                                            ZvAuthContextFlags* flags, const char* key) {
  const ZvAuthValue* value = nullptr;
  ZvAuthContextFlags found = 0;
  std::lock_guard lock(lifeMutex_);
  if (!present(getContext(key, &found, &value), value) || value->length != size) return false;
  if (buffer) std::memcpy(buffer, value->data, size);
  // `flags` may be null when the caller has no use for them, and it is left untouched on failure.
  if (flags) *flags = found;
  return true;
}

// Reduces the engine's status to success or failure, so a retired mechanism gives false.
bool QELAuthorizationMechanism::setContextData(const void* bytes, std::size_t size,
                                               ZvAuthContextFlags flags, const char* key) {
  ZvAuthValue item{size, const_cast<void*>(bytes)};
  return setContext(key, flags, &item) == kZvAuthSuccess;
}

}  // namespace authplugin
