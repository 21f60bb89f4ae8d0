#include "extension/app/QeldEventSource.h"

#include <fstream>
#include <thread>

#include "platform/endpointsecurity/linux/FanotifyClient.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "platform/files/SettingsFile.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

const platform::Logger& sourceLog() {
  static const platform::Logger log("com.velmora.qel", "eventsource");
  return log;
}

}  // namespace

QeldEventSource QeldEventSource::fromSettings() {
  QeldEventSource source;
  const auto settings = platform::readSettingsFile(platform::SystemRoot::resolve(kSettingsFile));
  if (!settings || !settings->is_object()) return source;
  source.scripted = settings->value("source", std::string()) == "scripted";
  if (const auto mounts = settings->find("mounts"); mounts != settings->end() && mounts->is_array())
    for (const auto& mount : *mounts)
      if (mount.is_string()) source.mounts.push_back(mount.get<std::string>());
  if (const auto script = settings->find("script");
      script != settings->end() && script->is_string())
    source.script = script->get<std::string>();
  return source;
}

QELEndpointSecurityManager::ClientFactory QeldEventSource::factory(
    std::chrono::milliseconds aliveInterval, std::function<void()> alive) const {
  if (scripted) {
    return
        [](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          return std::make_unique<platform::es::ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{},
              std::make_shared<platform::es::SteadyClock>());
        };
  }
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
  auto* client = dynamic_cast<platform::es::ScriptedClient*>(&manager.client());
  if (!client || !script) return;
  std::ifstream in(*script);
  auto delivered = client->deliverScript(in);
  if (!delivered) {
    sourceLog().error("The launch script {} cannot be run: {}", script->string(),
                      delivered.error());
    return;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (client->answers().size() < *delivered && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& answer : client->answers())
    sourceLog().notice("Scripted launch of {} (pid {}): {}", answer.path, answer.pid,
                       answer.answer.allow ? "allowed" : "denied");
}

}  // namespace qel
