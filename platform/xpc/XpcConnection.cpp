#include "platform/xpc/XpcConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "platform/log/Logger.h"
#include "platform/xpc/XpcLimits.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/XpcRuntime.h"
#include "platform/xpc/XpcThreads.h"
#include "platform/xpc/linux/LocalSocket.h"

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// What a decoded value is counted as against the buffer: a JSON value, and a map entry's node
// and key, allocated.
constexpr std::size_t kDecodedValueBytes = 128;
// The user of a connection whose peer the kernel could not name.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);
constexpr std::size_t kChallengeBytes = 16;
// Until the caller has answered the challenge, nothing larger than that answer is taken in.
constexpr std::size_t kChallengeFrameLimit = 256;

std::vector<std::uint8_t> makeChallenge() {
  std::vector<std::uint8_t> challenge(kChallengeBytes);
  std::size_t filled = 0;
  while (filled < challenge.size()) {
    const ssize_t got = ::getrandom(challenge.data() + filled, challenge.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the kernel's generator always serves; kept zero otherwise
    filled += static_cast<std::size_t>(got);
  }
  return challenge;
}

std::string senderText(const std::optional<local_socket::Sender>& sender) {
  if (!sender || sender->credentials.pid == 0) return "a sender the kernel does not name";
  return fmt::format("process {}", sender->credentials.pid);
}

const Logger& transportLog() {
  static const Logger logger{"com.velmora.zv.common", "xpctransport"};
  return logger;
}

// The connection whose read turn this thread holds: a synchronous call made from a handler that
// runs under the turn must not take it again.
thread_local const void* turnHeldHere = nullptr;

class TurnMark {
 public:
  explicit TurnMark(const void* connection) : previous_(turnHeldHere) { turnHeldHere = connection; }
  ~TurnMark() { turnHeldHere = previous_; }
  TurnMark(const TurnMark&) = delete;
  TurnMark& operator=(const TurnMark&) = delete;

 private:
  const void* previous_;
};

// Lets a synchronous caller sleep until its call's completion has run on another thread.
class CompletionLatch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    condition_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

}  // namespace

class XpcConnection::ReaderDone : public CompletionLatch {};

XpcConnection::XpcConnection(Private, std::string serviceName, bool incoming)
    : serviceName_(std::move(serviceName)),
      incoming_(incoming),
      strand_(asio::make_strand(XpcRuntime::context())) {}

std::shared_ptr<XpcConnection> XpcConnection::toService(std::string serviceName,
                                                        XpcServiceScope scope) {
  auto connection = std::make_shared<XpcConnection>(Private{}, std::move(serviceName), false);
  connection->scope_ = scope;
  return connection;
}

std::shared_ptr<XpcConnection> XpcConnection::toEndpoint(XpcEndpoint endpoint) {
  auto connection = std::make_shared<XpcConnection>(Private{}, "(anonymous)", false);
  connection->endpoint_ = std::move(endpoint);
  return connection;
}

std::shared_ptr<XpcConnection> XpcConnection::incoming(std::string serviceName, UniqueFd socket,
                                                       std::optional<PeerCredentials> peer,
                                                       std::optional<XpcBudget::Seat> seat) {
  auto connection = std::make_shared<XpcConnection>(Private{}, std::move(serviceName), true);
  connection->unattachedSocket_ = std::move(socket);
  connection->peer_ = std::move(peer);
  connection->seat_ = std::move(seat);
  return connection;
}

XpcConnection::~XpcConnection() {
  releaseBuffer();
  // Only a connection that never opened, or one already closed, can end here: an open one is
  // kept alive by its own reading. Calls queued before it opened still fail once.
  const auto error = XpcError::invalid(serviceName_);
  for (auto& [id, completion] : pending_) completion(std::unexpected(error));
}

void XpcConnection::setExportedObject(std::optional<XpcExportedObject> exported) {
  std::lock_guard lock(mutex_);
  exported_ = std::move(exported);
}

std::optional<XpcExportedObject> XpcConnection::exportedObject() const {
  std::lock_guard lock(mutex_);
  return exported_;
}

void XpcConnection::setRemoteInterface(std::optional<XpcInterface> interface) {
  std::lock_guard lock(mutex_);
  remoteInterface_ = std::move(interface);
}

std::optional<XpcInterface> XpcConnection::remoteInterface() const {
  std::lock_guard lock(mutex_);
  return remoteInterface_;
}

void XpcConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

void XpcConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  interruptionHandler_ = std::move(handler);
}

std::optional<std::uint64_t> XpcConnection::addCloseObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  if (state_ == State::closed) return std::nullopt;
  const auto key = nextCloseObserver_++;
  closeObservers_.emplace(key, std::move(observer));
  return key;
}

void XpcConnection::removeCloseObserver(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  closeObservers_.erase(key);
}

bool XpcConnection::isValid() const { return !isClosed(); }

bool XpcConnection::reachedPeer() const {
  std::lock_guard lock(mutex_);
  return reached_;
}

bool XpcConnection::sentEverything() {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    if (!incoming_ && !accepted_) return false;
    closed = state_ == State::closed;
  }
  std::lock_guard lock(writeMutex_);
  return closed ? !unsentAtClose_ : !writeHeld_ && writeQueue_.empty();
}

bool XpcConnection::isClosed() const {
  std::lock_guard lock(mutex_);
  return state_ == State::closed;
}

XpcRemoteProxy XpcConnection::remoteObjectProxy(std::function<void(const XpcError&)> errorHandler) {
  return XpcRemoteProxy(shared_from_this(), remoteInterface().value_or(XpcInterface()),
                        std::move(errorHandler), false);
}

XpcRemoteProxy XpcConnection::synchronousRemoteObjectProxy(
    std::function<void(const XpcError&)> errorHandler) {
  return XpcRemoteProxy(shared_from_this(), remoteInterface().value_or(XpcInterface()),
                        std::move(errorHandler), true);
}

void XpcConnection::resume() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::created) return;
    state_ = State::open;
  }
  if (incoming_) {
    attach(std::move(unattachedSocket_));
    return;
  }
  auto socket = endpoint_.valid()
                    ? local_socket::connectThroughEndpoint(endpoint_.controlDescriptor())
                    : local_socket::connectToService(serviceName_, *scope_);
  if (!socket) {
    transportLog().debug("No connection to {}: {}", serviceName_, socket.error());
    closeWith(CloseReason::unreachable);
    return;
  }
  attach(std::move(*socket));
}

void XpcConnection::attach(UniqueFd socket) {
  if (!local_socket::setNonBlocking(socket.get())) {
    transportLog().error("Cannot set up the connection to {}.", serviceName_);
    closeWith(CloseReason::unreachable);
    return;
  }
  {
    // Before anything is read from the socket, so before any end the peer can cause.
    std::lock_guard lock(mutex_);
    reached_ = true;
  }
  const int fd = socket.get();
  bool broken = false;
  std::optional<XpcBudget::Reader> reader;
  {
    std::lock_guard turn(readMutex_);
    readBuffer_.resize(kReadChunk);
    if (incoming_) {
      challenge_ = makeChallenge();
      reader_.setMaximumSize(kChallengeFrameLimit);
      const uid_t user = peer_ ? peer_->uid : kUnknownUser;
      account_ = XpcBudget::shared().account(user, [weak = weak_from_this(), user] {
        if (auto self = weak.lock()) self->closeForBuffer(user);
      });
    }
    std::lock_guard lock(writeMutex_);
    if (incoming_ && !writeClosed_) reader = XpcBudget::shared().reader();
    threadReads_ = reader.has_value();
    // Nothing runs on the strand for this connection before the post below, so the descriptor
    // may be made here.
    if (threadReads_)
      readerSocket_ = std::move(socket);
    else
      descriptor_ =
          std::make_unique<asio::posix::stream_descriptor>(XpcRuntime::context(), socket.release());
    // An incoming connection's messages go out now, behind the listener's accept; a client's
    // wait until it has answered that accept's challenge.
    if (!writeClosed_) {
      writeFd_ = fd;
      readFd_ = fd;
      if (incoming_) {
        XpcMessage accept;
        accept.kind = XpcMessage::Kind::accept;
        accept.values = nlohmann::json::array({nlohmann::json::binary(challenge_)});
        writeQueue_.push_front(OutFrame{encodeXpcFrame(accept), 0, {}});
        broken = !flushLocked();
      } else {
        writeHeld_ = true;
      }
    }
  }
  if (broken) closeWith(CloseReason::peerClosed);
  if (reader && startReaderThread(std::move(*reader))) return;
  asio::post(strand_, [self = shared_from_this()] {
    if (self->isClosed()) {
      self->closeSocket();
      return;
    }
    self->armRead();
  });
}

// The reader thread keeps the connection alive while it reads; without one (none can be
// started), the connection falls back to the loop.
bool XpcConnection::startReaderThread(XpcBudget::Reader seat) {
  auto done = std::make_shared<ReaderDone>();
  {
    std::lock_guard lock(mutex_);
    readerDone_ = done;
  }
  const auto started = XpcThreads::start(
      "xpc-reader", [self = shared_from_this(), seat = std::move(seat), done]() mutable {
        {
          // Its last reference may go here: the connection is gone before the latch opens.
          auto reading = std::move(self);
          auto held = std::move(seat);
          reading->readOnThread();
        }
        done->open();
      });
  if (started) return true;
  transportLog().notice("The connection to {} is read on the shared loop: {}", serviceName_,
                        started.error().message());
  {
    std::lock_guard lock(mutex_);
    readerDone_.reset();
  }
  std::lock_guard turn(readMutex_);
  threadReads_ = false;
  if (readFd_ >= 0)
    descriptor_ = std::make_unique<asio::posix::stream_descriptor>(XpcRuntime::context(),
                                                                   readerSocket_.release());
  readerSocket_.reset();
  return false;
}

// Reads, checks and handles each message and sends its answer on this one thread, so a call
// costs no hand-over between threads. The turn is let go while the thread waits, so that a
// synchronous caller on this connection may read its own reply.
void XpcConnection::readOnThread() {
  std::unique_lock turn(readMutex_);
  while (readFd_ >= 0) {
    bool open = false;
    {
      TurnMark mark(this);
      open = readOnLoopLocked();
    }
    if (!open || readFd_ < 0) break;
    const auto deadline = unfinishedDeadline();
    releaseTurn(turn);
    // The socket stays open while this thread waits on it (only this thread closes it), and
    // closing the connection shuts it down first, which ends the wait.
    const bool readable = waitReadable(readerSocket_.get(), deadline);
    turn.lock();
    // A synchronous caller may have taken the rest of the message meanwhile.
    if (!readable && unfinishedTooLong()) break;
  }
  // The connection is closed: no number of the socket may outlive it.
  readFd_ = -1;
  {
    std::lock_guard lock(writeMutex_);
    writeClosed_ = true;
    writeFd_ = -1;
  }
  threadReads_ = false;
  readerSocket_.reset();
  releaseBuffer();
  releaseTurn(turn);
}

void XpcConnection::armRead() {
  if (loopWaiting_ || !descriptor_ || !descriptor_->is_open()) return;
  loopWaiting_ = true;
  descriptor_->async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
        self->loopWaiting_ = false;
        if (!error) self->readOnLoop();
      }));
}

void XpcConnection::readOnLoop() {
  std::unique_lock turn(readMutex_, std::try_to_lock);
  if (!turn) {
    // Parked first and tried again, so that a holder letting go in between still sees it.
    loopParked_ = true;
    if (!turn.try_lock()) return;
    loopParked_ = false;
  }
  if (readFd_ < 0) return;
  bool open = false;
  {
    TurnMark mark(this);
    open = readOnLoopLocked();
  }
  // A connection read by its own thread only comes here to handle what a synchronous caller
  // left: its thread waits for the socket.
  const bool threadReads = threadReads_;
  const auto deadline = open && !threadReads ? unfinishedDeadline() : std::nullopt;
  turn.unlock();
  if (open && !threadReads) {
    armRead();
    armUnfinishedTimer(deadline);
  }
}

// On the strand, for a connection the loop reads: ends it when its message is still unfinished
// at the deadline. A synchronous caller holding the turn watches the deadline itself.
void XpcConnection::armUnfinishedTimer(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    if (unfinishedTimer_) unfinishedTimer_->cancel();
    return;
  }
  if (!unfinishedTimer_) unfinishedTimer_ = std::make_unique<asio::steady_timer>(strand_);
  unfinishedTimer_->expires_at(*deadline);
  unfinishedTimer_->async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
        if (error) return;
        std::unique_lock turn(self->readMutex_, std::try_to_lock);
        if (turn) {
          if (self->readFd_ >= 0) self->unfinishedTooLong();
          return;
        }
        // Whoever reads now may leave the message unfinished: looked at again in a moment.
        self->armUnfinishedTimer(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      }));
}

// Handles what a synchronous caller left, then reads until the socket is empty.
bool XpcConnection::readOnLoopLocked() {
  if (!processFrames()) return false;
  for (;;) {
    std::size_t count = 0;
    const Read read = readOnce(count);
    if (read == Read::closed) return false;
    if (read == Read::empty) return true;
    const bool open = processFrames();
    releaseBuffer();
    if (!open || isClosed()) return false;
    if (count < readBuffer_.size()) return true;
  }
}

// Lets go of the read turn; a loop that found it taken meanwhile runs again, to handle what
// was left for it and to wait for the socket.
void XpcConnection::releaseTurn(std::unique_lock<std::mutex>& turn) {
  turn.unlock();
  if (loopParked_.exchange(false))
    asio::post(strand_, [self = shared_from_this()] { self->readOnLoop(); });
}

// One read into the frame reader, with the writer's check and the buffer budget.
XpcConnection::Read XpcConnection::readOnce(std::size_t& count) {
  for (;;) {
    if (readFd_ < 0) return Read::closed;
    std::optional<local_socket::Sender> sender;
    const ssize_t got =
        local_socket::receiveWithDescriptors(readFd_, readBuffer_.data(), readBuffer_.size(),
                                             receivedDescriptors_, incoming_ ? &sender : nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::empty;
    if (got < 0 && errno == EPROTO) {
      transportLog().error("Closing the connection to {}: too many descriptors arrived at once.",
                           serviceName_);
      closeWith(CloseReason::protocolError);
      return Read::closed;
    }
    if (got <= 0) {
      closeWith(CloseReason::peerClosed);
      return Read::closed;
    }
    if (incoming_ && !fromCheckedPeer(sender)) {
      transportLog().error(
          "Closing the connection to {}: a message came from {}, not from the process that was "
          "let in ({}).",
          serviceName_, senderText(sender), peer_ ? peer_->text() : std::string("unknown"));
      closeWith(CloseReason::protocolError);
      return Read::closed;
    }
    count = static_cast<std::size_t>(got);
    if (!takeIntoBuffer(count)) return Read::closed;
    reader_.append(readBuffer_.data(), count);
    return Read::data;
  }
}

// The kernel names the writer of every read; a process keeps its pid until it is gone, so a
// pid that matches while the checked process still runs is that process. (Kept cheap: one
// system call, no reading of /proc, per read.) A process that wrote its last message and ended
// before it was read is known by the handle the kernel gave with the bytes, which names it
// even once its pid has gone to another process.
bool XpcConnection::fromCheckedPeer(const std::optional<local_socket::Sender>& sender) {
  if (!peer_ || !sender || sender->credentials.pid != peer_->pid) return false;
  return peer_->stillRunning() || peer_->isProcess(sender->process);
}

// Takes what the next read adds to this connection's unfinished messages from the process's
// buffer; a connection that must give way is closed.
bool XpcConnection::takeIntoBuffer(std::size_t count) {
  if (!account_) return true;
  if (account_->reserve(count)) {
    bufferedBytes_ += count;
    return true;
  }
  closeForBuffer(peer_ ? peer_->uid : kUnknownUser);
  return false;
}

// Gives back what this connection no longer holds.
void XpcConnection::releaseBuffer() {
  const std::size_t held = isClosed() ? 0 : reader_.buffered();
  if (bufferedBytes_ <= held) return;
  if (account_) account_->release(bufferedBytes_ - held);
  bufferedBytes_ = held;
}

// Counts values about to be decoded against the buffer; they are given back once the message
// has been handled.
bool XpcConnection::admitValues(std::size_t count) {
  if (!account_) return true;
  const std::size_t bytes = count * kDecodedValueBytes;
  if (!account_->reserve(bytes)) return false;
  valueBytes_ += bytes;
  return true;
}

void XpcConnection::releaseValues() {
  if (account_ && valueBytes_ > 0) account_->release(valueBytes_);
  valueBytes_ = 0;
}

// This connection, or the one whose user holds the most, gives way when the buffer is full.
void XpcConnection::closeForBuffer(uid_t holder) {
  if (isClosed()) return;
  transportLog().error(
      "Closing the connection to {}: the unfinished messages of all connections would exceed "
      "{} bytes, and uid {} holds the most of them.",
      serviceName_, XpcLimits::current().bufferedBytes, holder);
  closeWith(CloseReason::protocolError);
}

// Under the read turn, before waiting for the peer: the time by which the message that stays
// unfinished must be complete.
std::optional<std::chrono::steady_clock::time_point> XpcConnection::unfinishedDeadline() {
  if (!incoming_ || reader_.buffered() == 0) {
    unfinishedSince_.reset();
    return std::nullopt;
  }
  if (!unfinishedSince_ || framesTaken_ != framesTakenWhenUnfinished_) {
    unfinishedSince_ = std::chrono::steady_clock::now();
    framesTakenWhenUnfinished_ = framesTaken_;
  }
  return *unfinishedSince_ + XpcLimits::current().unfinishedMessageTimeout;
}

// Under the read turn: closes the connection when its message stayed unfinished too long.
bool XpcConnection::unfinishedTooLong() {
  const auto deadline = unfinishedDeadline();
  if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
  transportLog().error("Closing the connection to {}: a message stayed unfinished for {} ms.",
                       serviceName_, XpcLimits::current().unfinishedMessageTimeout.count());
  closeWith(CloseReason::protocolError);
  return true;
}

// Waits until the socket is readable (or shut down); false when the deadline came first.
bool XpcConnection::waitReadable(int fd,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (ready == 0) return false;
  }
}

bool XpcConnection::answersChallenge(const XpcMessage& message) const {
  if (message.kind != XpcMessage::Kind::echo || message.values.size() != 1 ||
      !message.values[0].is_binary())
    return false;
  const auto& answer = message.values[0].get_binary();
  return answer.size() == challenge_.size() &&
         std::equal(answer.begin(), answer.end(), challenge_.begin());
}

// The next whole message, its descriptors attached, once the caller's answer to the challenge
// has been checked; nothing while none is complete. A malformed one closes the connection.
XpcConnection::Next XpcConnection::takeMessage(XpcMessage& message) {
  if (deferred_) {
    message = std::move(*deferred_);
    deferred_.reset();
    return Next::message;
  }
  while (auto body = reader_.next()) {
    ++framesTaken_;
    std::expected<XpcDecodedBody, XpcError> decoded =
        *body ? decodeXpcBody(**body, [this](std::size_t count) { return admitValues(count); })
              : std::unexpected(body->error());
    if (decoded && decoded->descriptorCount > receivedDescriptors_.size())
      decoded = std::unexpected(XpcError::transport(
          XpcError::messageInvalid, "Malformed message: its descriptors are missing"));
    if (!decoded) {
      releaseValues();
      transportLog().error("Closing the connection to {}: {}", serviceName_,
                           decoded.error().description);
      closeWith(CloseReason::protocolError);
      return Next::closed;
    }
    for (std::size_t index = 0; index < decoded->descriptorCount; ++index) {
      decoded->message.descriptors.push_back(std::move(receivedDescriptors_.front()));
      receivedDescriptors_.pop_front();
    }
    if (incoming_ && !challengeAnswered_) {
      if (!answersChallenge(decoded->message)) {
        transportLog().error(
            "Closing the connection to {}: its first message does not answer the challenge.",
            serviceName_);
        closeWith(CloseReason::protocolError);
        return Next::closed;
      }
      challengeAnswered_ = true;
      reader_.setMaximumSize(kXpcMaximumMessageSize);
      releaseValues();
      continue;
    }
    message = std::move(decoded->message);
    return Next::message;
  }
  return Next::none;
}

bool XpcConnection::processFrames() {
  for (;;) {
    XpcMessage message;
    switch (takeMessage(message)) {
      case Next::closed:
        return false;
      case Next::none:
        return true;
      case Next::message:
        handle(std::move(message));
        releaseValues();
        if (isClosed()) return false;
    }
  }
}

void XpcConnection::handle(XpcMessage message) {
  switch (message.kind) {
    case XpcMessage::Kind::accept:
      answerChallenge(message);
      return;
    case XpcMessage::Kind::echo:
      transportLog().error("Closing the connection to {}: an unexpected challenge answer.",
                           serviceName_);
      closeWith(CloseReason::protocolError);
      return;
    case XpcMessage::Kind::reply:
    case XpcMessage::Kind::error: {
      Completion completion;
      {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(message.id);
        if (found == pending_.end()) return;
        completion = std::move(found->second);
        pending_.erase(found);
      }
      if (message.kind == XpcMessage::Kind::error)
        completion(std::unexpected(std::move(*message.error)));
      else
        completion(std::move(message));
      return;
    }
    case XpcMessage::Kind::call:
    case XpcMessage::Kind::notify:
      dispatch(std::move(message));
      return;
  }
}

// The client's side of the challenge: the answer goes out first, then what waited for it.
void XpcConnection::answerChallenge(const XpcMessage& accept) {
  bool again = incoming_;
  if (!incoming_) {
    std::lock_guard lock(mutex_);
    again = accepted_;
    accepted_ = true;
  }
  if (again || accept.values.size() != 1 || !accept.values[0].is_binary()) {
    transportLog().error("Closing the connection to {}: an unexpected accept.", serviceName_);
    closeWith(CloseReason::protocolError);
    return;
  }
  XpcMessage echo;
  echo.kind = XpcMessage::Kind::echo;
  echo.values = nlohmann::json::array({accept.values[0]});
  bool broken = false;
  {
    std::lock_guard lock(writeMutex_);
    if (writeClosed_) return;
    writeQueue_.push_front(OutFrame{encodeXpcFrame(echo), 0, {}});
    writeHeld_ = false;
    broken = !flushLocked();
  }
  if (broken) closeWith(CloseReason::peerClosed);
}

namespace {
thread_local XpcConnection* callingConnection = nullptr;
thread_local const XpcReplySender* callingReply = nullptr;
}  // namespace

std::shared_ptr<XpcConnection> XpcConnection::current() {
  return callingConnection ? callingConnection->shared_from_this() : nullptr;
}

XpcReplySender XpcConnection::currentReply() {
  return callingReply ? *callingReply : XpcReplySender();
}

void XpcConnection::dispatch(XpcMessage message) {
  XpcReplySender reply;
  if (message.kind == XpcMessage::Kind::call) {
    reply = XpcReplySender([weak = weak_from_this(), id = message.id](auto result) {
      auto self = weak.lock();
      if (!self) return;
      if (result) {
        result->setId(id);
        self->enqueue(std::move(*result));
        return;
      }
      XpcMessage answer;
      answer.id = id;
      answer.kind = XpcMessage::Kind::error;
      answer.error = std::move(result.error());
      self->enqueue(XpcOutgoingFrame(std::move(answer)));
    });
  }
  const auto exported = exportedObject();
  XpcDecoder decoder(std::move(message.descriptors));
  struct Calling {
    Calling(XpcConnection* connection, const XpcReplySender* reply)
        : previous(std::exchange(callingConnection, connection)),
          previousReply(std::exchange(callingReply, reply)) {}
    ~Calling() {
      callingConnection = previous;
      callingReply = previousReply;
    }
    XpcConnection* previous;
    const XpcReplySender* previousReply;
  } calling(this, &reply);
  auto status = exported
                    ? exported->invoke(message.method, message.values, decoder, reply)
                    : std::expected<void, XpcError>(std::unexpected(XpcError::transport(
                          XpcError::methodUnknown, "Nothing is exported on this connection.")));
  if (!status) {
    transportLog().error("Refused the call {} on {}: {}", message.method, serviceName_,
                         status.error().description);
    reply.fail(std::move(status.error()));
  }
}

namespace {

XpcOutgoingFrame frameOf(XpcMessage::Kind kind, std::string_view method,
                         const nlohmann::json& values, std::vector<UniqueFd> descriptors) {
  XpcOutgoingFrame frame(kind, method, values.size());
  for (const auto& value : values) frame.values().json(value);
  frame.finish(std::move(descriptors));
  return frame;
}

}  // namespace

void XpcConnection::sendCall(std::string method, nlohmann::json values,
                             std::vector<UniqueFd> descriptors, Completion completion) {
  sendCall(frameOf(XpcMessage::Kind::call, method, values, std::move(descriptors)),
           std::move(completion));
}

void XpcConnection::sendCall(XpcOutgoingFrame frame, Completion completion) {
  startCall(std::move(frame), std::move(completion));
}

// Sends the call; its id, or 0 when the call failed (its completion then runs on the strand).
std::uint64_t XpcConnection::startCall(XpcOutgoingFrame frame, Completion completion) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed) {
      failLater(std::move(completion), XpcError::invalid(serviceName_));
      return 0;
    }
    id = nextId_++;
    pending_.emplace(id, std::move(completion));
  }
  frame.setId(id);
  if (enqueue(std::move(frame))) return id;
  std::lock_guard lock(mutex_);
  if (auto found = pending_.find(id); found != pending_.end()) {
    failLater(std::move(found->second), XpcError::invalid(serviceName_));
    pending_.erase(found);
  }
  return 0;
}

void XpcConnection::callAndWait(XpcOutgoingFrame frame, Completion completion) {
  auto latch = std::make_shared<CompletionLatch>();
  const auto id = startCall(std::move(frame), [completion = std::move(completion),
                                               latch](std::expected<XpcMessage, XpcError> answer) {
    completion(std::move(answer));
    latch->open();
  });
  // A call from a handler that runs under the turn waits as it always did: such calls are not
  // to be made (they wait for the very handler that makes them).
  if (id != 0 && turnHeldHere != this) readOwnReply(id);
  latch->wait();
}

// Takes the read turn when it is free and reads until this call's reply arrives, as long as
// nothing else comes first; the reply's completion then runs here, before anything that came
// behind it. Anything else goes back to the loop, and so does the turn.
void XpcConnection::readOwnReply(std::uint64_t id) {
  std::unique_lock turn(readMutex_, std::try_to_lock);
  if (!turn) return;
  if (auto own = readOwnReplyLocked(id)) {
    TurnMark mark(this);
    own->completion(std::move(own->answer));
    own.reset();
    releaseValues();
  }
  releaseTurn(turn);
}

std::optional<XpcConnection::OwnReply> XpcConnection::readOwnReplyLocked(std::uint64_t id) {
  for (;;) {
    XpcMessage message;
    const Next next = takeMessage(message);
    if (next == Next::closed) return std::nullopt;
    if (next == Next::message) {
      const bool answer = message.id == id && (message.kind == XpcMessage::Kind::reply ||
                                               message.kind == XpcMessage::Kind::error);
      if (!answer) {
        deferred_ = std::move(message);
        asio::post(strand_, [self = shared_from_this()] { self->readOnLoop(); });
        return std::nullopt;
      }
      Completion completion;
      {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        if (found == pending_.end()) {
          releaseValues();
          return std::nullopt;
        }
        completion = std::move(found->second);
        pending_.erase(found);
      }
      // What came behind the reply in the same read is the loop's to handle.
      if (reader_.buffered() > 0)
        asio::post(strand_, [self = shared_from_this()] { self->readOnLoop(); });
      if (message.kind == XpcMessage::Kind::error)
        return OwnReply{std::move(completion), std::unexpected(std::move(*message.error))};
      return OwnReply{std::move(completion), std::move(message)};
    }
    {
      // Another reader may have handled the reply before this caller took the turn.
      std::lock_guard lock(mutex_);
      if (state_ == State::closed || !pending_.contains(id)) return std::nullopt;
    }
    if (readFd_ < 0) return std::nullopt;
    if (!waitReadable(readFd_, unfinishedDeadline()) && unfinishedTooLong()) return std::nullopt;
    std::size_t count = 0;
    const Read read = readOnce(count);
    releaseBuffer();
    if (read == Read::closed) return std::nullopt;
  }
}

void XpcConnection::sendNotification(std::string method, nlohmann::json values,
                                     std::vector<UniqueFd> descriptors,
                                     std::function<void(const XpcError&)> onFailure) {
  sendNotification(frameOf(XpcMessage::Kind::notify, method, values, std::move(descriptors)),
                   std::move(onFailure));
}

void XpcConnection::sendNotification(XpcOutgoingFrame frame,
                                     std::function<void(const XpcError&)> onFailure) {
  if (!isClosed() && enqueue(std::move(frame))) return;
  failLater([onFailure](auto result) { onFailure(result.error()); },
            XpcError::invalid(serviceName_));
}

void XpcConnection::failLater(Completion completion, XpcError error) {
  asio::post(strand_, [completion = std::move(completion), error = std::move(error)] {
    completion(std::unexpected(error));
  });
}

bool XpcConnection::enqueue(XpcOutgoingFrame outgoing) {
  OutFrame frame{std::move(outgoing.bytes()), 0, std::move(outgoing.descriptors())};
  std::unique_lock lock(writeMutex_);
  if (writeClosed_) return false;
  writeQueue_.push_back(std::move(frame));
  if (writeFd_ < 0 || writeHeld_ || writeWaitArmed_ || writeQueue_.size() > 1) return true;
  const bool broken = !flushLocked();
  lock.unlock();
  if (broken) closeWith(CloseReason::peerClosed);
  return true;
}

bool XpcConnection::flushLocked() {
  while (!writeQueue_.empty()) {
    auto& frame = writeQueue_.front();
    const ssize_t count = local_socket::sendWithDescriptors(
        writeFd_, frame.bytes.data() + frame.sent, frame.bytes.size() - frame.sent,
        frame.sent == 0 ? std::span<const UniqueFd>(frame.descriptors)
                        : std::span<const UniqueFd>());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      armWriteWait();
      return true;
    }
    if (count < 0) return false;
    frame.sent += static_cast<std::size_t>(count);
    frame.descriptors.clear();
    if (frame.sent == frame.bytes.size()) writeQueue_.pop_front();
  }
  return true;
}

void XpcConnection::armWriteWait() {
  writeWaitArmed_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    // A socket kept away from the loop is lent to it for this wait only, as a copy.
    std::shared_ptr<asio::posix::stream_descriptor> lent;
    if (!self->descriptor_) {
      int copy = -1;
      {
        std::lock_guard lock(self->writeMutex_);
        if (self->writeClosed_) return;
        copy = ::fcntl(self->writeFd_, F_DUPFD_CLOEXEC, 0);
      }
      if (copy < 0) {
        // Its messages could never go out.
        transportLog().error("Closing the connection to {}: no descriptor to wait on it with.",
                             self->serviceName_);
        self->closeWith(CloseReason::protocolError);
        return;
      }
      lent = std::make_shared<asio::posix::stream_descriptor>(XpcRuntime::context(), copy);
    }
    auto& waiter = lent ? *lent : *self->descriptor_;
    if (!waiter.is_open()) return;
    waiter.async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(self->strand_, [self, lent](const std::error_code& error) {
          bool broken = false;
          {
            std::lock_guard lock(self->writeMutex_);
            self->writeWaitArmed_ = false;
            if (error || self->writeClosed_) return;
            broken = !self->flushLocked();
          }
          if (broken) self->closeWith(CloseReason::peerClosed);
        }));
  });
}

void XpcConnection::invalidate() { closeWith(CloseReason::invalidated); }

void XpcConnection::invalidateAndWait() {
  closeWith(CloseReason::invalidated);
  // A handler of this connection would wait for itself.
  if (turnHeldHere == this || strand_.running_in_this_thread()) return;
  std::shared_ptr<ReaderDone> reader;
  {
    std::lock_guard lock(mutex_);
    reader = readerDone_;
  }
  if (reader) reader->wait();
  // The strand runs in order: once this runs, the closing posted before it has run too.
  auto drained = std::make_shared<CompletionLatch>();
  asio::post(strand_, [drained] { drained->open(); });
  drained->wait();
}

// On the strand. The write side's number goes first, so that nothing shuts down a number the
// process has already given to another file.
void XpcConnection::closeSocket() {
  std::lock_guard turn(readMutex_);
  {
    std::lock_guard lock(writeMutex_);
    writeClosed_ = true;
    writeFd_ = -1;
  }
  readFd_ = -1;
  if (descriptor_) descriptor_->close();
  if (unfinishedTimer_) unfinishedTimer_->cancel();
  if (!threadReads_) readerSocket_.reset();
  releaseBuffer();
}

void XpcConnection::closeWith(CloseReason reason) {
  std::unordered_map<std::uint64_t, Completion> pending;
  std::unordered_map<std::uint64_t, std::function<void()>> observers;
  std::function<void()> handler;
  XpcError error;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed) return;
    const bool interrupted = reason == CloseReason::peerClosed && (incoming_ || accepted_);
    error = interrupted ? XpcError::interrupted(serviceName_) : XpcError::invalid(serviceName_);
    handler = interrupted && !incoming_ ? interruptionHandler_ : invalidationHandler_;
    state_ = State::closed;
    pending.swap(pending_);
    observers.swap(closeObservers_);
  }
  {
    std::lock_guard lock(writeMutex_);
    // Wakes a synchronous caller waiting on the socket for its reply; the socket itself is
    // closed on the strand once the caller has let go of the read turn.
    if (writeFd_ >= 0) ::shutdown(writeFd_, SHUT_RDWR);
    if (!writeClosed_) unsentAtClose_ = writeHeld_ || !writeQueue_.empty();
    writeClosed_ = true;
    writeFd_ = -1;
    writeQueue_.clear();
  }
  asio::post(strand_, [self = shared_from_this(), pending = std::move(pending),
                       observers = std::move(observers), handler, error]() mutable {
    self->closeSocket();
    self->unattachedSocket_.reset();
    self->seat_.reset();
    for (auto& [id, completion] : pending) completion(std::unexpected(error));
    if (handler) handler();
    for (auto& [key, observer] : observers) observer();
  });
}

}  // namespace platform
