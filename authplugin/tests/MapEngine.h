/*
 * Lets tests run mechanisms without a real authorization engine. A test fills the maps, passes the
 * struct's address as the engine reference together with the callbacks table, and blocks in
 * waitForResult until the result callback stores a value and wakes it. The mutex covers the result
 * alone; the maps and the handed value are used without it.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/authorization/AuthorizationPlugin.h"

namespace authplugin_tests {

// An authorization engine of hints and context values in maps, which keeps the result a
// mechanism sets; its address is the engine reference the plug-in's mechanisms are given.
struct MapEngine {
  std::map<std::string, std::string> hints;
  std::map<std::string, std::pair<ZvAuthContextFlags, std::string>> context;
  // The one value both getters point callers to. Reading a hint of 3 bytes and then a context
  // value of 8 leaves the first pointer showing length 8, so a caller must copy before the next
  // read. The data belongs to the map's string and lasts only until that entry changes.
  ZvAuthValue handed{};

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ZvAuthResult> result;

  // The result once set, or nothing after the time given.
  std::optional<ZvAuthResult> waitForResult(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex);
    // A result set before the call is returned at once, since the condition is tested before
    // waiting.
    changed.wait_for(lock, within, [&] { return result.has_value(); });
    return result;
  }

  static const ZvAuthEngineCallbacks callbacks;
};

// The reference must be the address of a MapEngine that is not itself const, as the callbacks
// write through it.
inline MapEngine* mapOf(ZvAuthEngineRef ref) {
  return static_cast<MapEngine*>(const_cast<void*>(ref));
}

// Filled by position, so the lambdas must stay in the order of the table's members.
inline const ZvAuthEngineCallbacks MapEngine::callbacks = {
    0,
    [](ZvAuthEngineRef ref, ZvAuthResult result) {
      auto* engine = mapOf(ref);
      {
        std::lock_guard lock(engine->mutex);
        engine->result = result;
      }
      engine->changed.notify_all();
      return ZvAuthStatus{0};
    },
    [](ZvAuthEngineRef) { return ZvAuthStatus{0}; },
    [](ZvAuthEngineRef) { return ZvAuthStatus{0}; },
    [](ZvAuthEngineRef ref, const char* key, ZvAuthContextFlags* flags, const ZvAuthValue** value) {
      auto* engine = mapOf(ref);
      auto found = engine->context.find(key);
      // An absent key fails and leaves the caller's flags and value untouched.
      if (found == engine->context.end()) return ZvAuthStatus{kZvAuthInternal};
      *flags = found->second.first;
      engine->handed = {found->second.second.size(), found->second.second.data()};
      *value = &engine->handed;
      return ZvAuthStatus{0};
    },
    [](ZvAuthEngineRef ref, const char* key, ZvAuthContextFlags flags, const ZvAuthValue* value) {
      // Copied by length, not up to a zero byte: five bytes with a zero in the middle stay five.
      // An earlier entry under the key is replaced.
      mapOf(ref)->context[key] = {flags,
                                  std::string(static_cast<char*>(value->data), value->length)};
      return ZvAuthStatus{0};
    },
    [](ZvAuthEngineRef ref, const char* key, const ZvAuthValue** value) {
      auto* engine = mapOf(ref);
      auto found = engine->hints.find(key);
      if (found == engine->hints.end()) return ZvAuthStatus{kZvAuthInternal};
      engine->handed = {found->second.size(), found->second.data()};
      *value = &engine->handed;
      return ZvAuthStatus{0};
    },
    [](ZvAuthEngineRef ref, const char* key, const ZvAuthValue* value) {
      mapOf(ref)->hints[key] = std::string(static_cast<char*>(value->data), value->length);
      return ZvAuthStatus{0};
    },
    [](ZvAuthEngineRef, const ZvAuthValueVector**) { return ZvAuthStatus{0}; },
    [](ZvAuthEngineRef, ZvAuthSessionId*) { return ZvAuthStatus{0}; },
};

}  // namespace authplugin_tests
