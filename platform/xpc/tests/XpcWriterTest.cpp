/*
 * Checks what XpcWriter and XpcOutgoingFrame produce by comparing it with the JSON library's
 * output or by reading it back. The first test sets raw bytes against nlohmann-json's on both
 * sides of the sizes where the encoding changes. The second passes typed values through
 * writeXpcValue, parses the bytes with the library and decodes them with XpcCoder. The third fills
 * a frame, finishes it, sets its id, then feeds it to XpcFrameReader and decodeXpcBody.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcMessage.h"
#include "platform/xpc/XpcOutgoingFrame.h"
#include "platform/xpc/XpcWriter.h"

namespace {

using nlohmann::json;
using platform::XpcWriter;

// Each value written directly must come out byte for byte as nlohmann-json writes it, at every
// boundary where MessagePack changes its form.
TEST(XpcWriterTest, WritesWhatTheJsonWriterWritesAtEveryFormBoundary) {
  struct Case {
    std::string name;
    std::function<void(XpcWriter&)> write;
    json expected;
  };
  std::vector<Case> cases = {
      {"nil", [](XpcWriter& w) { w.nil(); }, nullptr},
      {"true", [](XpcWriter& w) { w.boolean(true); }, true},
      {"false", [](XpcWriter& w) { w.boolean(false); }, false},
  };
  // Values sit on both sides of each limit: 127 still fits in the marker byte itself, 128 needs a
  // marker and one more byte, 256 two more, 65536 four and 4294967296 eight.
  for (const std::uint64_t value :
       {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{255},
        std::uint64_t{256}, std::uint64_t{65535}, std::uint64_t{65536}, std::uint64_t{4294967295u},
        std::uint64_t{4294967296u}, std::numeric_limits<std::uint64_t>::max()})
    cases.push_back({"unsigned " + std::to_string(value),
                     [value](XpcWriter& w) { w.unsignedInteger(value); }, value});
  // The 5 checks that a non-negative value given as signed takes the unsigned form, the single
  // byte 0x05. Among negatives, -32 is the last to fit in one byte (0xe0), and -33 takes two (0xd0
  // 0xdf).
  for (const std::int64_t value :
       {std::int64_t{5}, std::int64_t{-1}, std::int64_t{-32}, std::int64_t{-33}, std::int64_t{-128},
        std::int64_t{-129}, std::int64_t{-32768}, std::int64_t{-32769},
        std::int64_t{std::numeric_limits<std::int32_t>::min()},
        std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1,
        std::numeric_limits<std::int64_t>::min()})
    cases.push_back(
        {"signed " + std::to_string(value), [value](XpcWriter& w) { w.integer(value); }, value});
  // Strings of up to 31 bytes keep their length in the marker. Binary has no such short form, so
  // for it only the steps at 256 and 65536 change the header.
  for (const std::size_t size : {0u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
    const std::string text(size, 't');
    cases.push_back(
        {"string of " + std::to_string(size), [text](XpcWriter& w) { w.string(text); }, text});
    const std::vector<std::uint8_t> bytes(size, 0xB7);
    cases.push_back({"binary of " + std::to_string(size),
                     [bytes](XpcWriter& w) { w.binary(bytes); }, json::binary(bytes)});
  }
  // Arrays and maps have no form with an 8-bit count: 15 fits in the marker, 16 goes straight to a
  // 16-bit count and 65536 to a 32-bit one.
  for (const std::size_t count : {0u, 15u, 16u, 65535u, 65536u}) {
    cases.push_back({"array of " + std::to_string(count),
                     [count](XpcWriter& w) {
                       w.arrayHeader(count);
                       for (std::size_t i = 0; i < count; ++i) w.nil();
                     },
                     json(std::vector<std::nullptr_t>(count, nullptr))});
    json map = json::object();
    for (std::size_t i = 0; i < count; ++i) map[std::to_string(i + 100000)] = i % 2 == 0;
    cases.push_back({"map of " + std::to_string(count),
                     [map](XpcWriter& w) {
                       w.mapHeader(map.size());
                       // Walks the same sorted object that to_msgpack walks, so entries come out
                       // in the same order; another order would fail the byte comparison.
                       for (const auto& [key, value] : map.items()) {
                         w.string(key);
                         w.boolean(value.get<bool>());
                       }
                     },
                     map});
  }
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::vector<std::uint8_t> bytes;
    XpcWriter writer(bytes);
    item.write(writer);
    EXPECT_EQ(bytes, json::to_msgpack(item.expected));
  }

  // Floating point always takes the 64-bit form; it reads back the same.
  for (const double value : {0.5, -1.0e300, 3.14159}) {
    // Compared by value, not by bytes: the library shortens a double that a 32-bit float holds
    // exactly, so its 0.5 takes five bytes where the 64-bit form takes nine.
    std::vector<std::uint8_t> bytes;
    XpcWriter(bytes).floating(value);
    EXPECT_EQ(json::from_msgpack(bytes), json(value));
  }
}

enum class Colour { red, green };
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
void to_json(json& out, const Point& point) { out = {{"x", point.x}, {"y", point.y}}; }
void from_json(const json& in, Point& point) {
  point.x = in.at("x").get<int>();
  point.y = in.at("y").get<int>();
}

// A value written straight by its coder reads back through the coder's decode, the way the
// receiving side takes it, for the kinds that have a writer and for those written through JSON.
template <typename T>
void expectRoundTrip(const T& value) {
  std::vector<std::uint8_t> bytes;
  XpcWriter writer(bytes);
  platform::XpcEncoder encoder;
  platform::writeXpcValue(writer, value, encoder);
  platform::XpcDecoder decoder({});
  auto decoded = platform::XpcCoder<T>::decode(json::from_msgpack(bytes), decoder);
  // A failed decode leaves only this helper, so the test's later values are still tried, and the
  // dereference below is not reached without a value.
  ASSERT_TRUE(decoded) << decoded.error().description;
  EXPECT_EQ(*decoded, value);
}

TEST(XpcWriterTest, ValuesWrittenByTheirCodersReadBackThroughTheirDecoders) {
  expectRoundTrip(true);
  expectRoundTrip(std::int32_t{-70000});
  expectRoundTrip(std::uint16_t{65535});
  expectRoundTrip(std::int64_t{std::numeric_limits<std::int64_t>::min()});
  expectRoundTrip(2.25);
  expectRoundTrip(std::string("text with \"quotes\" and ünïcode"));
  expectRoundTrip(platform::XpcData{0, 1, 254, 255});
  expectRoundTrip(std::optional<std::string>());
  expectRoundTrip(std::optional<platform::XpcData>(platform::XpcData(300, 7)));
  expectRoundTrip(std::vector<std::string>{"a", "b"});
  expectRoundTrip(Colour::green);
  expectRoundTrip(Point{3, -4});
}

// A frame built in place is the same message as one built from a whole message: kind, id set
// after the values, method, values and the count of descriptors.
TEST(XpcWriterTest, FramesBuiltInPlaceDecodeAsTheMessageTheyCarry) {
  for (const bool withDescriptors : {false, true}) {
    SCOPED_TRACE(withDescriptors ? "with descriptors" : "without descriptors");
    // The value count is given up front and must match the values written below, here two.
    platform::XpcOutgoingFrame frame(platform::XpcMessage::Kind::call, "data:with:", 2);
    frame.values().string("first");
    frame.values().binary(std::vector<std::uint8_t>(6176, 0x5A));
    std::vector<platform::UniqueFd> descriptors;
    if (withDescriptors) descriptors.emplace_back(::dup(0));
    frame.finish(std::move(descriptors));
    // Eight different bytes, so an id cut short or written in the wrong byte order would not
    // compare equal.
    frame.setId(0x0102030405060708u);

    platform::XpcFrameReader reader;
    reader.append(frame.bytes().data(), frame.bytes().size());
    auto body = reader.next();
    // The outer result is empty while no whole frame has arrived, the inner one when the frame is
    // over the size limit.
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(reader.buffered(), 0u) << "the length covers the whole body";
    auto decoded = platform::decodeXpcBody(**body);
    ASSERT_TRUE(decoded) << decoded.error().description;
    EXPECT_EQ(decoded->message.kind, platform::XpcMessage::Kind::call);
    EXPECT_EQ(decoded->message.id, 0x0102030405060708u);
    EXPECT_EQ(decoded->message.method, "data:with:");
    ASSERT_EQ(decoded->message.values.size(), 2u);
    EXPECT_EQ(decoded->message.values[0], "first");
    EXPECT_EQ(decoded->message.values[1].get_binary().size(), 6176u);
    EXPECT_EQ(decoded->descriptorCount, withDescriptors ? 1u : 0u);
    EXPECT_EQ(frame.descriptors().size(), withDescriptors ? 1u : 0u);
  }
}

}  // namespace
