/*
 * Exercises the ways a RandomizePasswordParameters record is made and written: text parameters,
 * plain values, the property map and JSON. The text form is lenient and reports each fallback in
 * the log, so several tests capture the log before calling fromParameters. The JSON form is strict
 * about keys and types but doesn't check the length. The last test ties the forms together by
 * sending one record through the map and through JSON and expecting it back unchanged.
 */
#include <gtest/gtest.h>

#include "base/contracts/resources/RandomizePasswordParameters.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::LogCapture;
using Parameters = std::map<std::string, std::string>;

TEST(RandomizePasswordParametersTest, MissingOptionsFallBackWithALineEach) {
  LogCapture log;
  const auto parameters = RandomizePasswordParameters::fromParameters({{"PasswordLength", "16"}});
  ASSERT_TRUE(parameters);
  EXPECT_EQ(*parameters, RandomizePasswordParameters(0, "", 16, false, false, false, false, false));
  // Eight options less the one supplied leaves seven fallback lines, one for each missing option.
  EXPECT_EQ(log->count("Missing parameter for "), 7u);
  EXPECT_TRUE(log->contains("Missing parameter for RelativeId - using the default value: 0"));
  EXPECT_TRUE(log->contains("Missing parameter for AccountName - using the default value: "));
  EXPECT_TRUE(log->contains("Missing parameter for UseSymbols - using the default value: false"));
  // The parameters received are logged as well, in a bracketed list of quoted keys and values.
  EXPECT_TRUE(log->contains("RandomizePasswordParameters: [\"PasswordLength\": \"16\"]"));
  EXPECT_EQ(log->lines().front().category, "randomizepasswordparameters");
}

TEST(RandomizePasswordParametersTest, OnlyAPasswordLengthBelowOneFails) {
  // The value letters can't be read as a number, so it falls back to the default of 0 and then
  // fails the same check as a literal 0. That is why all three inputs give one message.
  for (const std::string length : {"0", "-4", "letters"}) {
    const auto parameters =
        RandomizePasswordParameters::fromParameters({{"PasswordLength", length}});
    ASSERT_FALSE(parameters) << length;
    EXPECT_EQ(parameters.error().description(),
              "The parameter \"PasswordLength\" has an invalid value: Value must be greater than "
              "zero.");
  }
  // With no parameters the length also falls back to 0, so the call fails although each of the
  // other options has a usable default.
  EXPECT_FALSE(RandomizePasswordParameters::fromParameters({}));
  EXPECT_EQ(RandomizePasswordParameters::Error::parameterMissing("PasswordLength").description(),
            "The parameter \"PasswordLength\" is missing.");
  // Without a reason the sentence ends after the word value, with no colon.
  EXPECT_EQ(RandomizePasswordParameters::Error::parameterInvalid("UseSymbols", std::nullopt)
                .description(),
            "The parameter \"UseSymbols\" has an invalid value.");
  EXPECT_EQ(RandomizePasswordParameters::Error::localAccountUnspecified().description(),
            "No local account is specified (either RelativeId or AccountName must be provided).");
}

TEST(RandomizePasswordParametersTest, MalformedValuesAreQuotedInTheirLines) {
  LogCapture log;
  // Only the exact words true and false are read as flags, so True and 1 both become false. A
  // valid length is supplied because otherwise the call would fail before the other options could
  // be inspected.
  const auto parameters = RandomizePasswordParameters::fromParameters({{"PasswordLength", "12"},
                                                                       {"UseSymbols", "True"},
                                                                       {"UseNumbers", "1"},
                                                                       {"RelativeId", " 500"},
                                                                       {"Unrelated", "x"}});
  ASSERT_TRUE(parameters);
  EXPECT_FALSE(parameters->useSymbols());
  EXPECT_FALSE(parameters->useNumbers());
  EXPECT_EQ(parameters->relativeId(), 0);
  EXPECT_TRUE(log->contains("Invalid parameter: True - using the default value: false"));
  EXPECT_TRUE(log->contains("Invalid parameter: 1 - using the default value: false"));
  // The first space belongs to the message and the second to the quoted value.
  EXPECT_TRUE(log->contains("Invalid parameter:  500 - using the default value: 0"));
  // A leading plus sign is part of a valid integer, unlike the leading space above.
  EXPECT_EQ(RandomizePasswordParameters::fromParameters(
                {{"PasswordLength", "12"}, {"RelativeId", "+500"}})
                ->relativeId(),
            500);
}

TEST(RandomizePasswordParametersTest, ShortFormAndTheThreeCodedFormsAgree) {
  const RandomizePasswordParameters shortForm(500, "admin");
  EXPECT_EQ(shortForm, RandomizePasswordParameters(500, "admin", 12, true, true, true, true, true));

  // The flags alternate between true and false, so an exchange of two neighbouring ones in any
  // coded form would show. The negative id checks that the sign survives.
  const RandomizePasswordParameters record(-1, "ops", 20, true, false, true, false, true);
  const auto again = RandomizePasswordParameters::fromParameters(record.propertyList());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, record);

  // The ordered JSON type keeps the order of insertion, which lets the dump be compared as one
  // exact string.
  const auto json = record.toJson();
  EXPECT_EQ(json.dump(),
            "{\"RelativeId\":-1,\"PasswordLength\":20,\"AccountName\":\"ops\","
            "\"RequireChangeAuthorization\":true,\"UseLowerCase\":false,\"UseUpperCase\":true,"
            "\"UseSymbols\":false,\"UseNumbers\":true}");
  EXPECT_EQ(RandomizePasswordParameters::fromJson(json), record);

  auto missing = nlohmann::json::parse(json.dump());
  missing.erase("UseNumbers");
  EXPECT_FALSE(RandomizePasswordParameters::fromJson(missing));
  auto wrongType = nlohmann::json::parse(json.dump());
  // A number in quotes is not converted; the decoder wants a JSON integer and names the key in its
  // error.
  wrongType["PasswordLength"] = "20";
  EXPECT_EQ(RandomizePasswordParameters::fromJson(wrongType).error().description(),
            "The value of \"PasswordLength\" is not an integer.");
  // Decoding applies no length check.
  wrongType["PasswordLength"] = 0;
  EXPECT_TRUE(RandomizePasswordParameters::fromJson(wrongType));
}
