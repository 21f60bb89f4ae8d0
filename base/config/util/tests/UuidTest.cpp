/*
 * Checks the text forms of a GUID, the tolerance for braces and the fixed bits of random values.
 */
#include <gtest/gtest.h>

#include "base/config/util/Uuid.h"

using zv::Uuid;

TEST(UuidTest, ParsesEitherCaseAndWritesUpperCase) {
  auto lower = Uuid::parse("03debc44-cce2-4d54-af48-e809cd06771d");
  auto upper = Uuid::parse("03DEBC44-CCE2-4D54-AF48-E809CD06771D");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->uuidString(), "03DEBC44-CCE2-4D54-AF48-E809CD06771D");
  EXPECT_EQ(lower->guidString(), "{03DEBC44-CCE2-4D54-AF48-E809CD06771D}");
  EXPECT_EQ(lower->guidString().size(), 38u);
}

TEST(UuidTest, GuidStringFormStripsBracesOnly) {
  EXPECT_TRUE(Uuid::fromGuidString("{03DEBC44-CCE2-4D54-AF48-E809CD06771D}"));
  EXPECT_TRUE(Uuid::fromGuidString("03debc44-cce2-4d54-af48-e809cd06771d"));
  EXPECT_TRUE(Uuid::fromGuidString("{{03debc44-cce2-4d54-af48-e809cd06771d}}"));
  // "{}" is empty once stripped, the form without hyphens has only 32 characters, and the last
  // case fails because a leading space is not removed as braces are.
  for (const char* bad :
       {"", "{}", "03debc44cce24d54af48e809cd06771d", "03debc44-cce2-4d54-af48-e809cd06771",
        "03debc44-cce2-4d54-af48-e809cd06771dx", "g3debc44-cce2-4d54-af48-e809cd06771d",
        " 03debc44-cce2-4d54-af48-e809cd06771d"})
    EXPECT_FALSE(Uuid::fromGuidString(bad)) << bad;
}

TEST(UuidTest, RandomIsVersionFourAndNeverZero) {
  const auto a = Uuid::random(), b = Uuid::random();
  // Two values with 122 random bits each are equal only with negligible chance.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.isZero());
  // Character 14 opens the third group and is the high half of byte 6, where the version is; this
  // digit alone keeps the value from being zero.
  EXPECT_EQ(a.uuidString()[14], '4');
  EXPECT_TRUE(Uuid::zero().isZero());
  EXPECT_EQ(Uuid::zero().uuidString(), "00000000-0000-0000-0000-000000000000");
}
