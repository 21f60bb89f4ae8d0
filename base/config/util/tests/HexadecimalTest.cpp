/*
 * Checks hexadecimal writing and the tolerant reading that takes digits out of mixed text.
 */
#include <gtest/gtest.h>

#include "base/config/util/Hexadecimal.h"

using Bytes = std::vector<std::uint8_t>;

TEST(HexadecimalTest, WritesUpperCasePairs) {
  EXPECT_EQ(zv::hexadecimalString(Bytes{0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(zv::hexadecimalString(Bytes{}), "");
}

TEST(HexadecimalTest, ReadsRunsOfOneOrTwoDigitsAndSkipsTheRest) {
  // The "x" ends the run "0", which becomes a byte of its own, so a "0x" prefix adds a leading
  // 0x00.
  EXPECT_EQ(zv::hexadecimalBytes("0x1F"), (Bytes{0x00, 0x1F}));
  // Pairs are taken from the left, so the odd last digit stands alone as 0x0C.
  EXPECT_EQ(zv::hexadecimalBytes("abc"), (Bytes{0xAB, 0x0C}));
  EXPECT_EQ(zv::hexadecimalBytes("0A:ff-1"), (Bytes{0x0A, 0xFF, 0x01}));
  EXPECT_FALSE(zv::hexadecimalBytes("zz"));
  EXPECT_FALSE(zv::hexadecimalBytes(""));
}

TEST(HexadecimalTest, RoundTripsAThumbprint) {
  const Bytes digest{0x00, 0x12, 0xAB, 0xCD, 0xEF, 0x10, 0x99, 0x80, 0x7F, 0x01,
                     0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFE, 0xFF};
  EXPECT_EQ(zv::hexadecimalBytes(zv::hexadecimalString(digest)), digest);
}
