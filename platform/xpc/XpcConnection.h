#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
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
#include "platform/xpc/XpcOutgoingFrame.h"
#include "platform/xpc/XpcRuntime.h"
#include "platform/xpc/XpcServiceScope.h"

namespace platform {

namespace local_socket {
struct Sender;
}

class XpcRemoteProxy;

// One connection between two processes. Either side may export an object for the other to
// call and call what the other exports. Incoming calls, replies and the handlers run one at a
// time and in order, on the connection's own strand or, for a connection a listener took (while
// XpcLimits allows), on a reader thread of its own; calls may be sent from any thread. The
// reply of a synchronous call may instead run on the calling thread, still in its place in that
// order: the caller reads it off the socket itself whenever nothing else is being read or waits
// to be handled before it, so a synchronous call costs no hand-over between threads.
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
  // The way back of that call, for a method that answers with an error instead of its reply
  // values (its first answer counts); a sender that drops everything anywhere else.
  static XpcReplySender currentReply();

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
  // Also run on the strand when the connection ends, after the handler above, for owners of
  // work tied to the peer (a reply kept for later). Nothing, and the observer not kept, when
  // the connection has already ended; otherwise a key for removing it.
  std::optional<std::uint64_t> addCloseObserver(std::function<void()> observer);
  void removeCloseObserver(std::uint64_t key);

  // A client connects; an incoming connection is accepted and starts reading. Once only.
  void resume();
  void invalidate();
  // Invalidates the connection and returns once nothing of it runs any more: its reader thread
  // has let go of it and its closing has run on the strand. For an owner that ends its
  // connections before the process's own clean-up at exit. Called from one of this
  // connection's handlers, it only invalidates.
  void invalidateAndWait();
  bool isValid() const;
  // Whether resume() reached the other side's socket: false for a client whose service nothing
  // serves or whose socket refused it, whatever the service then does with the connection.
  bool reachedPeer() const;
  // Whether the peer had let this side in and every message sent on the connection had been
  // written whole to it when the connection ended (or, while it is open, by now): all that a
  // sender of messages without a reply can know of their delivery.
  bool sentEverything();

  // Proxies of the remote interface. Exactly one of a call's reply and the error handler runs.
  XpcRemoteProxy remoteObjectProxy(std::function<void(const XpcError&)> errorHandler);
  // The same, but each call returns only once its reply or error handler has run, usually on
  // the calling thread. Never use it on the connection's own strand.
  XpcRemoteProxy synchronousRemoteObjectProxy(std::function<void(const XpcError&)> errorHandler);

  // The wire under the proxies.
  void sendCall(std::string method, nlohmann::json values, std::vector<UniqueFd> descriptors,
                Completion completion);
  void sendCall(XpcOutgoingFrame frame, Completion completion);
  // Sends a call and returns once its completion has run (on this thread when this thread read
  // the reply). Never on the connection's own strand.
  void callAndWait(XpcOutgoingFrame frame, Completion completion);
  void sendNotification(std::string method, nlohmann::json values,
                        std::vector<UniqueFd> descriptors,
                        std::function<void(const XpcError&)> onFailure);
  void sendNotification(XpcOutgoingFrame frame, std::function<void(const XpcError&)> onFailure);

 private:
  enum class State { created, open, closed };
  enum class CloseReason { invalidated, peerClosed, unreachable, protocolError };
  struct OutFrame {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::vector<UniqueFd> descriptors;
  };
  struct Private {};
  enum class Read { data, empty, closed };
  enum class Next { message, none, closed };
  // Opened by a reader thread once it has let go of its connection.
  class ReaderDone;
  // A reply that a synchronous caller read for itself, with the completion it finishes.
  struct OwnReply {
    Completion completion;
    std::expected<XpcMessage, XpcError> answer;
  };

 public:
  XpcConnection(Private, std::string serviceName, bool incoming);

 private:
  void attach(UniqueFd socket);
  void armRead();
  void readOnLoop();
  bool readOnLoopLocked();
  bool startReaderThread(XpcBudget::Reader seat);
  void readOnThread();
  void releaseTurn(std::unique_lock<std::mutex>& turn);
  void closeSocket();
  Read readOnce(std::size_t& count);
  Next takeMessage(XpcMessage& message);
  void readOwnReply(std::uint64_t id);
  std::optional<OwnReply> readOwnReplyLocked(std::uint64_t id);
  bool fromCheckedPeer(const std::optional<local_socket::Sender>& sender);
  bool takeIntoBuffer(std::size_t count);
  void releaseBuffer();
  bool admitValues(std::size_t count);
  void releaseValues();
  void closeForBuffer(uid_t holder);
  std::optional<std::chrono::steady_clock::time_point> unfinishedDeadline();
  bool unfinishedTooLong();
  bool waitReadable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);
  void armUnfinishedTimer(std::optional<std::chrono::steady_clock::time_point> deadline);
  bool processFrames();
  std::uint64_t startCall(XpcOutgoingFrame frame, Completion completion);
  bool answersChallenge(const XpcMessage& message) const;
  void answerChallenge(const XpcMessage& accept);
  void handle(XpcMessage message);
  void dispatch(XpcMessage message);
  bool enqueue(XpcOutgoingFrame frame);
  bool flushLocked();
  void armWriteWait();
  void closeWith(CloseReason reason);
  void failLater(Completion completion, XpcError error);
  bool isClosed() const;

  // First, so that it is held for as long as anything below works on the loop.
  XpcRuntime::Use use_;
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
  bool reached_ = false;
  std::optional<XpcExportedObject> exported_;
  std::optional<XpcInterface> remoteInterface_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
  std::unordered_map<std::uint64_t, std::function<void()>> closeObservers_;
  std::uint64_t nextCloseObserver_ = 1;
  std::unordered_map<std::uint64_t, Completion> pending_;
  std::uint64_t nextId_ = 1;

  std::mutex writeMutex_;
  int writeFd_ = -1;
  bool writeClosed_ = false;
  bool writeWaitArmed_ = false;
  // A client's messages wait here until it has answered the listener's challenge.
  bool writeHeld_ = false;
  std::deque<OutFrame> writeQueue_;
  // Whether anything was still held or queued when the connection ended.
  bool unsentAtClose_ = false;

  // Used on the strand only.
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  bool loopWaiting_ = false;  // the loop waits for the socket to become readable
  std::unique_ptr<asio::steady_timer> unfinishedTimer_;

  // The read turn: held by whoever reads the socket and takes messages from what it read,
  // the loop on the strand or a synchronous caller waiting for its reply. It guards what
  // follows and the closing of the socket. A loop that finds the turn taken parks, and the
  // holder wakes it when it lets go.
  std::mutex readMutex_;
  std::atomic<bool> loopParked_{false};
  int readFd_ = -1;
  // A message that a synchronous caller read but was not its reply; the loop handles it first.
  std::optional<XpcMessage> deferred_;
  // An incoming connection with a reader thread of its own keeps its socket here, away from
  // the loop (whose wake-ups would cost each message a hand-over); the thread closes it last.
  bool threadReads_ = false;
  UniqueFd readerSocket_;
  std::shared_ptr<ReaderDone> readerDone_;
  XpcFrameReader reader_;
  std::deque<UniqueFd> receivedDescriptors_;
  std::vector<std::uint8_t> readBuffer_;
  // Incoming connections: the challenge sent with the accept, until the caller echoed it.
  std::vector<std::uint8_t> challenge_;
  bool challengeAnswered_ = false;
  // What an incoming connection holds of the process's buffer (XpcBudget): the bytes of its
  // unfinished messages, and the values decoded from the message being handled.
  std::shared_ptr<XpcBudget::Account> account_;
  std::size_t bufferedBytes_ = 0;
  std::size_t valueBytes_ = 0;
  // Since when a message has stayed unfinished, counted anew whenever a message is completed.
  std::optional<std::chrono::steady_clock::time_point> unfinishedSince_;
  std::uint64_t framesTaken_ = 0;
  std::uint64_t framesTakenWhenUnfinished_ = 0;
};

}  // namespace platform
