// Writes the seeds of the frame reader's fuzz target into a folder: frames as a connection
// writes them (the listener's challenge and the caller's answer, calls and notifications as a
// remote proxy encodes them, replies as a service answers, an error), each behind the target's
// first byte, which says how the reader is fed.
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcMessage.h"
#include "platform/xpc/XpcOutgoingFrame.h"

namespace {

using platform::XpcMessage;
using Bytes = std::vector<std::uint8_t>;

// The fuzz target's first byte: the reader's limit before the challenge is answered, and the
// stream in one piece or in pieces of the given size.
constexpr std::uint8_t kBeforeChallenge = 0x80;
constexpr std::uint8_t kOnePiece = 0x40;
std::uint8_t inPieces(std::uint8_t size) { return static_cast<std::uint8_t>(size - 1); }

Bytes message(XpcMessage::Kind kind, nlohmann::json values, std::uint64_t id = 0) {
  XpcMessage message;
  message.kind = kind;
  message.id = id;
  message.values = std::move(values);
  return platform::encodeXpcFrame(message);
}

// A call or notification of the method with the values, as a remote proxy writes it.
template <typename... Values>
Bytes call(XpcMessage::Kind kind, std::string_view method, std::uint64_t id,
           const Values&... values) {
  platform::XpcOutgoingFrame frame(kind, method, sizeof...(Values));
  platform::XpcEncoder encoder;
  (platform::writeXpcValue(frame.values(), values, encoder), ...);
  frame.finish(std::move(encoder.descriptors()));
  frame.setId(id);
  return frame.bytes();
}

void save(const std::filesystem::path& file, std::uint8_t mode, const std::vector<Bytes>& frames) {
  std::ofstream out(file, std::ios::binary);
  out.put(static_cast<char>(mode));
  for (const auto& frame : frames)
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: xpc_frame_seeds <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);

  const Bytes challenge = {0x3c, 0x91, 0x07, 0xee, 0x52, 0x18, 0xa4, 0x6d,
                           0x00, 0xff, 0x7b, 0x21, 0xc9, 0x35, 0x80, 0x4e};
  const auto accept =
      message(XpcMessage::Kind::accept, nlohmann::json::array({nlohmann::json::binary(challenge)}));
  const auto echo =
      message(XpcMessage::Kind::echo, nlohmann::json::array({nlohmann::json::binary(challenge)}));
  const auto scalars =
      call(XpcMessage::Kind::call, "text:number:count:reply:", 1, std::string("/usr/bin/true"),
           std::int64_t{-42}, std::uint64_t{1} << 40);
  const auto mixed = call(XpcMessage::Kind::notify, "flag:ratio:data:", 0, true, 0.25,
                          platform::XpcData{0x00, 0x01, 0xfe, 0xff});
  const auto containers =
      call(XpcMessage::Kind::call, "maybe:names:table:reply:", 2,
           std::optional<std::string>("caf\xc3\xa9"), std::vector<std::string>{"alice", "bob", ""},
           std::map<std::string, std::int64_t>{{"uid", 501}, {"gid", 20}});
  platform::XpcEndpoint endpoint(platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  const auto withEndpoint =
      call(XpcMessage::Kind::call, "endpoint:document:", 3, endpoint,
           nlohmann::json{{"policy", {{"id", "0b9c"}, {"rules", {1, 2.5, nullptr, false}}}}});
  const auto reply = call(XpcMessage::Kind::reply, {}, 1, true);
  XpcMessage failure;
  failure.kind = XpcMessage::Kind::error;
  failure.id = 2;
  failure.error = platform::XpcError::transport(platform::XpcError::methodUnknown,
                                                "FuzzedService has no method frob:.");
  const auto error = platform::encodeXpcFrame(failure);

  save(folder / "challenge", kBeforeChallenge | kOnePiece, {accept});
  save(folder / "challenge-answer", kBeforeChallenge | inPieces(3), {echo, scalars});
  save(folder / "call", kOnePiece, {scalars});
  save(folder / "notification", kOnePiece, {mixed});
  save(folder / "containers", inPieces(7), {containers});
  save(folder / "endpoint", kOnePiece, {withEndpoint});
  save(folder / "reply", kOnePiece, {reply});
  save(folder / "error", kOnePiece, {error});
  save(folder / "conversation", inPieces(16), {scalars, reply, containers, error, mixed});
  return 0;
}
