/*
 * Checks that a decision message survives encoding and decoding as one binary value of fixed size,
 * and that the decoder refuses values of another length or another JSON type.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/xpc/DecisionMessageXpcCoder.h"

namespace qel {
namespace {

// The buffer crosses whole, so the user application's answer reaches the launch it was about.
TEST(DecisionMessageXpcCoderTest, TheBufferCrossesByteForByteAndNothingElseIsTaken) {
  DecisionMessage message;
  message.type = kLaunchAllow;
  // Has bits set above the low 32, so a coder that cut the id to 32 bits would fail the
  // comparison.
  message.vnodeId = 0x0000000300000011;
  message.pid = 4101;
  message.ppid = 1;
  populateBufferFromString("/usr/bin/held", message.path, sizeof message.path);
  populateBufferFromString("held\n-x", message.arguments, sizeof message.arguments);
  platform::XpcEncoder encoder;
  const auto json = platform::XpcCoder<DecisionMessage>::encode(message, encoder);
  ASSERT_TRUE(json.is_binary());
  // Pins the encoded size; a change to the message's layout that alters it must show up here.
  EXPECT_EQ(json.get_binary().size(), 6176u);
  platform::XpcDecoder decoder({});
  const auto decoded = platform::XpcCoder<DecisionMessage>::decode(json, decoder);
  ASSERT_TRUE(decoded);
  // Compares the whole object, including the bytes after the end of the path and arguments.
  EXPECT_EQ(std::memcmp(&*decoded, &message, sizeof message), 0);

  // One byte short, one byte over and empty test the length check; the string and the number array
  // test the type check.
  for (const auto& wrong : {nlohmann::json::binary(std::vector<std::uint8_t>(6175)),
                            nlohmann::json::binary(std::vector<std::uint8_t>(6177)),
                            nlohmann::json::binary(std::vector<std::uint8_t>()),
                            nlohmann::json("text"), nlohmann::json::array({1, 2, 3})}) {
    EXPECT_FALSE(platform::XpcCoder<DecisionMessage>::decode(wrong, decoder)) << wrong.dump();
  }
}

}  // namespace
}  // namespace qel
