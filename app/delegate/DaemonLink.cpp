/*
 * Keeps the program linked to the enforcement service by trying again until the service connects
 * back. Each attempt starts a notifier service, sends its endpoint over the control sender and
 * waits for the connection. A link that ends starts the next attempt. Attempts and changes of
 * state run one after the other on the link's own thread; only the count of links is shared with
 * other threads, under a mutex.
 */
#include "app/delegate/DaemonLink.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "enforcement/policy/xpc/QELDaemonControlXPC.h"

namespace trelvan {

std::shared_ptr<DaemonLink> DaemonLink::create(std::shared_ptr<QELNotificationManager> manager,
                                               std::shared_ptr<QELControlSender> control,
                                               std::chrono::milliseconds connectWait) {
  // The link must be owned by a shared_ptr: posted steps reach it through weak_from_this and do
  // nothing when that is empty.
  return std::make_shared<DaemonLink>(Private{}, std::move(manager), std::move(control),
                                      connectWait);
}

// The work guard must exist before the thread starts, or run() could return on an empty queue.
// Members are initialised in the order of their declaration, so that order matters.
DaemonLink::DaemonLink(Private, std::shared_ptr<QELNotificationManager> manager,
                       std::shared_ptr<QELControlSender> control,
                       std::chrono::milliseconds connectWait)
    : manager_(std::move(manager)),
      control_(std::move(control)),
      connectWait_(connectWait),
      work_(asio::make_work_guard(queue_)),
      thread_([this] { queue_.run(); }) {}

DaemonLink::~DaemonLink() {
  stop();
  // Only an owner that never stopped the link lets go of it inside the link's own step.
  if (thread_.joinable()) thread_.detach();
  current_.reset();
}

void DaemonLink::stop() {
  queue_.stop();
  // A thread cannot join itself, so a stop from the link's own step leaves out the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DaemonLink::reconnect() {
  asio::post(queue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->attempt();
  });
}

void DaemonLink::setShouldConnect(bool should) {
  asio::post(queue_, [weak = weak_from_this(), should] {
    auto self = weak.lock();
    if (!self) return;
    self->shouldConnect_ = should;
    if (!should) {
      // The dropped link's end is then out of date: its callback holds 3, say, while the count is
      // 4, so it does not link again.
      ++self->generation_;
      self->current_.reset();
    }
  });
}

void DaemonLink::codeReplaced() {
  control_->expectRefusals();
  asio::post(queue_, [weak = weak_from_this()] {
    auto self = weak.lock();
    // The notice is logged once, however often this is called.
    if (!self || std::exchange(self->codeReplaced_, true)) return;
    self->log_.notice(
        "Trelvan runs code that an upgrade replaced: the enforcement service refuses this program "
        "until it has started anew, which it does once the new files start; until then it keeps "
        "trying to link");
  });
}

// The work runs on the link's thread, at once when linked and otherwise after the next link.
void DaemonLink::whenLinked(std::function<void()> work) {
  asio::post(queue_, [weak = weak_from_this(), work = std::move(work)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (self->current_)
      work();
    else
      self->whenLinked_.push_back(std::move(work));
  });
}

// Returns true once more than `links` links have been made, so 0 waits for the first. On the
// link's own thread it would block the attempt it waits for.
bool DaemonLink::waitForLinks(std::uint64_t links, std::chrono::milliseconds timeout) {
  std::unique_lock lock(linksMutex_);
  return linksChanged_.wait_for(lock, timeout, [&] { return links_ > links; });
}

void DaemonLink::attempt() {
  if (!shouldConnect_) return;
  current_.reset();
  const auto generation = ++generation_;
  // A link that ends later (the enforcement service restarted) starts the next attempt, unless
  // a newer attempt has replaced it already.
  auto lost = [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [weak, generation] {
      auto link = weak.lock();
      if (link && link->generation_ == generation) {
        link->log_.info("The enforcement service's link ended; linking again");
        link->reconnect();
      }
    });
  };
  auto services = QELNotifierServices::start(manager_, false, std::move(lost));
  if (!services) {
    log_.error("No link for the enforcement service: {}", services.error());
    // The handler holds the timer, since destroying it would cancel the wait.
    auto pause = std::make_shared<asio::steady_timer>(queue_, std::chrono::seconds(1));
    pause->async_wait([pause, weak = weak_from_this()](const std::error_code& error) {
      if (auto self = weak.lock(); self && !error) self->attempt();
    });
    return;
  }
  // An attempt that is not taken (qeld starting or stopping, or refusing this program) is
  // followed by the next one: said once per run of them, not as a fault.
  control_->send(
      "setCopyHelperNotificationListener",
      [endpoint = (*services)->notifierEndpoint()](auto& control) {
        control.call(&qel::QELDaemonControlXPC::setCopyHelperNotificationListener, endpoint);
      },
      [weak = weak_from_this()](const std::string& why) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [weak, why] {
          auto link = weak.lock();
          // Only the first refusal in a run is logged; a successful link sets the count back to 0.
          if (!link || link->untakenAttempts_++ > 0) return;
          link->log_.info("The enforcement service did not take the link ({}): Trelvan tries again",
                          why);
        });
      });
  // Blocks the link's thread for up to connectWait_, so posted steps wait meanwhile.
  if ((*services)->waitForNotifierConnection(connectWait_)) {
    current_ = std::move(*services);
    log_.info("The enforcement service linked back");
    untakenAttempts_ = 0;
    {
      std::lock_guard lock(linksMutex_);
      ++links_;
    }
    linksChanged_.notify_all();
    for (auto& work : std::exchange(whenLinked_, {})) work();
    return;
  }
  // Endless attempts, one after the other, for as long as it does not link back.
  services->reset();
  // Posting the next attempt lets steps already queued, such as setShouldConnect(false), run
  // first.
  reconnect();
}

}  // namespace trelvan
