// Only an absent event-source file means fanotify on every local file system: a file that is
// present but cannot be used is refused with its fault, so that qeld stops instead of watching
// everything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "extension/app/QeldEventSource.h"
#include "testing/support/TestRoot.h"

namespace {

// Goes through three stages in one temporary root: no settings file, files that must be refused,
// and files that must be accepted. The first stage has to come first, because the later ones leave
// a file behind.
TEST(QeldEventSourceTest, OnlyAnAbsentFileMeansEveryLocalFileSystem) {
  testing_support::TestRoot root;
  auto source = qel::QeldEventSource::fromSettings();
  // Without a file the result is still a success, carrying the defaults: not scripted, no mounts
  // named, and the built-in number of launches per user.
  ASSERT_TRUE(source) << source.error();
  EXPECT_FALSE(source->scripted);
  EXPECT_TRUE(source->mounts.empty());
  EXPECT_EQ(source->launchesPerUser, qel::QELEndpointSecurityManager::kLaunchesPerUser);

  const auto file = root / std::string(qel::QeldEventSource::kSettingsFile);
  const auto write = [&](const std::string& text) {
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  };
  // Each row pairs a file's text with a fragment of the expected message, not the whole of it.
  // Some rows check only the tail that quotes the refused value, such as "not -5".
  const struct {
    const char* text;
    const char* fault;
  } refused[] = {
      {R"({"source": 5})", R"("source" is "fanotify" or "scripted", not 5)"},
      {R"({"source": "Scripted"})", R"(not "Scripted")"},
      {R"({"source": "fanotify", "mounts": "/srv"})",
       R"("mounts" is a list of absolute folders, not "/srv")"},
      {R"({"mounts": []})", R"("mounts" is a list of absolute folders, not [])"},
      {R"({"mounts": ["srv/apps"]})", R"(not ["srv/apps"])"},
      {R"({"source": "scripted", "script": 3})", R"("script" is the absolute path of a file)"},
      {R"({"sources": "scripted"})", R"("sources" is not one of its members)"},
      // Only a test or demo root names its console user; the machine's sessions say it otherwise.
      {R"({"consoleUser": "root"})", R"("consoleUser" is taken with the scripted source only)"},
      {R"({"source": "fanotify", "mounts": ["/srv"], "consoleUser": "root"})",
       R"(with the scripted source only)"},
      {R"({"source": "scripted", "consoleUser": 0})", R"("consoleUser" is the name of an account)"},
      {R"({"source": "scripted", "consoleUser": ""})", R"(the name of an account, not "")"},
      {R"({"source": "scripted", "consoleUser": "zz-no-such-account"})",
       R"("consoleUser" names no account: "zz-no-such-account")"},
      {R"({"launchesPerUser": 0})", R"("launchesPerUser" is a number of launches above 0, not 0)"},
      {R"({"launchesPerUser": -5})", R"(not -5)"},
      {R"({"launchesPerUser": "many"})", R"(not "many")"},
      {R"({"source": "scripted")", "it is not valid JSON"},
      {"[]", "it holds no JSON object"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    write(c.text);
    source = qel::QeldEventSource::fromSettings();
    // An ASSERT, because the lines below read error(), which is there only when no value was
    // returned.
    ASSERT_FALSE(source);
    // rfind with position 0 can match only at the very start, so the message has to open with the
    // file's path; the fault itself may then stand anywhere after it.
    EXPECT_EQ(source.error().rfind(file.string() + " cannot be used: ", 0), 0u) << source.error();
    EXPECT_NE(source.error().find(c.fault), std::string::npos) << source.error();
  }

  write(R"({"source": "fanotify", "mounts": ["/srv/apps", "/opt"], "launchesPerUser": 4096})");
  source = qel::QeldEventSource::fromSettings();
  ASSERT_TRUE(source) << source.error();
  // The folders come back in the order in which the file lists them.
  EXPECT_EQ(source->mounts, (std::vector<std::string>{"/srv/apps", "/opt"}));
  EXPECT_EQ(source->launchesPerUser, 4096u);
  write(R"({"source": "scripted", "script": "/tmp/launches.jsonl"})");
  source = qel::QeldEventSource::fromSettings();
  ASSERT_TRUE(source) << source.error();
  EXPECT_TRUE(source->scripted);
  EXPECT_EQ(source->script, "/tmp/launches.jsonl");
  // A scripted source that names no console user yields no source of its own here.
  EXPECT_FALSE(source->consoleUserSource()) << "the machine's console user";

  write(R"({"source": "scripted", "consoleUser": "root"})");
  source = qel::QeldEventSource::fromSettings();
  ASSERT_TRUE(source) << source.error();
  const auto consoleUser = source->consoleUserSource();
  ASSERT_TRUE(consoleUser);
  // The file holds only the name; the two zeros show that the account was looked up as well.
  EXPECT_EQ(consoleUser->current(), (platform::ConsoleUser{"root", 0, 0}));
}

}  // namespace
