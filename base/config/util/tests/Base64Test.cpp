/*
 * Checks the Base64 functions on fixed pairs: strict and lenient decoding, and the URL form
 * without "=".
 */
#include <gtest/gtest.h>

#include "base/config/util/Base64.h"

using zv::Base64Decoding;
using Bytes = std::vector<std::uint8_t>;

TEST(Base64Test, EncodesWithCompletionAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(zv::base64Encode(plain), encoded);
    auto decoded = zv::base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // These bytes split into the 6-bit values 62, 63, 62, 63, the two whose characters differ
  // between the standard and the URL alphabet.
  EXPECT_EQ(zv::base64Encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

// The cases cover missing, surplus and misplaced "=", white space, a foreign character and data
// after the completion.
TEST(Base64Test, StrictDecodingRejectsWhatIsNotBase64) {
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9v", "Zm9*", "=Zm9", "Zg==Zg=="})
    EXPECT_FALSE(zv::base64Decode(bad)) << bad;
}

TEST(Base64Test, LenientDecodingSkipsStrayCharacters) {
  // Dropping the line break, the space and "*" leaves "Zm9vYmFy", two whole groups of four.
  auto decoded = zv::base64Decode("Zm9v\r\n Ym*Fy", Base64Decoding::IgnoreUnknownCharacters);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "foobar");
}

TEST(Base64Test, UrlFormNeverWritesCompletionOrUnsafeCharacters) {
  EXPECT_EQ(zv::base64URLEncode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
  // One byte fills 8 of the 12 bits in two characters; the standard form would add "==".
  EXPECT_EQ(zv::base64URLEncode(Bytes{0x00}), "AA");
  EXPECT_EQ(zv::base64URLDecode("-_-_"), (Bytes{0xFB, 0xFF, 0xBF}));
  // Remainders of 2 and 3 by 4 decode; a remainder of 1 can never be Base64.
  EXPECT_EQ(zv::base64URLDecode("AA"), Bytes{0x00});
  EXPECT_EQ(zv::base64URLDecode("AAA"), (Bytes{0x00, 0x00}));
  EXPECT_FALSE(zv::base64URLDecode("AAAAA"));
  EXPECT_FALSE(zv::base64URLDecode("A*AA"));
}
