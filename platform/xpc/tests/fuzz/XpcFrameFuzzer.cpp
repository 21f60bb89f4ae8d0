// libFuzzer target: any bytes as what a local caller writes to a service's socket. The stream is
// cut into frames in pieces of the sizes a reading thread gets, with the limit of a caller that
// has not answered the challenge yet or of one that has; each body is decoded under a value
// allowance, read back as the JSON library reads it, handed to a method table the way a service
// decodes its arguments, and written out again. A crash, a sanitizer report or a trap is a
// reader fault.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/MessagePackReader.h"
#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcMessage.h"

namespace {

using json = nlohmann::json;

// Arguments of every kind a service takes.
class FuzzedService {
 public:
  static constexpr std::string_view kXpcProtocolName = "FuzzedService";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("text:number:count:reply:", &FuzzedService::scalars);
    methods.method("flag:ratio:data:", &FuzzedService::mixed);
    methods.method("maybe:names:table:reply:", &FuzzedService::containers);
    methods.method("endpoint:document:", &FuzzedService::endpoint);
  }
  virtual ~FuzzedService() = default;
  virtual void scalars(std::string, std::int64_t, std::uint64_t, platform::XpcReply<bool>) {}
  virtual void mixed(bool, double, platform::XpcData) {}
  virtual void containers(std::optional<std::string>, std::vector<std::string>,
                          std::map<std::string, std::int64_t>, platform::XpcReply<std::string>) {}
  virtual void endpoint(platform::XpcEndpoint, json) {}
};

// The same value as the library's reader gives, of the same kind all the way down.
bool sameValue(const json& left, const json& right) {
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case json::value_t::array:
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i)
        if (!sameValue(left[i], right[i])) return false;
      return true;
    case json::value_t::object:
      if (left.size() != right.size()) return false;
      for (auto it = left.begin(); it != left.end(); ++it) {
        const auto other = right.find(it.key());
        if (other == right.end() || !sameValue(*it, *other)) return false;
      }
      return true;
    case json::value_t::number_float: {
      const double a = left.get<double>(), b = right.get<double>();
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    case json::value_t::binary:
      return left.get_binary() == right.get_binary() &&
             left.get_binary().has_subtype() == right.get_binary().has_subtype() &&
             left.get_binary().subtype() == right.get_binary().subtype();
    default:
      return left == right;
  }
}

void checkBody(const std::vector<std::uint8_t>& body) {
  // What the library's reader makes of bytes the agent's reader takes must be the same value.
  if (auto ours = platform::readMessagePack(body, 64)) {
    const auto theirs = json::from_msgpack(body, true, false);
    if (theirs.is_discarded() || !sameValue(*ours, theirs)) __builtin_trap();
  }

  // A small allowance, as when other callers hold most of the budget.
  std::size_t allowed = 4096;
  auto decoded = platform::decodeXpcBody(body, [&](std::size_t count) {
    if (count > allowed) return false;
    allowed -= count;
    return true;
  });
  if (!decoded) return;
  auto& message = decoded->message;

  // Written out again, it reads back as itself.
  const auto frame = platform::encodeXpcFrame(message);
  const auto again = platform::decodeXpcBody(std::span<const std::uint8_t>(frame).subspan(4));
  if (!again || platform::encodeXpcFrame(again->message) != frame) __builtin_trap();

  if (message.kind != platform::XpcMessage::Kind::call &&
      message.kind != platform::XpcMessage::Kind::notify)
    return;
  std::vector<platform::UniqueFd> descriptors;
  for (std::size_t i = 0; i < decoded->descriptorCount; ++i)
    descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::XpcDecoder decoder(std::move(descriptors));
  static const auto service = platform::XpcExportedObject::of(std::make_shared<FuzzedService>());
  (void)service.invoke(message.method, message.values, decoder, platform::XpcReplySender());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the reader's state and how the stream arrives: one piece, or pieces
  // of 1 to 64 bytes.
  const std::uint8_t mode = data[0];
  ++data, --size;
  platform::XpcFrameReader reader;
  if (mode & 0x80) reader.setMaximumSize(256);  // a caller that has not answered the challenge
  const std::size_t piece = (mode & 0x40) ? size : (mode & 0x3f) + 1;
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t take = std::min(piece, size - offset);
    reader.append(data + offset, take);
    offset += take;
    while (auto body = reader.next()) {
      if (!*body) return 0;  // an oversized frame closes the connection
      checkBody(**body);
    }
    if (reader.buffered() > size) __builtin_trap();
  }
  return 0;
}
