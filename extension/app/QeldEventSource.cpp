/*
 * Reads the settings that choose between a fanotify and a scripted launch source, and turns them
 * into a console user source, a client factory and a script run. Reading gives either a complete
 * value or one error text, and the other methods use that value without changing it. The script
 * run needs a manager whose client came from the scripted branch of the factory; with any other
 * client, or without a script, it returns at once.
 */
#include "extension/app/QeldEventSource.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "platform/files/SettingsFile.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"
#include "platform/system/linux/ConsoleUserNames.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"

namespace qel {
namespace {

const platform::Logger& sourceLog() {
  static const platform::Logger log("com.velmora.qel", "eventsource");
  return log;
}

}  // namespace

std::expected<QeldEventSource, std::string> QeldEventSource::fromSettings() {
  // Members the file leaves out keep the struct's defaults: fanotify, no mounts named, no script
  // and no console user.
  QeldEventSource source;
  const auto settings = platform::SettingsFile::read(platform::SystemRoot::resolve(kSettingsFile));
  const auto unusable = [&](const std::string& fault) {
    return std::unexpected(settings.path.string() + " cannot be used: " + fault);
  };
  // A failure is looked at before the missing object, so that only a file read without a fault and
  // without content gives the defaults.
  if (settings.failure) return unusable(*settings.failure);
  if (!settings.object) return source;
  for (const auto& [name, value] : settings.object->items()) {
    if (name == "source") {
      if (!value.is_string() || (value != "fanotify" && value != "scripted"))
        return unusable("\"source\" is \"fanotify\" or \"scripted\", not " + value.dump());
      source.scripted = value == "scripted";
    } else if (name == "mounts") {
      // An empty list would mean every local file system.
      if (!value.is_array() || value.empty())
        return unusable("\"mounts\" is a list of absolute folders, not " + value.dump());
      // One entry that is not an absolute path refuses the whole file; the entries already added
      // go away with the local source.
      for (const auto& mount : value) {
        if (!mount.is_string() || !std::filesystem::path(mount.get<std::string>()).is_absolute())
          return unusable("\"mounts\" is a list of absolute folders, not " + value.dump());
        source.mounts.push_back(mount.get<std::string>());
      }
    } else if (name == "script") {
      if (!value.is_string() || !std::filesystem::path(value.get<std::string>()).is_absolute())
        return unusable("\"script\" is the absolute path of a file, not " + value.dump());
      source.script = value.get<std::string>();
    } else if (name == "consoleUser") {
      if (!value.is_string() || value.get<std::string>().empty())
        return unusable("\"consoleUser\" is the name of an account, not " + value.dump());
      // The account is looked up while the settings are read, so an unknown name is an error here.
      // Whether the source allows this member is decided after the loop, because "source" may not
      // have been visited yet.
      const auto user = platform::consoleUserForName(value.get<std::string>());
      if (user.nobody()) return unusable("\"consoleUser\" names no account: " + value.dump());
      source.consoleUser = user;
    } else if (name == "launchesPerUser") {
      // Only a JSON integer without a sign passes: 4096 does, while -1, 4.5 and "4096" are
      // refused.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0)
        return unusable("\"launchesPerUser\" is a number of launches above 0, not " + value.dump());
      source.launchesPerUser = value.get<std::size_t>();
    } else {
      // A misspelled "mounts" must not be skipped: the list would stay empty, and that means every
      // local file system.
      return unusable("\"" + name +
                      "\" is not one of its members (source, mounts, script, consoleUser, "
                      "launchesPerUser)");
    }
  }
  // On a real installation the console user is the one the login sessions say.
  if (source.consoleUser && !source.scripted)
    return unusable("\"consoleUser\" is taken with the scripted source only");
  return source;
}

std::shared_ptr<platform::ConsoleUserSource> QeldEventSource::consoleUserSource() const {
  if (!consoleUser) return nullptr;
  return std::make_shared<platform::ScriptedConsoleUser>(*consoleUser);
}

QELEndpointSecurityManager::ClientFactory QeldEventSource::factory(
    std::chrono::milliseconds aliveInterval, std::function<void()> alive) const {
  // The scripted client gets neither the interval nor the callback, so alive() is not called on
  // this path.
  if (scripted) {
    return
        [](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          return std::make_unique<platform::es::ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{},
              std::make_shared<platform::es::SteadyClock>());
        };
  }
  // The options are copied into the returned function, which can therefore be called after this
  // object is gone.
  platform::es::FanotifyOptions options;
  options.mounts = mounts;
  options.aliveInterval = aliveInterval;
  options.alive = std::move(alive);
  return
      [options](platform::es::Client::Handler handler)
          -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
        auto client = platform::es::FanotifyClient::create(std::move(handler),
                                                           platform::es::ClientOptions{}, options);
        if (!client) return std::unexpected(client.error());
        return std::unique_ptr<platform::es::Client>(std::move(*client));
      };
}

void QeldEventSource::runScript(QELEndpointSecurityManager& manager,
                                std::chrono::milliseconds wait) const {
  // The client still belongs to the manager, which must outlive this call. The cast gives null for
  // a client of another kind.
  auto* client = dynamic_cast<platform::es::ScriptedClient*>(&manager.client());
  if (!client || !script) return;
  // Launches go to qeld once it takes them (after its first policy load): the source drops
  // what comes before.
  while (!manager.listening()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each answer is logged as it comes: a script read from a FIFO shows each launch's answer
  // (and a held launch's later one) before the writer sends the next. Once the script ended,
  // the launches it delivered have the wait to be answered.
  std::mutex mutex;
  std::condition_variable ended;
  // Empty while the script is still being delivered; afterwards the number of launches the
  // reporter has to see answered. The mutex guards it.
  std::optional<std::size_t> delivered;
  // A thread of its own, since the delivery below keeps the caller busy until the script ends. It
  // uses this function's locals by reference, so it has to be joined before they go.
  std::thread reporter([&] {
    std::size_t logged = 0;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
      const auto answers = client->answers();
      // Each pass fetches the whole list of answers, and the index skips those already logged.
      for (; logged < answers.size(); ++logged)
        sourceLog().notice("Scripted launch of {} (pid {}): {}", answers[logged].path,
                           answers[logged].pid,
                           answers[logged].answer.allow ? "allowed" : "denied");
      std::unique_lock lock(mutex);
      if (delivered) {
        // The deadline is set once, on the first pass that finds the script ended. With 3 launches
        // delivered, 2 answered and a wait of 5 seconds, the passes go on until the third answer
        // is logged or the 5 seconds are over.
        if (!until) until = std::chrono::steady_clock::now() + wait;
        if (logged >= *delivered || std::chrono::steady_clock::now() >= *until) return;
      }
      // No condition is needed here: a wake for whatever reason just starts another pass. The lock
      // is free during the wait, so the count can be set.
      ended.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
  std::ifstream in(*script);
  auto result = client->deliverScript(in);
  if (!result)
    sourceLog().error("The launch script {} cannot be run: {}", script->string(), result.error());
  {
    std::lock_guard lock(mutex);
    // A failed script counts as 0 launches, which ends the reporter on its next pass without using
    // up the wait.
    delivered = result.value_or(0);
  }
  ended.notify_all();
  reporter.join();
}

}  // namespace qel
