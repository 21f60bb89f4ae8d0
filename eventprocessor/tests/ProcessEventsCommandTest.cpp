// One processing run over an event database made by the enforcement framework's own writer,
// with the real signer, spool and a stand-in file inventory daemon on its socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/security/HashAlgorithm.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "eventprocessor/command/ProcessEventsCommand.h"
#include "eventprocessor/tests/EventProcessorFixture.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"

using namespace zv;
using namespace zv::eventprocessor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One fixed pair of digests serves all rows that carry hashes, so the golden text stays the same
// from run to run.
const std::string kSha256Hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kSha1Hex = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  // A file that cannot be opened reads as empty text, so a missing golden shows up as a failed
  // comparison, not as an exception.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProcessEventsCommandTest : public eventprocessor_test::EventProcessorTest {
 protected:
  // Uses whatever agentConfiguration_ holds at the time of the call, so a test that swaps the
  // configuration has to do it first.
  std::unique_ptr<ProcessEventsCommand> command() {
    auto made = ProcessEventsCommand::make(*agentConfiguration_, databases());
    EXPECT_TRUE(made) << (made ? "" : made.error().description());
    return made ? std::move(*made) : nullptr;
  }

  // An application bundle on disk whose executable the rows name.
  std::string bundleExecutable() {
    const auto bundle = root_.path() / "Applications/Editor.app";
    fs::create_directories(bundle / "Contents/MacOS");
    // The two names differ on purpose of the check: output carrying either one shows which key it
    // was read from.
    testing_support::writeFile(
        bundle / "Contents/Info.plist",
        platform::serializePropertyList(
            platform::PlistValue(platform::PlistValue::Dictionary{
                {"CFBundleDisplayName", platform::PlistValue(std::string("Editor Pro"))},
                {"CFBundleName", platform::PlistValue(std::string("Editor"))}}),
            platform::PlistFormat::Xml));
    testing_support::writeFile(bundle / "Contents/MacOS/Editor", "binary");
    return (bundle / "Contents/MacOS/Editor").string();
  }

  // Two entries per row, which is where the count of 2 hash rows for one action comes from in the
  // failure cases below.
  qel::QELFileHashes hashes() const {
    return {{HashAlgorithm::sha256().uuid().uuidString(), kSha256Hex},
            {HashAlgorithm::sha1().uuid().uuidString(), kSha1Hex}};
  }
};

TEST_F(ProcessEventsCommandTest, SeededRowsBecomeOneSignedEventAndLeaveTheDatabase) {
  const auto files = serveFileInventory();
  const auto editor = bundleExecutable();
  auto& rows = writer();
  rows.addKnownFile(editor, false);
  // Three steps up from Editor.app/Contents/MacOS/Editor: MacOS, then Contents, then Editor.app,
  // the bundle itself.
  rows.addKnownFile(fs::path(editor).parent_path().parent_path().parent_path(), true);
  rows.addRights({"system.privilege.admin", "com.example.print"}, editor);
  // Only one of the two rights is marked, so the list sent later must show notGranted as true for
  // this one and false for the other.
  rows.markRightsAsNotGranted({"system.privilege.admin"}, editor);
  // Two rows of one file, a lower-case and an upper-case policy, a local, a foreign and an
  // unparsable user, a present, an empty and an absent command line.
  rows.addFeedbackEvent(kLocalPolicy, hashes(), editor, localSid(), "editor --open a.txt");
  rows.addFeedbackEvent("5C9E0A2B-1D3F-4E6A-8B7C-9D0E1F2A3B4C", {}, editor, foreignSid(), "");
  rows.addFeedbackEvent(kLocalPolicy, {}, "/usr/bin/tool", "S-1-not-a-sid", std::nullopt);
  // "]]>" would end a CDATA section early and the control character 1 is not allowed in XML 1.0,
  // so this text tests how the event writer escapes what users type.
  rows.addJustificationEvent(kLocalPolicy, hashes(), "/usr/bin/tool", localSid(),
                             "needs ]]> and a bell \x01 here", "");
  // A path that ends in a slash has an empty last component, so no file name can be taken from it.
  rows.addJustificationEvent(kLocalPolicy, {}, "/opt/run/", "S-1-unresolved", "", std::nullopt);

  ASSERT_TRUE(command()->run());

  const auto spooled = spooledEvents();
  ASSERT_EQ(spooled.size(), 1u);
  const auto text = readText(spooled.front());
  // The signature is checked on the spooled text exactly as read, before canonicalBody produces
  // the form used for comparison.
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), text));
  const fs::path golden = fs::path(ZV_EVENTPROCESSOR_TESTS) / "golden/processed-event.xml";
  // The temporary root is particular to the test run, so it is mapped to a fixed mark that the
  // golden file can hold.
  const auto body = events_test::canonicalBody(text, {{root_.path().string(), "@ROOT@"}});
  // Setting the variable to any value rewrites the golden file. The temporary stream is closed at
  // the end of this statement, so the comparison below reads back what was just written and
  // passes; the new file has to be checked by eye.
  if (std::getenv("ZV_UPDATE_GOLDEN")) std::ofstream(golden) << body;
  EXPECT_EQ(body, readText(golden));
  // The event names its batch and platform.
  EXPECT_NE(text.find(kPlatformId), std::string::npos);
  // 36 characters is the length of a UUID in text form, 32 digits and 4 hyphens; the spooled
  // file's name starts with the batch's.
  EXPECT_NE(text.find(spooled.front().filename().string().substr(0, 36)), std::string::npos);

  // One count per line, in the order of the queries. Event, hash and rights rows are deleted once
  // spooled, while the two known files stay and are only marked as processed.
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction; SELECT COUNT(*) FROM QeJustification;"
                  "SELECT COUNT(*) FROM QeActionFileHash; SELECT COUNT(*) FROM "
                  "QeJustificationFileHash; SELECT COUNT(*) FROM QeRights;"
                  "SELECT COUNT(*) FROM QeFiles WHERE Processed = 1;"),
            "0\n0\n0\n0\n0\n2\n");
  EXPECT_TRUE(log_->contains("SID resolution failed and resource type has no value."));

  // Known files, then the files of the action rows, then those of the justification rows.
  const auto payloads = files->waitForFileEvents(3);
  ASSERT_EQ(payloads.size(), 3u);
  // The list of known files is found by its content, since it is the one that carries rights; its
  // place among the three payloads does not matter here.
  const auto knownText = std::ranges::find_if(
      payloads, [](const std::string& text) { return text.find("rightEvents") != text.npos; });
  ASSERT_NE(knownText, payloads.end());
  const auto known = nlohmann::json::parse(*knownText);
  // The size has to hold before the elements are used: indexing a constant JSON array past its end
  // is undefined.
  ASSERT_EQ(known.size(), 2u) << *knownText;
  // In the order SQLite reads them: along the unique index, by name.
  EXPECT_EQ(known[0]["rightEvents"],
            nlohmann::json::parse(R"([{"name":"com.example.print","notGranted":false},
                                      {"name":"system.privilege.admin","notGranted":true}])"));
  // The second entry is the bundle, which was given no rights: its list is present and empty, not
  // left out.
  EXPECT_EQ(known[1]["isAppBundle"], true);
  EXPECT_EQ(known[1]["rightEvents"], nlohmann::json::array());
}

TEST_F(ProcessEventsCommandTest, AnEmptyDatabaseSendsTwoEmptyListsAndNoEvent) {
  const auto files = serveFileInventory();
  database();
  // False also covers a run that had nothing to spool. The file lists are sent all the same, as
  // the last check shows.
  EXPECT_FALSE(command()->run());
  EXPECT_TRUE(spooledEvents().empty());
  EXPECT_TRUE(log_->contains("No file events to process."));
  EXPECT_EQ(files->waitForFileEvents(2), (std::vector<std::string>{"[]", "[]"}));
}

// Whatever stops a run, its rows are pending again and nothing is lost.
TEST_F(ProcessEventsCommandTest, FailedRunsLeaveTheirRowsPending) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* logLine;
  };
  const Case cases[] = {
      // Root writes into read-only folders, so a file stands where the spool's folder belongs.
      {"spool cannot be written",
       [this] { testing_support::writeFile(agentPath("Transfer"), "not a folder"); },
       "could not be spooled"},
      {"no platform id",
       [this] { agentConfiguration_ = std::make_unique<AgentConfiguration>(RawConfig{}); },
       "No platform id in the agent configuration"},
  };
  // The cases share one fixture, so each pass has to undo its own damage before the next begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer().addFeedbackEvent(kLocalPolicy, hashes(), "/usr/bin/tool", localSid(), "tool");
    c.arrange();
    EXPECT_FALSE(command()->run());
    EXPECT_TRUE(log_->contains(c.logLine));
    EXPECT_TRUE(spooledEvents().empty());
    // A null EventId means that no batch holds the row, so the next run can take it. The row must
    // also keep both of its hashes, hence 1 and 2.
    EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction WHERE EventId IS NULL;"
                    "SELECT COUNT(*) FROM QeActionFileHash;"),
              "1\n2\n");
    // Works whether a file or a folder stands there. The configuration is rebuilt and the rows
    // deleted as well; otherwise the second case would count 2 actions and 4 hashes.
    fs::remove_all(agentPath("Transfer"));
    makeConfiguration();
    (void)query("DELETE FROM QeActionFileHash; DELETE FROM QeAction;");
  }
}

TEST_F(ProcessEventsCommandTest, AMalformedPolicyIdLeavesThatFieldOutAndTheRowIsReported) {
  writer().addFeedbackEvent("not-a-guid", {}, "/usr/bin/tool", localSid(), "tool");
  // A well-formed row in the same batch shows that the bad one does not hold up its neighbours.
  writer().addFeedbackEvent(kLocalPolicy, {}, "/usr/bin/other", localSid(), "other");
  ASSERT_TRUE(command()->run());
  ASSERT_EQ(spooledEvents().size(), 1u);
  const auto text = readText(spooledEvents().front());
  EXPECT_NE(text.find("/usr/bin/tool"), std::string::npos);
  EXPECT_NE(text.find("c1=\"9A3E5C1D-0B7F-4E2A-8C6D-1F2E3D4C5B6A\""), std::string::npos);
  EXPECT_TRUE(log_->contains("QeAction row 1: the value of PolicyId cannot be read"));
  // The reported row is deleted too: it was sent without its policy, so it must not come back at
  // the next run.
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction;"), "0\n");
}

TEST_F(ProcessEventsCommandTest, ACommandNeedsTheCertificateAndItsKey) {
  RawConfig raw;
  raw.platformId = uuidLiteral(kPlatformId);
  // The key goes first, while the certificate is still in place. Once the whole folder is gone
  // both are missing and the certificate is the one reported, so that check comes first.
  fs::remove(agentPath("Certificates/SelfSigned.pem"));
  AgentConfiguration withoutKey(raw);
  auto missing = ProcessEventsCommand::make(withoutKey, databases());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description(), "Private key missing from agent configuration");

  fs::remove_all(agentPath("Certificates"));
  // A fresh object for each state of the folder, so nothing read before the deletion can carry
  // over.
  AgentConfiguration withoutCertificate(raw);
  missing = ProcessEventsCommand::make(withoutCertificate, databases());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description(), "Certificate missing from agent configuration");
}

// A lock another process holds is waited for, within the busy time-out.
TEST_F(ProcessEventsCommandTest, ARunWaitsForAnotherWritersLock) {
  writer().addFeedbackEvent(kLocalPolicy, {}, "/usr/bin/tool", localSid(), "tool");
  database();
  // Another writer holds the database until the test lets it go, so a loaded machine cannot
  // make the run look as if it had waited, or let it start before the lock was taken.
  const auto release = databaseFile().parent_path() / "release-writer";
  // sqlite3 runs its -cmd arguments in order before the final SQL: it takes the write lock, sits
  // in the shell loop until the release file exists, then commits.
  auto holder = std::async(std::launch::async, [&] {
    const auto held = platform::runCommand(
        {"sqlite3", "-cmd", ".timeout 60000", "-cmd", "BEGIN IMMEDIATE;", "-cmd",
         ".shell while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done",
         databaseFile().string(), "COMMIT;"});
    return held && held->exitedWith(0);
  });
  // The probe gives up at once; the writer above waits out a probe that holds the lock briefly.
  const auto locked = [&] {
    const auto tried =
        platform::runCommand({"sqlite3", databaseFile().string(), "BEGIN IMMEDIATE; ROLLBACK;"});
    // A probe that could not be started does not count as a lock; only a sqlite3 that ran and was
    // refused does.
    return tried && !tried->exitedWith(0);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!locked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (!locked()) {
    // The holder must be let go even on failure: the future of std::async blocks in its destructor
    // until the task ends, and the shell loop ends only when this file exists.
    std::ofstream(release).put('\n');
    FAIL() << "the other writer never took its lock";
  }
  auto run = std::async(std::launch::async, [&] { return command()->run(); });
  // Still unfinished after 300 ms while the lock is certainly held, so the run is waiting and has
  // not given up with an error.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "the run did not wait";
  std::ofstream(release).put('\n');
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(spooledEvents().size(), 1u);
}

TEST_F(ProcessEventsCommandTest, OverlappingRunsTakeDisjointBatches) {
  for (int i = 0; i < 200; ++i)
    writer().addFeedbackEvent(kLocalPolicy, {}, "/usr/bin/tool-" + std::to_string(i), localSid(),
                              "tool");
  // Both commands are built before either thread starts, so the fixture is used from one thread
  // and only the runs overlap.
  auto first = command();
  auto second = command();
  auto a = std::async(std::launch::async, [&] { return first->run(); });
  auto b = std::async(std::launch::async, [&] { return second->run(); });
  const bool ranA = a.get();
  const bool ranB = b.get();
  // One run may take all 200 rows and leave the other nothing, which then returns false as it does
  // for an empty database.
  EXPECT_TRUE(ranA || ranB);
  std::size_t rows = 0;
  for (const auto& file : spooledEvents()) {
    const auto text = readText(file);
    // Stepping one past each match keeps the search from finding the same tag again; each row
    // contributes one such tag.
    for (size_t at = 0; (at = text.find("<c5>", at)) != std::string::npos; ++at) ++rows;
  }
  // A row taken by both runs would push the total above 200, and a lost one would pull it below.
  EXPECT_EQ(rows, 200u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction;"), "0\n");
}

}  // namespace
