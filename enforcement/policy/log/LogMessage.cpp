/*
 * Filters log lines by level and sends them either to a stream or to the system log. The first
 * call reads the process's own arguments once and keeps the resulting settings for the life of the
 * process. Both the level check and the writer go through currentSettings(), so whichever runs
 * first does the loading.
 */
#include "enforcement/policy/log/LogMessage.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/log/Logger.h"

namespace qel {
namespace {

struct Settings {
  int level = kLogInfo;
  bool streamMode = false;
};

Settings settingsFrom(const std::vector<std::string>& arguments) {
  const auto has = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  Settings settings;
  if (has("--trace")) settings.level = kLogTrace;
  // Tested after "--trace", so with both flags the level is debug, whatever their order on the
  // command line.
  if (has("--debug")) settings.level = kLogDebug;
  settings.streamMode = has("--nosyslog");
  return settings;
}

std::vector<std::string> processArguments() {
  // Arguments are separated by NUL bytes here, hence the binary read and the split on '\0'. If the
  // file can't be opened the list is empty and the defaults hold.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string::size_type start = 0;
  while (start < all.size()) {
    // Without a closing NUL, end is npos; the huge length is cut to what is left by substr, and
    // the loop stops.
    const auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

std::once_flag& onceFlag() {
  static std::once_flag flag;
  return flag;
}

Settings& settings() {
  static Settings value;
  return value;
}

const Settings& currentSettings() {
  std::call_once(onceFlag(), [] { settings() = settingsFrom(processArguments()); });
  return settings();
}

}  // namespace

bool logMessageEnabled(int level) { return level <= currentSettings().level; }

void logMessageText(int level, std::FILE* stream, std::string_view message) {
  const auto& current = currentSettings();
  if (level > current.level) return;
  if (current.streamMode) {
    fmt::print(stream, "{}\n", message);
    return;
  }
  static constexpr std::array<std::string_view, 5> kLetters = {"E", "W", "I", "D", "T"};
  // A negative level passes the filter above, so the range check keeps it from indexing before the
  // array.
  const auto letter = level >= 0 && level <= kLogTrace ? kLetters[level] : std::string_view("I");
  static const platform::Logger logger{"com.velmora.qel", "default"};
  // Warnings keep their letter and get the log's own warning level, which the journal shows
  // as a warning rather than an error.
  if (level < kLogWarning)
    logger.error("DravikQEL {}: {}", letter, message);
  else if (level == kLogWarning)
    logger.warning("DravikQEL {}: {}", letter, message);
  else
    logger.notice("DravikQEL {}: {}", letter, message);
}

void configureLogMessageForTesting(const std::vector<std::string>& arguments) {
  // Uses up the flag first; otherwise the next logged message would load the real arguments over
  // the given ones. Settings are then replaced without a lock, so no other thread may be logging.
  std::call_once(onceFlag(), [] {});
  settings() = settingsFrom(arguments);
}

}  // namespace qel
