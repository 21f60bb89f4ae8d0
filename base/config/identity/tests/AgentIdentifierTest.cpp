/*
 * Checks which value an agent identifier ends up with and which log lines tell of the choice. Fake
 * machine facts replace the real ones and are set before an identifier is made, because the
 * constructor reads them at once. The last test looks at the registry's error text directly.
 */
#include <gtest/gtest.h>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/identity/IOKitRegistry.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::LogCapture;
using testing_support::ScopedMachineFacts;

TEST(AgentIdentifierTest, AbsentOrZeroValueFallsBackToThePlatformUuidWithOneLine) {
  ScopedMachineFacts facts;
  facts->uuid = "4c4c4544-0037-3010-8052-b4c04f4e4a32";  // lower case reads the same
  const std::string expected = "4C4C4544-0037-3010-8052-B4C04F4E4A32";
  {
    // A fresh capture for each block keeps the lines of one construction out of the checks on the
    // next.
    LogCapture log;
    EXPECT_EQ(AgentIdentifier(std::nullopt).uuidString(), expected);
    // One line, without a source file's name or line.
    EXPECT_EQ(log->count("Attempt to initialize agentId to nil; using platform UUID"), 1u);
  }
  {
    LogCapture log;
    EXPECT_EQ(AgentIdentifier(Uuid::zero()).uuidString(), expected);
    EXPECT_TRUE(log->contains(
        "Attempt to initialize agentId to invalid value 00000000-0000-0000-0000-000000000000; "
        "using platform UUID"));
  }
  // A usable value is kept as it is, although the fake facts offer another one.
  const auto given = Uuid::random();
  EXPECT_EQ(AgentIdentifier(given).uuidValue(), given);
  EXPECT_EQ(AgentIdentifier().guidString(), "{" + expected + "}");
}

TEST(AgentIdentifierTest, UnreadableOrInvalidPlatformUuidGivesARandomIdentifier) {
  ScopedMachineFacts facts;
  // An absent UUID fails in the registry, and its error text is what gets logged. The other two
  // are read but do not parse, so the log line quotes the text itself.
  struct Case {
    std::optional<std::string> uuid;
    const char* line;
  } cases[] = {
      {std::nullopt,
       "Failed to read the DMI product UUID (/sys/class/dmi/id/product_uuid) or the machine id "
       "(/etc/machine-id)."},
      {"", "Invalid platformUUID string () read from DMI or the machine id"},
      {"not-a-uuid", "Invalid platformUUID string (not-a-uuid) read from DMI or the machine id"},
  };
  for (const auto& c : cases) {
    facts->uuid = c.uuid;
    LogCapture log;
    const AgentIdentifier id;
    EXPECT_FALSE(id.uuidValue().isZero());
    EXPECT_TRUE(log->contains(c.line)) << c.line;
    // The random value cannot be known beforehand, so the expected line is built from the finished
    // object: the value logged must be the one kept.
    EXPECT_TRUE(log->contains("Setting agentId to random value " + id.uuidString()));
  }
}

TEST(AgentIdentifierTest, SerialNumberErrorNamesItsKey) {
  ScopedMachineFacts facts;
  // The serial number has no fallback, so its absence reaches the caller as an error.
  facts->serial = std::nullopt;
  EXPECT_EQ(IOKitRegistry::serialNumber().error().description(),
            "Failed to read the DMI product serial number (/sys/class/dmi/id/product_serial).");
}
