#include "testing/fakeuserapp/NotifierEndpoint.h"

#include <stdexcept>

#include "enforcement/policy/xpc/QELXPCConnectionProtocol.h"

namespace testing_support {
namespace {

// Takes the validation call and never answers it.
class SilentValidator : public qel::QELXPCConnectionProtocol {
 public:
  void connect(platform::XpcReply<> reply) override { held_.push_back(std::move(reply)); }

 private:
  std::vector<platform::XpcReply<>> held_;
};

}  // namespace

NotifierEndpoint::NotifierEndpoint(std::shared_ptr<qel::QELNotifierXPC> notifier)
    : notifier_(std::move(notifier)) {
  auto listener = platform::XpcListener::anonymous();
  if (!listener) throw std::runtime_error("no anonymous listener: " + listener.error().description);
  listener_ = std::move(*listener);
  listener_->setDelegate([this](const std::shared_ptr<platform::XpcConnection>& connection) {
    if (!validating_) {
      connection->setExportedObject(
          platform::XpcExportedObject::of(std::make_shared<SilentValidator>()));
      connection->resume();
      return true;
    }
    std::weak_ptr<platform::XpcConnection> weak = connection;
    auto validator = std::make_shared<qel::QELXPCConnectionInterface>([weak, notifier = notifier_] {
      if (auto accepted = weak.lock())
        accepted->setExportedObject(platform::XpcExportedObject::of(notifier));
    });
    connection->setExportedObject(platform::XpcExportedObject::of(validator));
    connection->resume();
    return true;
  });
  if (auto started = listener_->resume(); !started)
    throw std::runtime_error("the notifier endpoint does not listen");
}

// The notifier's connections end here, not at the process's exit: a call still being decoded
// then would find the process's clean-up under way.
NotifierEndpoint::~NotifierEndpoint() { listener_->shutDown(); }

}  // namespace testing_support
