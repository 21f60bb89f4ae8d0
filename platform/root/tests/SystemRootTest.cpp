#include <gtest/gtest.h>

#include "platform/root/FileSystemLayout.h"
#include "platform/root/SystemRoot.h"

using platform::SystemRoot;

TEST(SystemRootTest, ResolvesLogicalPathsUnderTheRootAndBack) {
  SystemRoot::setRootForTesting("/tmp/zvroot-test");
  EXPECT_TRUE(SystemRoot::isRelocated());
  EXPECT_EQ(SystemRoot::resolve("/Library/Application Support/Velmora/Agent"),
            "/tmp/zvroot-test/var/lib/velmora/agent");
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-test/var/lib/velmora/agent/Events/QEEvents11.db"),
            "/Library/Application Support/Velmora/Agent/Events/QEEvents11.db");
  EXPECT_EQ(SystemRoot::resolve("var/run/velmora"), "/tmp/zvroot-test/var/run/velmora");
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-test/var/log/velmora/a.log"),
            "/var/log/velmora/a.log");
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-test"), "/");
  // A path outside the root is left as it is rather than mapped to a wrong logical path.
  EXPECT_EQ(SystemRoot::logical("/tmp/zvroot-testing/x"), "/tmp/zvroot-testing/x");
}

// Every logical location lands where the File System Hierarchy Standard puts it, and back; the
// longest entry wins, and paths of the operating system stay where they are.
TEST(SystemRootTest, OnARealInstallationLogicalPathsLandInTheLinuxLayout) {
  SystemRoot::setRootForTesting("/");
  EXPECT_FALSE(SystemRoot::isRelocated());
  const struct {
    const char* logical;
    const char* onLinux;
  } cases[] = {
      {"/Library/Application Support/Velmora/Agent/agentconfiguration.json",
       "/var/lib/velmora/agent/agentconfiguration.json"},
      {"/Library/Application Support/Velmora/Agent/zvxmlsectool", "/usr/lib/velmora/zvxmlsectool"},
      {"/usr/local/velmora/agent/SystemExtensions/com.quarvent.qeld.systemextension/qeld",
       "/usr/lib/velmora/SystemExtensions/com.quarvent.qeld.systemextension/qeld"},
      {"/usr/local/velmora/quarantine/", "/var/lib/velmora/quarantine/"},
      {"/var/log/velmora", "/var/log/velmora"},
      {"/etc/velmora/timing.json", "/etc/velmora/timing.json"},
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/ca-certificates.crt"},
      {"/Library/Application Support/Quarvent/ClientItems/old.db",
       "/Library/Application Support/Quarvent/ClientItems/old.db"},
  };
  for (const auto& [logical, onLinux] : cases) {
    EXPECT_EQ(SystemRoot::resolve(logical), onLinux) << logical;
    EXPECT_EQ(SystemRoot::logical(onLinux), logical) << onLinux;
  }
  // Nothing of the layout is left in /usr/local or a top-level /Library.
  for (const auto& entry : platform::FileSystemLayout::entries()) {
    EXPECT_FALSE(std::string_view(entry.onLinux).starts_with("/usr/local/")) << entry.onLinux;
    EXPECT_FALSE(std::string_view(entry.onLinux).starts_with("/Library/")) << entry.onLinux;
  }
}

// Log lines name the file an administrator looks for: each logical location in a text is named
// where Linux keeps it, and only where a whole location starts a path.
TEST(SystemRootTest, TextsNameTheLinuxLocationsOfLogicalPaths) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Cannot read /Library/Application Support/Velmora/Agent/agentconfiguration.json: gone",
       "Cannot read /var/lib/velmora/agent/agentconfiguration.json: gone"},
      {"signing with '/Library/Application Support/Velmora/Agent/zvxmlsectool' failed",
       "signing with '/usr/lib/velmora/zvxmlsectool' failed"},
      {"jobs in /Library/LaunchDaemons and /usr/local/velmora/agent",
       "jobs in /var/lib/velmora/LaunchDaemons and /usr/lib/velmora"},
      {"(/usr/local/velmora/quarantine/x)", "(/var/lib/velmora/quarantine/x)"},
      // Not a location of the layout, or not a whole one, or not at the start of a path.
      {"/srv/Library/LaunchDaemons/x", "/srv/Library/LaunchDaemons/x"},
      {"/Library/LaunchDaemonsOld", "/Library/LaunchDaemonsOld"},
      {"/etc/velmora/timing.json", "/etc/velmora/timing.json"},
      {"no path at all", "no path at all"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(platform::FileSystemLayout::withLinuxLocations(text), shown) << text;
}
