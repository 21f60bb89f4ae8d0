#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/config/util/DelayedTask.h"
#include "base/config/util/ObservableProperty.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "selfservice/core/link/LinkSettings.h"
#include "selfservice/core/state/AgentInfo.h"
#include "selfservice/core/state/MainExecutor.h"

namespace wrenfield {

// The expiry that Trelvan sends (seconds since 1970) as a date; nothing for NaN, and a date
// beyond the clock's range is held at the range's end.
std::optional<Date> expiryDateFromSeconds(std::optional<double> seconds);

// The two-way link with the user application Trelvan, which owns the just-in-time admin mode.
// A client of its utility service (QELUtilityXPC, in this user's runtime folder, not
// privileged) hands over the endpoint of an anonymous listener (a descriptor) that serves
// QELJITModeXPCProtocol, on which Trelvan pushes the mode whenever it changes. A set-up that
// fails, and a client connection that breaks, start a new set-up retryDelay later, for as long
// as the link is wanted; attempts never overlap. Its state lives on the main executor.
class TrelvanLink : public qel::QELJITModeXPCProtocol,
                    public std::enable_shared_from_this<TrelvanLink> {
 public:
  // Runs on the main executor with each pushed status.
  using StatusSink = std::function<void(const JITModeStatus&)>;

  static std::shared_ptr<TrelvanLink> create(MainExecutor main,
                                             LinkSettings settings = LinkSettings::fromSettings());
  ~TrelvanLink() override;
  TrelvanLink(const TrelvanLink&) = delete;
  TrelvanLink& operator=(const TrelvanLink&) = delete;

  void setStatusSink(StatusSink sink) { sink_ = std::move(sink); }

  // True while the link is set up; observers run on the main executor.
  zv::ObservableProperty<bool> isDravikConnected{false};
  bool isReconnectingToDravik() const { return reconnecting_; }
  // The client connection to the utility service, and the server on the anonymous listener.
  std::shared_ptr<qel::QELXPCConnection> dravikConnection() const { return connection_; }
  std::shared_ptr<qel::QELXPCConnection> dravikListener() const { return listener_; }

  // On the main executor: builds the link, or returns at once when a set-up is under way. A set-up
  // that starts while linked first tears the link down.
  void setupDravikConnection();
  // On the main executor: the link is no longer wanted (the window's content is hidden). A
  // set-up under way stops at its next step and no new attempt is scheduled; the connection in
  // place stays until the next set-up.
  void cancel();
  // Asks Trelvan to switch the mode; false when there is no link to send it on.
  bool toggleJITMode();

  // From Trelvan, on a connection thread: returns at once; the newest status reaches the sink
  // on the main executor. A flood keeps one hop pending, which delivers the newest status.
  void updateJITModeStatusWithMode(std::int64_t mode, std::optional<double> expiryDate,
                                   std::optional<std::string> ritmNumber) override;

  struct Private {};
  TrelvanLink(Private, MainExecutor main, LinkSettings settings);

 private:
  // Off the main executor: a validated client connection of the utility service.
  static std::shared_ptr<qel::QELXPCConnection> createDravikConnection(
      std::weak_ptr<TrelvanLink> owner, MainExecutor main, LinkSettings settings);
  void connected(std::uint64_t attempt, std::shared_ptr<qel::QELXPCConnection> connection);
  void failed();
  void scheduleRetry();
  bool wanted(std::uint64_t attempt) const { return attempt == attempt_ && wanted_; }
  void publishNewest();

  MainExecutor main_;
  LinkSettings settings_;
  StatusSink sink_;
  bool reconnecting_ = false;
  bool wanted_ = false;
  std::uint64_t attempt_ = 0;  // bumped by cancel(): a set-up of an older attempt stops
  std::shared_ptr<qel::QELXPCConnection> connection_;
  std::shared_ptr<qel::QELXPCConnection> listener_;
  std::optional<zv::DelayedTask<void>> retry_;

  // Pushed statuses, from connection threads.
  std::mutex pushMutex_;
  std::optional<JITModeStatus> newest_;
  bool hopPending_ = false;
};

}  // namespace wrenfield
