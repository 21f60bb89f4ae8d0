/*
 * Looks up one boolean in the user's JSON settings, reading the file afresh at each call so that
 * an edit counts from the next lookup.
 */
#include "app/delegate/UserDefaults.h"

#include <nlohmann/json.hpp>

#include "platform/files/AtomicFile.h"

namespace trelvan {

UserDefaults::UserDefaults(const platform::UserFolders::Account& account)
    : file_(account.home / kFile) {}

bool UserDefaults::boolForKey(std::string_view key, bool defaultValue) const {
  platform::SafeReadOptions options;
  options.maxBytes = 64 * 1024;
  options.followLinks = false;
  const auto text = platform::readWholeFile(file_, options);
  if (!text) return defaultValue;
  // With exceptions turned off, malformed text yields a discarded value, which the is_object()
  // test then rejects.
  const auto object = nlohmann::json::parse(*text, nullptr, false);
  if (!object.is_object()) return defaultValue;
  const auto value = object.find(key);
  return value != object.end() && value->is_boolean() ? value->get<bool>() : defaultValue;
}

}  // namespace trelvan
