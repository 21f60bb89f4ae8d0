#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcMessage.h"

// A peer that speaks the wire by hand over a plain socket, to send what a well-behaved
// connection never would.
class RawXpcPeer {
 public:
  explicit RawXpcPeer(platform::UniqueFd socket) : socket_(std::move(socket)) {}

  // Connected to a service socket; invalid when nobody listens.
  static RawXpcPeer connectTo(const std::filesystem::path& socketPath) {
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      socket.reset();
    return RawXpcPeer(std::move(socket));
  }

  int fd() const { return socket_.get(); }
  bool valid() const { return socket_.valid(); }

  bool sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count =
          ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }
  bool send(const platform::XpcMessage& message) {
    return sendBytes(platform::encodeXpcFrame(message));
  }

  // The next whole message, or nothing at the end of the stream or after the timeout.
  std::optional<platform::XpcMessage> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto body = reader_.next()) {
        if (!*body) return std::nullopt;
        auto decoded = platform::decodeXpcBody(**body);
        if (!decoded) return std::nullopt;
        return std::move(decoded->message);
      }
      if (!waitReadable(deadline)) return std::nullopt;
      std::uint8_t buffer[65536];
      const ssize_t count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count <= 0) return std::nullopt;
      reader_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Reads the listener's accept and echoes its challenge, as every client must first.
  bool answerChallenge() {
    auto accept = receive();
    if (!accept || accept->kind != platform::XpcMessage::Kind::accept) return false;
    platform::XpcMessage echo;
    echo.kind = platform::XpcMessage::Kind::echo;
    echo.values = accept->values;
    return send(echo);
  }

  // Whether the other side closed the connection within the timeout (what is still in flight is
  // read and dropped).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waitReadable(deadline)) {
      std::uint8_t buffer[65536];
      const ssize_t count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count <= 0) return true;
    }
    return false;
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{socket_.get(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
  }

  platform::UniqueFd socket_;
  platform::XpcFrameReader reader_;
};
