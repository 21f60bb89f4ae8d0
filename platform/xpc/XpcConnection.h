#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/codesign/PeerCredentials.h"
#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcBudget.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcMessage.h"
#include "platform/xpc/XpcServiceScope.h"

namespace platform {

class XpcRemoteProxy;

// One connection between two processes. Either side may export an object for the other to
// call and call what the other exports. Incoming calls, replies and the handlers run on the
// connection's own strand, one at a time and in order; calls may be sent from any thread.
//
// When the peer goes away or the connection is invalidated, every call still waiting for its
// reply fails exactly once: with the interrupted error when the peer went away after letting
// us in, with the invalid error otherwise (refused, never reached, or invalidated). A broken
// connection is not made again; every later call on it fails with the invalid error.
class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
 public:
  using Completion = std::function<void(std::expected<XpcMessage, XpcError>)>;

  // A client of a named service. Nothing happens until resume().
  static std::shared_ptr<XpcConnection> toService(std::string serviceName, XpcServiceScope scope);
  // A client of an anonymous listener whose endpoint this process was given.
  static std::shared_ptr<XpcConnection> toEndpoint(XpcEndpoint endpoint);
  // A connection that a listener took from its socket, not yet accepted. The seat counts it
  // against its user's connections until it closes.
  static std::shared_ptr<XpcConnection> incoming(std::string serviceName, UniqueFd socket,
                                                 std::optional<PeerCredentials> peer,
                                                 std::optional<XpcBudget::Seat> seat = {});

  ~XpcConnection();
  XpcConnection(const XpcConnection&) = delete;
  XpcConnection& operator=(const XpcConnection&) = delete;

  // The connection whose incoming call is running on this thread, while the called method runs;
  // nothing anywhere else. A service that must know who makes a call asks it.
  static std::shared_ptr<XpcConnection> current();

  const std::string& serviceName() const { return serviceName_; }
  // The peer of an incoming connection as the kernel recorded it; absent for clients.
  const std::optional<PeerCredentials>& peerCredentials() const { return peer_; }

  void setExportedObject(std::optional<XpcExportedObject> exported);
  std::optional<XpcExportedObject> exportedObject() const;
  void setRemoteInterface(std::optional<XpcInterface> interface);
  std::optional<XpcInterface> remoteInterface() const;
  // Run on the connection's strand when it ends: the interruption handler when the peer went
  // away after letting us in, the invalidation handler in every other case. Only one runs.
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);

  // A client connects; an incoming connection is accepted and starts reading. Once only.
  void resume();
  void invalidate();
  bool isValid() const;

  // Proxies of the remote interface. Exactly one of a call's reply and the error handler runs.
  XpcRemoteProxy remoteObjectProxy(std::function<void(const XpcError&)> errorHandler);
  // The same, but each call returns only once its reply or error handler has run. Never use it
  // on the connection's own strand.
  XpcRemoteProxy synchronousRemoteObjectProxy(std::function<void(const XpcError&)> errorHandler);

  // The wire under the proxies.
  void sendCall(std::string method, nlohmann::json values, std::vector<UniqueFd> descriptors,
                Completion completion);
  void sendNotification(std::string method, nlohmann::json values,
                        std::vector<UniqueFd> descriptors,
                        std::function<void(const XpcError&)> onFailure);

 private:
  enum class State { created, open, closed };
  enum class CloseReason { invalidated, peerClosed, unreachable, protocolError };
  struct OutFrame {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::vector<UniqueFd> descriptors;
  };
  struct Private {};

 public:
  XpcConnection(Private, std::string serviceName, bool incoming);

 private:
  void attach(UniqueFd socket);
  void armRead();
  void onReadable(const std::error_code& error);
  bool fromCheckedPeer(const std::optional<ucred>& sender);
  bool takeIntoBuffer(std::size_t count);
  void releaseBuffer();
  bool processFrames();
  bool answersChallenge(const XpcMessage& message) const;
  void answerChallenge(const XpcMessage& accept);
  void handle(XpcMessage message);
  void dispatch(XpcMessage message);
  bool enqueue(XpcMessage message);
  bool flushLocked();
  void armWriteWait();
  void closeWith(CloseReason reason);
  void failLater(Completion completion, XpcError error);
  bool isClosed() const;

  const std::string serviceName_;
  const bool incoming_;
  std::optional<XpcServiceScope> scope_;
  XpcEndpoint endpoint_;
  std::optional<PeerCredentials> peer_;
  std::optional<XpcBudget::Seat> seat_;
  UniqueFd unattachedSocket_;
  asio::strand<asio::io_context::executor_type> strand_;

  mutable std::mutex mutex_;
  State state_ = State::created;
  bool accepted_ = false;
  std::optional<XpcExportedObject> exported_;
  std::optional<XpcInterface> remoteInterface_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
  std::unordered_map<std::uint64_t, Completion> pending_;
  std::uint64_t nextId_ = 1;

  std::mutex writeMutex_;
  int writeFd_ = -1;
  bool writeClosed_ = false;
  bool writeWaitArmed_ = false;
  // A client's messages wait here until it has answered the listener's challenge.
  bool writeHeld_ = false;
  std::deque<OutFrame> writeQueue_;

  // Used on the strand only.
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  XpcFrameReader reader_;
  std::deque<UniqueFd> receivedDescriptors_;
  std::vector<std::uint8_t> readBuffer_;
  // Incoming connections: the challenge sent with the accept, until the caller echoed it.
  std::vector<std::uint8_t> challenge_;
  bool challengeAnswered_ = false;
  // Bytes of this connection's unfinished messages taken from the process's budget.
  std::size_t bufferedBytes_ = 0;
};

}  // namespace platform
