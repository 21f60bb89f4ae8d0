/*
 * Prepares the surroundings in which the event processor tests run: accounts, trusted programs,
 * timing and configuration. The writer, the opened database and the file inventory service are
 * made on first request, so a test pays only for what it uses and can first examine a missing
 * file. The writer comes before the database, because it is the one that makes the tables.
 */
#include "eventprocessor/tests/EventProcessorFixture.h"

#include <sys/stat.h>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/SqliteTool.h"

namespace eventprocessor_test {

namespace fs = std::filesystem;
using namespace zv;

void EventProcessorTest::SetUp() {
  EventSpoolTest::SetUp();
  makeConfiguration();
  testing_support::writeFile(accounts_ / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/sh\nada:x:501:20::/home/ada:/bin/sh\n");
  // Account lookups now read the fixture's passwd file, so user 501 is "ada" whatever accounts the
  // host has.
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(accounts_.path()));
  // This test program may call the services it serves, and they may call it.
  const auto trusted = root_ / platform::CodeRequirement::kTrustedProgramsFile;
  // The link is resolved because the file lists programs by their real paths, one to a line.
  testing_support::writeFile(trusted, fs::read_symlink("/proc/self/exe").string() + "\n");
  ::chmod(trusted.c_str(), 0644);
  const auto timing = root_ / "/etc/velmora/timing.json";
  testing_support::writeFile(timing, R"({"eventDatabaseBusyTimeout": 3})");
  ::chmod(timing.c_str(), 0644);
}

void EventProcessorTest::makeConfiguration() {
  RawConfig raw;
  raw.agentId = uuidLiteral(events_test::kAgentId);
  raw.platformId = uuidLiteral(kPlatformId);
  agentConfiguration_ = std::make_unique<AgentConfiguration>(raw);
}

void EventProcessorTest::TearDown() {
  if (fileInventoryService_) fileInventoryService_->stop();
  // The replacement holds for the whole process, so it must be withdrawn before the next test.
  platform::setDirectoryServiceForTesting(nullptr);
}

fs::path EventProcessorTest::databaseFile() const {
  return root_ / Constants::File::eventsDatabase;
}

// Creates the writer on the first call and returns the same one afterwards. It throws on failure
// because a reference cannot stand for "none".
qel::QELEventController& EventProcessorTest::writer() {
  if (!writer_) {
    qel::QELEventController::Options options;
    options.clock = [] { return std::chrono::system_clock::time_point(kWrittenAt); };
    writer_ = qel::QELEventController::create(databaseFile(), options);
    if (!writer_) throw std::runtime_error("the event database could not be made");
  }
  return *writer_;
}

std::shared_ptr<eventprocessor::EventDatabaseAtPath> EventProcessorTest::databases() {
  if (!databases_) {
    // Opening alone would create a file without tables, so the writer has to come first.
    writer();
    auto opened = eventprocessor::EventDatabaseAtPath::open(databaseFile());
    if (!opened) throw std::runtime_error(opened.error().description());
    databases_ = std::move(*opened);
  }
  return databases_;
}

std::shared_ptr<eventprocessor::EventDatabase> EventProcessorTest::database() {
  // Asked anew on each call and not cached, since which database is current is decided by the
  // object at the path.
  return databases()->current();
}

std::shared_ptr<companions::RecordingFileInventory> EventProcessorTest::serveFileInventory() {
  auto standIn = std::make_shared<companions::RecordingFileInventory>();
  fileInventoryService_ = companions::ServedCompanion::serve(standIn);
  // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(fileInventoryService_);
  return standIn;
}

// Runs on a connection of its own, so it sees committed changes only. Each row is one line of the
// answer: a count of two is "2" and a line break.
std::string EventProcessorTest::query(const std::string& sql) const {
  return testing_support::sqliteTool(databaseFile(), sql);
}

std::vector<fs::path> EventProcessorTest::spooledEvents() const {
  std::vector<fs::path> files;
  // Iterating a folder that does not exist would throw; before the first event is spooled the
  // answer is simply an empty list.
  if (!fs::exists(readyFolder())) return files;
  // The iteration order is unspecified, so a test with several events must find them by content.
  for (const auto& entry : fs::directory_iterator(readyFolder()))
    if (entry.path().string().ends_with(".evt.xml")) files.push_back(entry.path());
  return files;
}

std::string EventProcessorTest::localSid() const {
  return AccountSecurityIdentifiers::user(*AccountSecurityIdentifiers::machineIdentifier(), 501)
      ->stringValue();
}

// The user number equals ada's and only the machine differs, so telling the two SIDs apart depends
// on the machine part.
std::string EventProcessorTest::foreignSid() const {
  return AccountSecurityIdentifiers::user(
             *AccountSecurityIdentifiers::machineIdentifier("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
             501)
      ->stringValue();
}

}  // namespace eventprocessor_test
