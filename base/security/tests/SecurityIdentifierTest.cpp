/*
 * Checks the security identifier type in its text form, its byte form and its operations. Parsing
 * either form ends in the same value, which can be compared, hashed, written back in one canonical
 * text, extended by a relative identifier or shortened by one. Invalid input comes back as an
 * error with an exact message, which the tests compare word for word.
 */
#include <gtest/gtest.h>

#include "base/security/SecurityIdentifier.h"

using zv::SecurityIdentifier;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Throws on a parse error, which GoogleTest reports as a failure of the running test, so callers
// can use the result directly.
SecurityIdentifier identifierOf(std::string_view text) {
  auto parsed = SecurityIdentifier::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().description());
  return *parsed;
}

std::string parseError(std::string_view text) {
  auto parsed = SecurityIdentifier::parse(text);
  return parsed ? "<parsed>" : parsed.error().message;
}

}  // namespace

TEST(SecurityIdentifierTest, TextFormsThatParseAlike) {
  const SecurityIdentifier admins = identifierOf("S-1-5-32-544");
  // The parser is lenient: a lowercase "s", doubled or trailing hyphens, one plus sign and
  // hexadecimal are accepted. 0X20 is 32, so each text names the same identifier.
  for (const char* text : {"s-1-5-32-544", "S-1-5--32-544", "S-1-+5-32-+544", "S-1-0x5-0X20-544",
                           "S-1-0X+5-32-544-"}) {
    EXPECT_EQ(identifierOf(text), admins) << text;
  }
  EXPECT_EQ(identifierOf("s-1-5-32-544").stringValue(), "S-1-5-32-544");
  EXPECT_EQ(admins, SecurityIdentifier::administrators());
  // Revision 1, a count of 2, the authority 5 in six big-endian bytes, then each subauthority in
  // four little-endian bytes: 20 02 00 00 is 0x220, or 544.
  EXPECT_EQ(admins.contents(), (Bytes{1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0}));
  EXPECT_EQ(admins.authority(), 5u);
  EXPECT_EQ(admins.subauthorityCount(), 2);
  EXPECT_EQ(admins.subauthority(0), 32u);
  EXPECT_EQ(admins.subauthority(1), 544u);
  EXPECT_EQ(SecurityIdentifier::null().stringValue(), "S-1-0");
}

TEST(SecurityIdentifierTest, TextErrors) {
  EXPECT_EQ(parseError("BA"), "Account alias not supported");
  EXPECT_EQ(parseError("S-1"), "Invalid SDDL form");
  EXPECT_EQ(parseError("X-1-5"), "Invalid SDDL form");
  EXPECT_EQ(parseError("S-2-5"), "Only SIDs with revision 1 are supported");
  // The revision is compared as text, not as a number, so "01" is refused.
  EXPECT_EQ(parseError("S-01-5"), "Only SIDs with revision 1 are supported");
  // A prefix or sign without digits, trailing letters, a second sign and a space all fail. So do
  // numbers that are too large: 18446744073709551616 is 2^64, and 4294967296 is 2^32, one more
  // than a subauthority can hold.
  for (const char* bad : {"S-1-5-0x", "S-1-+", "S-1-5-12a", "S-1-18446744073709551616",
                          "S-1-5-4294967296", "S-1-5-++1", "S-1-5- 1"}) {
    EXPECT_EQ(parseError(bad), "Invalid SDDL form") << bad;
  }
  EXPECT_EQ(SecurityIdentifier::parse("BA").error().description(),
            "Could not initialize SecurityIdentifier: Account alias not supported");
}

TEST(SecurityIdentifierTest, LimitsOfTheTextForm) {
  const SecurityIdentifier bare = identifierOf("S-1-5");
  EXPECT_EQ(bare.contents().size(), 8u);
  // Without subauthorities the relative identifier falls back to the authority, here 5.
  EXPECT_EQ(bare.relativeIdentifier(), 5u);

  // The text form stops at 15 subauthorities, though the byte form below accepts up to 255.
  std::string fifteen = "S-1-5";
  for (int i = 0; i < 15; ++i) fifteen += "-" + std::to_string(i);
  EXPECT_EQ(identifierOf(fifteen).subauthorityCount(), 15);
  EXPECT_EQ(parseError(fifteen + "-15"), "Invalid SDDL form");

  // Authorities keep their low 48 bits; hexadecimal is written back in decimal.
  EXPECT_EQ(identifierOf("S-1-0x1000000000005-1").stringValue(), "S-1-5-1");
  EXPECT_EQ(identifierOf("S-1-0xFFFFFFFFFFFF").stringValue(), "S-1-281474976710655");
  EXPECT_EQ(identifierOf("S-1-5-4294967295").relativeIdentifier(), 4294967295u);
}

TEST(SecurityIdentifierTest, ByteForm) {
  // The count byte of 1 calls for 8 + 4 = 12 bytes. The two extra bytes at the end are dropped, so
  // they affect neither the contents nor comparisons.
  auto parsed = SecurityIdentifier::fromData(Bytes{1, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 0, 9, 9});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->contents().size(), 12u);
  EXPECT_EQ(parsed->stringValue(), "S-1-5-544");

  // The revision is checked before the size, and empty data counts as revision 0. That is why
  // empty data gives a revision error, while a lone valid revision byte is reported as too small.
  const std::pair<Bytes, std::string> failures[] = {
      {Bytes{1, 1, 0, 0, 0, 0, 0, 5}, "Data too small (found 8, expected 12)"},
      {Bytes{}, "Data has unsupported revision (found 0, expected 1)"},
      {Bytes{2, 0, 0, 0, 0, 0, 0, 0}, "Data has unsupported revision (found 2, expected 1)"},
      {Bytes{1}, "Data too small (found 1, expected 8)"},
  };
  for (const auto& [bytes, message] : failures) {
    auto result = SecurityIdentifier::fromData(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
  }
}

// The authority decides first, then the number of subauthorities, then their values. So S-1-5-21
// comes before S-1-5-1-1 although 21 is more than 1. Values compare as unsigned; as a signed
// number 4294967295 would be -1 and sort before 2.
TEST(SecurityIdentifierTest, Ordering) {
  EXPECT_LT(identifierOf("S-1-1-99-99"), identifierOf("S-1-5"));
  EXPECT_LT(identifierOf("S-1-5-21"), identifierOf("S-1-5-1-1"));
  EXPECT_LT(identifierOf("S-1-5-21-1"), identifierOf("S-1-5-21-2"));
  EXPECT_LT(identifierOf("S-1-5-21-2"), identifierOf("S-1-5-21-4294967295"));
  EXPECT_FALSE(identifierOf("S-1-5-21-1") < identifierOf("S-1-5-21-1"));
  EXPECT_EQ(std::hash<SecurityIdentifier>()(identifierOf("s-1-5-21")),
            std::hash<SecurityIdentifier>()(identifierOf("S-1-5-21")));
}

TEST(SecurityIdentifierTest, AppendingAndDeletingRelativeIdentifiers) {
  auto account = identifierOf("S-1-5-21-7").appending(500);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->stringValue(), "S-1-5-21-7-500");
  EXPECT_EQ(account->relativeIdentifier(), 500u);
  EXPECT_EQ(account->deletingRelativeIdentifier(), identifierOf("S-1-5-21-7"));
}

TEST(SecurityIdentifierTest, OutOfBoundsOperationsFail) {
  const SecurityIdentifier domain = identifierOf("S-1-5-21");
  // The only valid index is 0, as the identifier has one subauthority.
  for (int index : {-1, 1, 200}) {
    auto value = domain.subauthority(index);
    ASSERT_FALSE(value) << index;
    EXPECT_NE(value.error().message.find("out of range"), std::string::npos);
  }
  EXPECT_FALSE(identifierOf("S-1-5").deletingRelativeIdentifier());

  // The count is a single byte, so 255 is the most it can hold. The data is 8 + 4 * 255 = 1028
  // bytes, and one more subauthority must fail, since the count would wrap to 0.
  Bytes full{1, 255, 0, 0, 0, 0, 0, 5};
  full.resize(8 + 4 * 255, 1);
  auto largest = SecurityIdentifier::fromData(full);
  ASSERT_TRUE(largest);
  EXPECT_TRUE(largest->subauthority(254));
  auto tooMany = largest->appending(1);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message,
            "Cannot append to an identifier that already has 255 subauthorities");
  EXPECT_EQ(largest->deletingRelativeIdentifier()->subauthorityCount(), 254);
}
