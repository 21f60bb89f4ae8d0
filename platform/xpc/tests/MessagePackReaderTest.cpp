#include "platform/xpc/MessagePackReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

using json = nlohmann::json;

// Same value and, all the way down, the same kind of value (a signed 5 equals an unsigned 5).
void expectSameValue(const json& read, const json& expected, const std::string& where) {
  ASSERT_EQ(read.type(), expected.type()) << where;
  if (read.is_array()) {
    ASSERT_EQ(read.size(), expected.size()) << where;
    for (std::size_t i = 0; i < read.size(); ++i)
      expectSameValue(read[i], expected[i], where + "[" + std::to_string(i) + "]");
  } else if (read.is_object()) {
    ASSERT_EQ(read.size(), expected.size()) << where;
    for (const auto& [key, value] : expected.items())
      expectSameValue(read.at(key), value, where + "." + key);
  } else if (read.is_binary()) {
    EXPECT_EQ(read.get_binary(), expected.get_binary()) << where;
    EXPECT_EQ(read.get_binary().has_subtype(), expected.get_binary().has_subtype()) << where;
  } else {
    EXPECT_EQ(read, expected) << where;
  }
}

json bytesOf(std::size_t size, std::optional<std::uint8_t> subtype = {}) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return subtype ? json::binary(std::move(bytes), *subtype) : json::binary(std::move(bytes));
}

json nested(std::size_t levels) {
  json value = 1;
  for (std::size_t i = 0; i < levels; ++i) value = json::array({value});
  return value;
}

// Every form the writer can produce reads back as the JSON library's own reader reads it.
TEST(MessagePackReaderTest, EveryFormReadsAsTheLibrarysReaderReadsIt) {
  json bigMap = json::object();
  for (int i = 0; i < 70000; ++i) bigMap["k" + std::to_string(i)] = i;
  const json cases[] = {
      nullptr, true, false, 0, 127, 128, 255, 256, 65535, 65536, 4294967295u, 4294967296u,
      std::numeric_limits<std::uint64_t>::max(), -1, -32, -33, -128, -129, -32768, -32769,
      -2147483648LL, -2147483649LL, std::numeric_limits<std::int64_t>::min(), 1.5, 0.1, -2.25e300,
      "", std::string(31, 'a'), std::string(32, 'b'), std::string(255, 'c'), std::string(256, 'd'),
      std::string(70000, 'e'), std::string("caf\xc3\xa9 \xff raw"), bytesOf(0), bytesOf(6176),
      bytesOf(70000), bytesOf(1, 3), bytesOf(2, 3), bytesOf(4, 3), bytesOf(8, 3), bytesOf(16, 3),
      bytesOf(3, 200), bytesOf(300, 1), bytesOf(70000, 2), json::array(), json::array({1, "two", nullptr}),
      json(std::vector<int>(15, 1)), json(std::vector<int>(16, 2)), json(std::vector<int>(70000, 3)),
      json::object(), json{{"kind", 1}, {"id", 7}, {"values", {bytesOf(6176), "x", {{"deep", {1, 2}}}}}},
      bigMap, nested(64)};
  for (const auto& value : cases) {
    const auto bytes = json::to_msgpack(value);
    const auto read = readMessagePack(bytes, 64);
    ASSERT_TRUE(read) << value.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80)
                      << ": " << read.error();
    expectSameValue(*read, json::from_msgpack(bytes), "value");
  }
}

// A later key of a map wins, as with the library's reader.
TEST(MessagePackReaderTest, ALaterKeyOfAMapWins) {
  const std::vector<std::uint8_t> bytes = {0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02};
  const auto read = readMessagePack(bytes, 64);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (json{{"a", 2}}));
}

// Bad bytes are refused with what was wrong and where, never read past, never trusted for a
// size to reserve.
TEST(MessagePackReaderTest, BadBytesAreRefusedWithWhatAndWhere) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {}, "the value ends early at byte 0"},
      {"unused kind byte", {0xc1}, "no value starts with byte 0xc1 at byte 1"},
      {"bytes after the value", {0x01, 0x02}, "bytes after the value at byte 1"},
      {"string longer than the bytes", {0xa5, 'a', 'b'}, "the value ends early at byte 1"},
      {"binary claiming 4 GiB", {0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}, "the value ends early at byte 5"},
      {"array claiming 4 billion elements", {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01},
       "the value ends early at byte 5"},
      {"map claiming 65535 entries", {0xde, 0xff, 0xff, 0xa1, 'a', 0x01},
       "the value ends early at byte 3"},
      {"map key that is a number", {0x81, 0x01, 0x02}, "a map key that is not a string at byte 2"},
      {"number cut short", {0xcf, 0x00, 0x01}, "the value ends early at byte 1"},
      {"extension without its type", {0xd4}, "the value ends early at byte 1"},
  };
  for (const auto& test : cases) {
    const auto read = readMessagePack(test.bytes, 64);
    ASSERT_FALSE(read) << test.name;
    EXPECT_EQ(read.error(), test.error) << test.name;
  }
}

// Every cut of a valid value is refused, as the library's reader refuses it.
TEST(MessagePackReaderTest, EveryCutOfAValueIsRefused) {
  const auto bytes = json::to_msgpack(
      json{{"kind", 1}, {"id", 1u << 20}, {"values", {bytesOf(40, 5), -70000, 2.5, "text", {true}}}});
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const std::span cut(bytes.data(), length);
    EXPECT_FALSE(readMessagePack(cut, 64)) << "cut at " << length;
    EXPECT_ANY_THROW({ const auto parsed = json::from_msgpack(cut.begin(), cut.end()); })
        << "cut at " << length;
  }
}

// Nesting is refused at the limit before the reader descends further.
TEST(MessagePackReaderTest, NestingBeyondTheLimitIsRefused) {
  EXPECT_TRUE(readMessagePack(json::to_msgpack(nested(64)), 64));
  const auto deep = readMessagePack(json::to_msgpack(nested(65)), 64);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "values nested deeper than 64 levels");
  std::vector<std::uint8_t> million(1'000'000, 0x91);  // a million one-element arrays, unclosed
  const auto huge = readMessagePack(million, 64);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "values nested deeper than 64 levels");
}

// Values are counted before they are made, a list's or map's all at once: a refused allowance
// stops a list of a million empty maps before any of them is built.
TEST(MessagePackReaderTest, TheAllowanceIsAskedBeforeValuesAreMade) {
  std::vector<std::uint8_t> emptyMaps = {0x91, 0xdd, 0x00, 0x0f, 0x42, 0x40};  // [[ 1,000,000 x ]]
  emptyMaps.resize(emptyMaps.size() + 1'000'000, 0x80);
  std::size_t largestAsk = 0;
  std::size_t granted = 0;
  const MessagePackAllowance upToTenThousand = [&](std::size_t count) {
    largestAsk = std::max(largestAsk, count);
    if (granted + count > 10000) return false;
    granted += count;
    return true;
  };
  const auto refused = readMessagePack(emptyMaps, 64, upToTenThousand);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMessagePackValuesRefused);
  EXPECT_GT(largestAsk, 900'000u) << "the list's values were asked for before it was built";

  // What a whole value asks for covers every value in it.
  const auto message = json{{"kind", 1}, {"values", {json::object(), {1, 2, 3}, "text"}}};
  std::size_t asked = 0;
  const auto read = readMessagePack(json::to_msgpack(message), 64, [&](std::size_t count) {
    asked += count;
    return true;
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, message);
  EXPECT_GE(asked, 10u);
}

}  // namespace
}  // namespace platform
