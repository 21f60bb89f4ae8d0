/*
 * Exercises the helpers that turn a process launch into a stored event and prepare the text shown
 * to the user. The fixture supplies a temporary root, an account "alice" and a fake computer name,
 * and launch() builds the process record that the tests then adjust. From that record come the
 * operation code, the event's fields and the values of message tokens. The style and Base64 tests
 * need none of this and run without the fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/config/util/Base64.h"
#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "platform/directory/Directory.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using qel::ActionUtilities;
using qel::QELStoredEvent;

// Binary mode keeps the bytes on disk equal to `text`, which the digest expectations further down
// depend on.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class ActionUtilitiesTest : public testing::Test {
 protected:
  // The members declared below are already built when this body runs, so the root exists before
  // the account files go into it. The angle brackets in the computer name are there to show where
  // HTML escaping does and does not happen.
  ActionUtilitiesTest() {
    write(root / "/accounts/etc/passwd", "alice:x:1501:1501:Alice:/Users/alice:/bin/sh\n");
    write(root / "/accounts/etc/group", "alice:x:1501:\n");
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "/accounts"));
    machine->computer = "Front <Desk>";
  }
  // The directory service outlives a single test, so it is reset here. A destructor body runs
  // before the members are destroyed, so the service is dropped while its account files still
  // exist.
  ~ActionUtilitiesTest() override { platform::setDirectoryServiceForTesting(nullptr); }

  // A launch of the file by alice, with the test process as its parent.
  std::shared_ptr<qel::QELProcInfo> launch(const fs::path& file) {
    auto record =
        qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, ::getpid(), file.string());
    // An ASSERT cannot be used in a function that returns a value, so a failed launch is recorded
    // here and callers must still check the result for null. The uid set next is the one in
    // alice's passwd line.
    EXPECT_NE(record, nullptr) << file;
    if (record) record->uid = 1501;
    return record;
  }

  testing_support::TestRoot root;
  testing_support::ScopedMachineFacts machine;
};

TEST_F(ActionUtilitiesTest, OperationsFollowTheLaunchingProcessLaterRulesWinning) {
  const auto file = root / "/opt/tool";
  write(file, "#!/bin/sh\n");
  const auto record = launch(file);
  ASSERT_TRUE(record);
  const auto sudoPid = qel::sudoSubprocessPid(4242);
  // The same parent name can give different codes: "Finder" gives 1 under parent pid 1 but 2 under
  // the install request's parent. "sudo" with a sudo subprocess pid under that same parent gives
  // 3, so the sudo rule beats the install request rule. Names match by exact case, hence 0 for
  // "finder".
  struct Case {
    const char* name;
    std::int32_t pid;
    std::int32_t ppid;
    std::int64_t operation;
    bool futureSudo;  // of the stored event with that operation and pid
  } const cases[] = {
      {"Finder", 500, 1, 1, false},
      {"DesktopServicesHelper", 500, 1, 1, false},
      {"lsd", 500, 1, 1, false},
      {"Finder", 500, qel::kInstallRequestParentProcessId, 2, false},
      // The sweep's launcher is no install request.
      {"Finder", 500, qel::kSyntheticParentProcessId, 1, false},
      {"Installer", 500, 1, 2, false},
      {"sudo", sudoPid, qel::kInstallRequestParentProcessId, 3, true},
      // A real pid however large, and the offset itself, are no sudo subprocess.
      {"sudo", 100001, 1, 0, false},
      {"sudo", qel::kSudoSubprocessPidOffset, 1, 0, false},
      {"bash", sudoPid, 1, 0, false},
      {"finder", 500, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.pid << " " << c.ppid);
    // One record serves all cases, so each round must overwrite all three inputs or a value from
    // the case before would leak in.
    record->setParentName(c.name);
    record->pid = c.pid;
    record->ppid = c.ppid;
    EXPECT_EQ(ActionUtilities::operationForProcess(*record), c.operation);
    QELStoredEvent event;
    event.pid = c.pid;
    // The event takes the expected code rather than the computed one, so a wrong operation above
    // does not also disturb this check.
    event.operation = c.operation;
    EXPECT_EQ(ActionUtilities::isFutureSudoSubprocess(event), c.futureSudo);
  }
  QELStoredEvent unset;
  EXPECT_FALSE(ActionUtilities::isFutureSudoSubprocess(unset));
}

TEST_F(ActionUtilitiesTest, StoredEventDescribesTheLaunch) {
  const auto file = root / "/Applications/Tool.app/Contents/MacOS/Tool";
  write(file, "hello");
  write(root / "/Applications/Tool.app/Contents/Info.plist",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        R"(<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>)");
  const auto plain = root / "/opt/plain";
  // Same content as the bundled tool but outside any bundle, so location is what separates the two
  // events.
  write(plain, "hello");

  auto record = launch(file);
  ASSERT_TRUE(record);
  record->setParentName("Finder");
  record->vnode_id = 77;
  // The last argument contains a space. Joining with newlines keeps it recognisable as one
  // argument in the event's text.
  record->CommandlineArray = {"Tool", "--run", "a b"};
  const auto event = ActionUtilities::storedEventWithProcInfo(*record);
  EXPECT_EQ(event.pid, qel::kSyntheticProcessId);
  EXPECT_EQ(event.parentPid, ::getpid());
  EXPECT_EQ(event.vnode_id, 77u);
  EXPECT_EQ(event.filePath, record->fileInfo->path());
  // These are the standard digests of the five bytes "hello" without a newline; changing the
  // file's content means changing all three.
  EXPECT_EQ(event.fileMD5, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(event.fileSHA1, "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(event.fileSHA256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  ASSERT_TRUE(event.fileSHA384 && event.fileSHA512);
  // Hex text takes one character for four bits: 384 / 4 = 96 and 512 / 4 = 128.
  EXPECT_EQ(event.fileSHA384->size(), 96u);
  EXPECT_EQ(event.fileSHA512->size(), 128u);
  // Only the inventory's algorithms are listed by GUID (SHA-1 unless configured).
  ASSERT_TRUE(event.fileHashes);
  EXPECT_EQ(*event.fileHashes, (std::map<std::string, std::string>{
                                   {std::string(qel::QELFileInfo::kSHA1), *event.fileSHA1}}));
  // The event holds the computer name as it is; escaping belongs to token substitution for HTML.
  EXPECT_EQ(event.executingUser, "Front <Desk>\\alice");
  EXPECT_EQ(event.commandLineArguments, "Tool\n--run\na b");
  EXPECT_EQ(event.operation, 1);
  EXPECT_TRUE(event.isAppBundle());
  EXPECT_FALSE(event.message);

  auto outside = launch(plain);
  ASSERT_TRUE(outside);
  const auto other = ActionUtilities::storedEventWithProcInfo(*outside);
  EXPECT_EQ(other.appBundle, false);
  EXPECT_EQ(other.operation, 0);
  EXPECT_EQ(other.commandLineArguments, "");
  EXPECT_NE(other.idx, event.idx);
}

TEST(ActionUtilitiesStyleTest, PlainMessagesGetTheDefaultStyle) {
  const std::string prefix(ActionUtilities::kDefaultStylePrefix);
  const std::string suffix(ActionUtilities::kDefaultStyleSuffix);
  EXPECT_EQ(prefix,
            "<html><head><style>body {  font-family: system-ui, 'Helvetica Neue', 'Lucida "
            "Grande', Helvetica, sans-serif;  font-size: 13px;  color: #666;  text-align: "
            "left;}</style></head><body>");
  // A message counts as HTML when lowercase "<html>" occurs anywhere in it, even after other text.
  // The uppercase form is not recognised and gets wrapped, and a missing message becomes an empty
  // styled page.
  struct Case {
    std::optional<std::string> message;
    std::string expected;
  } const cases[] = {
      {"<html><body>kept</body></html>", "<html><body>kept</body></html>"},
      {"before <html>", "before <html>"},
      {"Not allowed.", prefix + "Not allowed." + suffix},
      {"<HTML><BODY>Caps</BODY></HTML>", prefix + "<HTML><BODY>Caps</BODY></HTML>" + suffix},
      {std::nullopt, prefix + suffix},
  };
  for (const auto& c : cases) {
    QELStoredEvent event;
    event.message = c.message;
    ActionUtilities::applyDefaultStyleToHTMLMessageIfNeeded(event);
    EXPECT_EQ(event.message, c.expected) << c.message.value_or("(none)");
  }
}

TEST_F(ActionUtilitiesTest, TokensComeFromTheRecordAndAreEscapedForHtml) {
  const auto file = root / "/opt/Vendor Apps/MyTool";
  write(file, "#!/bin/sh\n");
  const auto record = launch(file);
  ASSERT_TRUE(record);
  // {{file-path}} stands for the containing folder, not the whole path. The tool is in no bundle,
  // and {{app-name}} then gives its file name in lowercase.
  const std::string folder = fs::path(record->fileInfo->path()).parent_path().string();
  const std::string message =
      "{{app-name}}|{{file-name}}|{{file-path}}|{{user-name}}|{{computer-name}}";
  EXPECT_EQ(ActionUtilities::stringBySubstitutingTokens(message, *record),
            "mytool|MyTool|" + folder + "|alice|Front <Desk>");
  EXPECT_EQ(ActionUtilities::stringBySubstitutingTokens(message, *record, true),
            "mytool|MyTool|" + folder + "|alice|Front &lt;Desk&gt;");

  // A downloaded file's name adds no markup to an HTML message.
  const auto hostile = root / "/opt/<b>x<i>&\"'.sh";
  write(hostile, "#!/bin/sh\n");
  const auto named = launch(hostile);
  ASSERT_TRUE(named);
  // Only the substituted value is escaped; the template's own <p> tags pass through.
  EXPECT_EQ(ActionUtilities::stringBySubstitutingTokens("<p>{{file-name}}</p>", *named, true),
            "<p>&lt;b&gt;x&lt;i&gt;&amp;&quot;&#39;.sh</p>");

  // A user without a name: the section goes, or the token reads N/A without one.
  machine->computer = std::nullopt;
  const auto again = launch(file);
  ASSERT_TRUE(again);
  // No passwd line has this uid, so no user name can be found. The space before {{user-name}} lies
  // inside the section and goes with it, which leaves "Hi on N/A" with a single space.
  again->uid = 4321;
  EXPECT_EQ(ActionUtilities::stringBySubstitutingTokens(
                "Hi{{user-name-section}} {{user-name}}{{/user-name-section}} on "
                "{{computer-name}}",
                *again),
            "Hi on N/A");
}

TEST(ActionUtilitiesBase64Test, LenientDecodingToUtf8Text) {
  const std::string text = "Access to “Tool” is not allowed.\nAsk your administrator.";
  const auto encoded = zv::base64Encode(text);
  std::string wrapped;
  // Breaks the text into 16-character lines ending in CRLF, to show that line breaks inside the
  // Base64 are skipped.
  for (std::size_t i = 0; i < encoded.size(); i += 16) wrapped += encoded.substr(i, 16) + "\r\n";
  EXPECT_EQ(ActionUtilities::stringByDecodingBase64(encoded), text);
  EXPECT_EQ(ActionUtilities::stringByDecodingBase64(wrapped), text);
  EXPECT_EQ(ActionUtilities::stringByDecodingBase64(" " + encoded + " \t"), text);
  EXPECT_EQ(ActionUtilities::stringByDecodingBase64(""), "");
  // Bytes that are not UTF-8, and text that is no Base64 at all.
  EXPECT_EQ(ActionUtilities::stringByDecodingBase64(zv::base64Encode(std::string("\xC3\x28\xFF"))),
            std::nullopt);
  // Four characters already complete a Base64 group, so the "=" after them is surplus padding.
  // Leniency covers whitespace, not this.
  EXPECT_EQ(ActionUtilities::stringByDecodingBase64("QUJD="), std::nullopt);
}

}  // namespace
