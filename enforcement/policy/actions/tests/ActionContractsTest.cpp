/*
 * Builds action contracts from small XML bodies and checks the properties, predicates and log
 * lines that result. The build helper wraps a body in an item and returns the contract, while
 * authenticator and parameter compose the nested XML that message contracts need. Most checks run
 * over tables, and the text streamed into a failed expectation names the row. A log capture has to
 * exist before the contract is built, because the expected lines are written during the build.
 */
#include <gtest/gtest.h>

#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/contracts/tests/ContractFixtures.h"
#include "testing/support/TestRoot.h"

namespace {

// Both an error and an empty result count as a failure here, but EXPECT_TRUE does not leave the
// function, so null is returned. A caller that asserts on the pointer then stops instead of
// dereferencing null.
template <typename T>
std::shared_ptr<const T> build(std::string_view body) {
  auto built = qel::buildContract<T>(contract_tests::itemWithId(T::kTypeName, "X", body),
                                     qel::ReferenceScope::none());
  EXPECT_TRUE(built.has_value() && *built);
  return built && *built ? *built : nullptr;
}

constexpr const char* kGroupLine = "Missing Just-in-Time target group, setting to default 'admin'.";
constexpr const char* kTimeLine =
    "Invalid Just-in-Time time in group parameter, setting to default '300'.";

// An absent group becomes admin and is logged, while an empty Group element stays an empty text
// without a line. The time is read leniently, so 12abc gives 12, whereas 0, abc and a missing
// element each give 300 and a line.
TEST(ActionContractsTest, JustInTimeMembershipDefaults) {
  const struct {
    const char* body;
    const char* group;
    std::uint64_t seconds;
    bool groupLine;
    bool timeLine;
  } cases[] = {
      {"", "admin", 300, true, true},
      {"<Group>wheel</Group><TimeInGroupSec>0</TimeInGroupSec>", "wheel", 300, false, true},
      {"<Group>wheel</Group><TimeInGroupSec>5</TimeInGroupSec>", "wheel", 5, false, false},
      {"<Group/><TimeInGroupSec>abc</TimeInGroupSec>", "", 300, false, true},
      {"<Group>staff</Group><TimeInGroupSec>12abc</TimeInGroupSec>", "staff", 12, false, false},
  };
  for (const auto& c : cases) {
    // Each row needs its own capture: the first row writes both lines, and the third expects
    // neither of them.
    testing_support::LogCapture log;
    const auto action = build<qel::JITGroupMembershipContract>(c.body);
    ASSERT_TRUE(action) << c.body;
    EXPECT_EQ(action->group, c.group) << c.body;
    EXPECT_EQ(action->timeInGroupSec, c.seconds) << c.body;
    EXPECT_EQ(log->contains(kGroupLine), c.groupLine) << c.body;
    EXPECT_EQ(log->contains(kTimeLine), c.timeLine) << c.body;
  }
}

// Denying and asking for a justification are independent: type 3 does both, types 2 and 4 only
// ask. The rows that deny do not wait for the prompt, and the unknown type 7 neither denies, asks
// nor waits.
TEST(ActionContractsTest, MessageTypesDecideWhatTheWindowDoes) {
  const struct {
    const char* body;
    bool deny;
    bool justification;
    bool wait;
  } cases[] = {
      {"", true, false, false},  // no type: a denial
      {"<MessageType>0</MessageType>", true, false, false},
      {"<MessageType>1</MessageType>", false, false, true},
      {"<MessageType>2</MessageType>", false, true, true},
      {"<MessageType>3</MessageType>", true, true, false},
      {"<MessageType>4</MessageType>", false, true, true},
      {"<MessageType>5</MessageType>", false, false, true},
      {"<MessageType>7</MessageType>", false, false, false},
  };
  for (const auto& c : cases) {
    const auto message = build<qel::DisplayAdvancedMessageContract>(c.body);
    ASSERT_TRUE(message) << c.body;
    EXPECT_EQ(message->shouldDenyAppImmediately(), c.deny) << c.body;
    EXPECT_EQ(message->shouldShowJustificationBox(), c.justification) << c.body;
    EXPECT_EQ(message->shouldWaitOnMessagePrompt(), c.wait) << c.body;
    // Each predicate adds 0 or 1, so the sum is the number of kinds the message claims to be.
    // Types 0 to 5 must match exactly one, and type 7 must match none.
    const int predicates =
        message->isDeniedMessage() + message->isWarningMessage() +
        message->isJustificationMessage() + message->isJustificationNoContinueMessage() +
        message->isApprovalRequestMessage() + message->isAuthenticationRequestMessage();
    EXPECT_EQ(predicates, message->messageType <= 5 ? 1 : 0) << c.body;
    // None of these bodies has an authenticator element, so the configuration stays unset even for
    // type 5.
    EXPECT_FALSE(message->authenticatorConfiguration) << c.body;
  }
}

TEST(ActionContractsTest, OtherActionDefaults) {
  const auto rights = build<qel::AdjustEffectiveProcessRightsContract>(
      "<EGID>4294967316</EGID>");  // 2^32 + 20, cut to 32 bits
  // The body names no EUID, so this is the default, while the EGID beside it shows the truncation:
  // 4294967316 - 4294967296 = 20.
  EXPECT_EQ(rights->EUID, 0u);
  EXPECT_EQ(rights->EGID, 20u);
  const auto runAs = build<qel::RunAsUserContract>(
      "<Username>svc</Username><AuthenticatePassword>true</AuthenticatePassword>"
      "<PromptDelaySeconds>3</PromptDelaySeconds>");
  EXPECT_EQ(runAs->username, "svc");
  EXPECT_TRUE(runAs->authenticatePassword);
  EXPECT_EQ(runAs->promptDelay, 3.0);
}

// The outer element declares the two prefixes that parameter() uses, so the output of parameter()
// has to be placed inside this one for its names to resolve.
std::string authenticator(std::string_view body) {
  return "<AuthenticatorConfiguration xmlns:d1p6=\"http://schemas.velmora.com/dc/Parameters/\" "
         "xmlns:mss=\"http://schemas.velmora.com/dc/Types/\">" +
         std::string(body) + "</AuthenticatorConfiguration>";
}

// An empty type leaves the type attribute out altogether, which is how the untyped row is made.
// Name and value are inserted without escaping, so a value can carry child elements, as the array
// rows do, but plain text must not contain XML special characters.
std::string parameter(std::string_view name, std::string_view type, std::string_view value) {
  const auto typeAttribute =
      type.empty() ? std::string() : " mss:type=\"" + std::string(type) + "\"";
  return "<d1p6:ParameterValue><d1p6:Name>" + std::string(name) + "</d1p6:Name><d1p6:Value" +
         typeAttribute + ">" + std::string(value) + "</d1p6:Value></d1p6:ParameterValue>";
}

// In a row, expected is empty when the value must be dropped. Integers are read leniently, so a
// leading space and a trailing x still give -7, and strings keep their surrounding spaces.
// Booleans take true, 1 and 0 but refuse yes. In a GUID array a bad entry is logged and left out
// while the good one stays, so that row has both a value and a line.
TEST(ActionContractsTest, AuthenticatorParameterValues) {
  // Parsed from upper case while the rows write the id in lower case, so equality also shows that
  // letter case does not matter.
  const auto uuid = *zv::Uuid::parse("A1B2C3D4-0000-4000-8000-000000000001");
  const struct {
    const char* type;
    const char* value;
    std::optional<zv::ParameterValue> expected;
    const char* line;
  } cases[] = {
      {"mss:int", "42", zv::ParameterValue(std::int64_t{42}), nullptr},
      {"mss:int", " -7x", zv::ParameterValue(std::int64_t{-7}), nullptr},
      {"mss:string", " text ", zv::ParameterValue(std::string(" text ")), nullptr},
      {"mss:boolean", "true", zv::ParameterValue(true), nullptr},
      {"mss:boolean", "1", zv::ParameterValue(true), nullptr},
      {"mss:boolean", "0", zv::ParameterValue(false), nullptr},
      {"mss:boolean", "yes", std::nullopt, "Parameter value 'yes' could not be parsed as boolean"},
      {"mss:guid", "a1b2c3d4-0000-4000-8000-000000000001", zv::ParameterValue(uuid), nullptr},
      {"mss:guid", "{nope}", std::nullopt, "Parameter value '{nope}' could not be parsed as GUID"},
      {"mss:ArrayOfstring", "<s>a</s><s/><s>b</s>",
       zv::ParameterValue(std::vector<std::string>{"a", "", "b"}), nullptr},
      {"mss:ArrayOfguid", "<g>a1b2c3d4-0000-4000-8000-000000000001</g><g>bad</g>",
       zv::ParameterValue(std::vector<zv::Uuid>{uuid}),
       "Parameter value 'bad' could not be parsed as GUID"},
      {"mss:float", "1.5", std::nullopt, "Unrecognized value type 'mss:float'"},
      {"", "untyped", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    const auto message = build<qel::DisplayAdvancedMessageContract>(authenticator(
        "<ExtendedProperties>" + parameter("P", c.type, c.value) + "</ExtendedProperties>"));
    ASSERT_TRUE(message && message->authenticatorConfiguration) << c.type << c.value;
    const auto& properties = message->authenticatorConfiguration->extendedProperties;
    // The map must exist even when its only value was refused; otherwise a missing P could not be
    // told from missing properties.
    ASSERT_TRUE(properties) << c.type << c.value;
    if (c.expected) {
      ASSERT_TRUE(properties->contains("P")) << c.type << c.value;
      EXPECT_EQ(properties->at("P"), *c.expected) << c.type << c.value;
    } else {
      EXPECT_FALSE(properties->contains("P")) << c.type << c.value;
    }
    // A null line means that the log is not checked for this row, not that it must be empty.
    if (c.line) {
      EXPECT_TRUE(log->contains(c.line)) << c.type << c.value;
    }
  }
}

// Goes through a configuration with a challenge, several whose sign-in interval is read or
// changed, and one with an unknown challenge. One capture spans them all, which makes the order of
// the log checks matter.
TEST(ActionContractsTest, AuthenticatorChallengeAndItsValues) {
  testing_support::LogCapture log;
  const auto entra = build<qel::DisplayAdvancedMessageContract>(
      "<MessageType>5</MessageType>" +
      authenticator("<AuthenticatorChallengeType>MicrosoftEntraId</AuthenticatorChallengeType>"
                    "<ClientId>client</ClientId><Timeout>120</Timeout><ExtendedProperties>" +
                    parameter("A", "mss:int", "1") + parameter("A", "mss:int", "2") +
                    "<Other/></ExtendedProperties>"));
  ASSERT_TRUE(entra && entra->authenticatorConfiguration);
  const auto& configuration = *entra->authenticatorConfiguration;
  EXPECT_EQ(configuration.challengeType, qel::QELAuthenticatorConfiguration::microsoftEntraId);
  EXPECT_EQ(configuration.clientId, "client");
  EXPECT_FALSE(configuration.authorityURL);
  EXPECT_EQ(configuration.timeout, 120);
  // The first of two values of one name stays.
  EXPECT_EQ(configuration.extendedProperties->at("A"), zv::ParameterValue(std::int64_t{1}));
  EXPECT_TRUE(log->contains("Encountered duplicate parameter key 'A'; value ignored"));
  EXPECT_TRUE(log->contains("Unexpected child node 'Other' under 'ExtendedProperties' - skipping"));
  // With a challenge, a missing value is worth a line.
  EXPECT_TRUE(log->contains("No nodes present at XPath 'AuthorityUrl'"));

  // How long a sign-in counts is the extended property when it is a number.
  auto timed = build<qel::DisplayAdvancedMessageContract>(authenticator(
      "<ExtendedProperties>" + parameter("ForceReauthenticationAfter", "mss:int", "900") +
      "</ExtendedProperties>"));
  ASSERT_TRUE(timed && timed->authenticatorConfiguration);
  // The built contract is const, so the setter is tried on a copy of its configuration.
  auto interval = *timed->authenticatorConfiguration;
  EXPECT_EQ(interval.requireNewAuthenticationInterval(), 900);
  interval.setRequireNewAuthenticationInterval(60);
  EXPECT_EQ(interval.requireNewAuthenticationInterval(), 60);
  // The setter writes through to the extended property as an integer, so the getter and the map
  // agree on 60.
  EXPECT_EQ(interval.extendedProperties->at("ForceReauthenticationAfter"),
            zv::ParameterValue(std::int64_t{60}));
  // Setting no interval removes the key instead of storing an empty value under it.
  interval.setRequireNewAuthenticationInterval(std::nullopt);
  EXPECT_FALSE(interval.requireNewAuthenticationInterval());
  EXPECT_FALSE(interval.extendedProperties->contains("ForceReauthenticationAfter"));
  // Text is no number; a configuration without properties gets them from the setter.
  auto texted = build<qel::DisplayAdvancedMessageContract>(authenticator(
      "<ExtendedProperties>" + parameter("ForceReauthenticationAfter", "mss:string", "900") +
      "</ExtendedProperties>"));
  ASSERT_TRUE(texted && texted->authenticatorConfiguration);
  EXPECT_FALSE(texted->authenticatorConfiguration->requireNewAuthenticationInterval());
  qel::QELAuthenticatorConfiguration bare;
  EXPECT_FALSE(bare.requireNewAuthenticationInterval());
  bare.setRequireNewAuthenticationInterval(120);
  EXPECT_EQ(bare.requireNewAuthenticationInterval(), 120);

  // The first build logged a line about the missing AuthorityUrl. Without this clear, the last
  // expectation, that no such line is present, would fail.
  log->clear();
  const auto unknown = build<qel::DisplayAdvancedMessageContract>(
      authenticator("<AuthenticatorChallengeType>Passkey</AuthenticatorChallengeType>"));
  ASSERT_TRUE(unknown && unknown->authenticatorConfiguration);
  // An unrecognized name does not fail the build: the type is 0 and the name goes to the log.
  EXPECT_EQ(unknown->authenticatorConfiguration->challengeType, 0);
  EXPECT_FALSE(unknown->authenticatorConfiguration->extendedProperties);
  EXPECT_TRUE(log->contains("Unrecognized value 'Passkey' for AuthenticatorChallengeType"));
  // Without a challenge, missing values are expected and silent.
  EXPECT_FALSE(log->contains("No nodes present"));
}

}  // namespace
