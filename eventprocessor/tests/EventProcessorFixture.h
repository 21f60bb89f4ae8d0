#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/server/events/tests/EventSpoolFixture.h"
#include "enforcement/execution/QELEventController.h"
#include "eventprocessor/database/EventDatabase.h"
#include "eventprocessor/database/EventDatabaseAtPath.h"
#include "testing/companions/ServedCompanion.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TempDir.h"

namespace eventprocessor_test {

// A temporary root with the agent certificate, the signing tool, a configuration with agent
// and platform ids, local accounts in a fixture folder ("ada" is user 501), fixed machine
// facts, and the event database made by the enforcement framework's writer with a fixed clock.
class EventProcessorTest : public events_test::EventSpoolTest {
 protected:
  static constexpr const char* kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
  static constexpr const char* kLocalPolicy = "9a3e5c1d-0b7f-4e2a-8c6d-1f2e3d4c5b6a";
  // 2026-03-04T05:06:07.089Z
  static constexpr std::chrono::milliseconds kWrittenAt{1772600767089};

  void SetUp() override;
  void TearDown() override;

  // The configuration with the agent and platform ids.
  void makeConfiguration();
  std::filesystem::path databaseFile() const;
  // The enforcement framework's writer on the database file.
  qel::QELEventController& writer();
  // The processor's view of the database file, and the database at the path it has open.
  std::shared_ptr<zv::eventprocessor::EventDatabaseAtPath> databases();
  std::shared_ptr<zv::eventprocessor::EventDatabase> database();
  // Serves the recording file inventory daemon until the test ends.
  std::shared_ptr<companions::RecordingFileInventory> serveFileInventory();

  // The sqlite3 tool's answer for one query.
  std::string query(const std::string& sql) const;
  std::vector<std::filesystem::path> spooledEvents() const;

  std::string localSid() const;    // ada's
  std::string foreignSid() const;  // user 501 of another machine

  std::unique_ptr<zv::AgentConfiguration> agentConfiguration_;
  testing_support::ScopedMachineFacts facts_;
  testing_support::LogCapture log_;

 private:
  testing_support::TempDir accounts_;
  std::unique_ptr<qel::QELEventController> writer_;
  std::shared_ptr<zv::eventprocessor::EventDatabaseAtPath> databases_;
  std::unique_ptr<companions::ServedCompanion> fileInventoryService_;
};

}  // namespace eventprocessor_test
