/*
 * Feeds small in-memory XML documents to ContractReader and checks both the value that comes back
 * and whether a fallback was logged. document() wraps a body in a Sample root, and the reader then
 * works from the base path /Sample/. Where log lines matter, a LogCapture is created before the
 * read, so that the lines of that read land in it. The typed readers answer bad or missing input
 * with a default, while baseProperties returns an error that names the failing path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/contracts/model/ContractReader.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::LogCapture;

namespace {

// Kept in lower case, because the base property test compares it with lowercaseString().
const std::string kId = "0e0a1000-7c1d-4e2b-9a55-000000001000";

// The default declarations bind the sdcac prefix and a default namespace on the root; a test
// passes its own to leave the prefix unbound. The body must be well formed, since the parse result
// is dereferenced.
XmlDocument document(
    const std::string& body,
    const std::string& declarations = "xmlns:sdcac=\"urn:any-uri\" xmlns=\"urn:default\"") {
  auto parsed = XmlDocument::parse("<Sample " + declarations + ">" + body + "</Sample>",
                                   XmlDocument::BlankText::Drop);
  EXPECT_TRUE(parsed) << body;
  return std::move(*parsed);
}

}  // namespace

// The base path may end in a slash and the argument may start or end with one: "/Sample/" and
// "/Priority/" still give "/Sample/Priority". A base of "/" keeps its single leading slash.
TEST(ContractReaderTest, JoinsPathsWithOneSeparatorAndNoneAtTheEnd) {
  const auto doc = document("");
  const ContractReader reader(doc, "/Sample/");
  EXPECT_EQ(reader.join("Priority"), "/Sample/Priority");
  EXPECT_EQ(reader.join("/Priority/"), "/Sample/Priority");
  EXPECT_EQ(ContractReader(doc, "/").join("Sample/sdcac:Name"), "/Sample/sdcac:Name");
}

// The value 0 alone does not tell a fallback from a real reading, so each row also states whether
// a line is logged. The limits are exact: 9223372036854775807 is read as it is, and one more gives
// 0 rather than a clamped maximum.
TEST(ContractReaderTest, IntegersAreStrictDecimalsWithALineForEveryFallback) {
  struct Case {
    std::optional<std::string> text;  // none: no element
    std::int64_t expected;
    bool logged;
  } cases[] = {
      {"+5", 5, false},
      {"-12", -12, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
      {" 5", 0, true},
      {"5 ", 0, true},
      {"0x10", 0, true},
      {"", 0, true},
      {"9223372036854775808", 0, true},
      {"+-1", 0, true},
      {"+", 0, true},
      {std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    // No text leaves the element out altogether, while an empty string gives an element without
    // text.
    const auto doc = document(c.text ? "<Value>" + *c.text + "</Value>" : "");
    LogCapture log;
    EXPECT_EQ(ContractReader(doc, "/Sample/").integerValue("Value"), c.expected)
        << c.text.value_or("<missing>");
    // The line names the path as the caller gave it, without the /Sample/ base.
    EXPECT_EQ(
        log->contains("Couldn't get integer value from XML document for path Value; returning 0."),
        c.logged)
        << c.text.value_or("<missing>");
  }
}

// Unlike integers, a present element with unusable text such as "1" or "True" gives false without
// a log line; only a missing element is logged.
TEST(ContractReaderTest, BooleansAreTrueOnlyForTheExactWord) {
  struct Case {
    std::optional<std::string> text;
    bool expected;
    bool logged;
  } cases[] = {{"true", true, false},   {"True", false, false}, {"1", false, false},
               {" true", false, false}, {"", false, false},     {std::nullopt, false, true}};
  for (const auto& c : cases) {
    const auto doc = document(c.text ? "<Flag>" + *c.text + "</Flag>" : "");
    LogCapture log;
    EXPECT_EQ(ContractReader(doc, "/Sample/").booleanValue("Flag"), c.expected)
        << c.text.value_or("<missing>");
    EXPECT_EQ(log->contains("Couldn't get boolean value from XML document for path Flag; "
                            "returning false."),
              c.logged);
  }
}

// Child elements count whatever their name or namespace, so a:string and x land in the same list.
// An empty child keeps its place as "", the XML comment adds nothing, and an element holding only
// text gives a list of that one text.
TEST(ContractReaderTest, ArraysTakeEveryChildWithTextInOrder) {
  const auto doc = document(
      "<List xmlns:a=\"urn:arrays\"><a:string>a</a:string><a:string/><!-- note --><x>b</x></List>"
      "<Bare/><Plain>just text</Plain>");
  const ContractReader reader(doc, "/Sample/");
  LogCapture log;
  EXPECT_EQ(reader.arrayValue("List"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(reader.arrayValue("Bare").empty());
  EXPECT_EQ(reader.arrayValue("Plain"), (std::vector<std::string>{"just text"}));
  // This has to come before the read of Missing: the capture goes on collecting, and that read
  // logs the very text excluded here.
  EXPECT_FALSE(log->contains("Couldn't get array"));
  EXPECT_TRUE(reader.arrayValue("Missing").empty());
  EXPECT_TRUE(log->contains(
      "Couldn't get array from XML document for path Missing; returning empty array."));
}

// A present but empty name is accepted, while a missing one is an error; an empty id is refused,
// and so is one in braces. The row with an empty body lacks both properties and still names
// sdcac:ItemId, which shows that the id is read first.
TEST(ContractReaderTest, BasePropertiesReadTheIdFirstAndAcceptAnEmptyName) {
  struct Case {
    std::string body;
    std::optional<std::string> failure;  // the path the error names
    std::string name;
  } cases[] = {
      {"<sdcac:ItemId>" + kId + "</sdcac:ItemId><sdcac:Name>Lower-case id</sdcac:Name>",
       std::nullopt, "Lower-case id"},
      {"<sdcac:ItemId>" + kId + "</sdcac:ItemId><sdcac:Name/>", std::nullopt, ""},
      {"<sdcac:ItemId>" + kId + "</sdcac:ItemId>", "sdcac:Name", ""},
      {"<sdcac:ItemId>{" + kId + "}</sdcac:ItemId><sdcac:Name>x</sdcac:Name>", "sdcac:ItemId", ""},
      {"<sdcac:ItemId></sdcac:ItemId><sdcac:Name>x</sdcac:Name>", "sdcac:ItemId", ""},
      {"", "sdcac:ItemId", ""},
  };
  for (const auto& c : cases) {
    const auto doc = document(c.body);
    const auto base = ContractReader(doc, "/Sample/").baseProperties();
    if (c.failure) {
      ASSERT_FALSE(base) << c.body;
      EXPECT_EQ(base.error(), XmlBasedContractError::invalidProperty(*c.failure));
      continue;
    }
    ASSERT_TRUE(base) << c.body;
    EXPECT_EQ(base->name, c.name);
    EXPECT_EQ(base->itemId.lowercaseString(), kId);
  }
  EXPECT_EQ(XmlBasedContractError::invalidProperty("sdcac:ItemId").description(),
            "The property sdcac:ItemId is missing from the XML document or has an invalid value.");
}

// The body would be valid with the default declarations; only the missing binding of sdcac makes
// the lookup fail, and it fails as an ordinary invalid property.
TEST(ContractReaderTest, AnUndeclaredPrefixIsLoggedAndCountsAsMissing) {
  const auto doc = document("<sdcac:ItemId>" + kId + "</sdcac:ItemId><sdcac:Name>x</sdcac:Name>",
                            "xmlns=\"urn:default\"");
  LogCapture log;
  const auto base = ContractReader(doc, "/Sample/").baseProperties();
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error(), XmlBasedContractError::invalidProperty("sdcac:ItemId"));
  EXPECT_TRUE(log->contains("XML nodes missing or empty for path sdcac:ItemId."));
  // Only the first captured line is inspected, so a line logged earlier in the read would break
  // these checks.
  const auto lines = log->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().subsystem, "com.velmora.zv.common");
  EXPECT_EQ(lines.front().category, "xmlbasedcontract");
  EXPECT_EQ(lines.front().level, platform::LogLevel::Debug);
}
