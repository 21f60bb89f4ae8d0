#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/server/events/tests/EventSpoolFixture.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "platform/volumes/ScriptedVolumeService.h"
#include "testing/support/TestRoot.h"

namespace fileinventory_test {

inline const std::string kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
inline const std::string kPolicyId = "5E1F7A00-0000-4000-8000-000000000001";

// A file specification filter's XML: the folder (empty for any), the file names (";"-separated,
// empty for any), whether subfolders count, and the ids of its include filters.
std::string fileSpecification(const std::string& id, const std::string& filePath,
                              const std::string& fileSpec, bool includeSubdirectories = true,
                              const std::vector<std::string>& includeIds = {});

// What a shell tool prints for the bytes of a text, as Base64.
std::string shellDigestOfText(const std::string& tool, const std::string& text);

// A temporary root with the agent certificate set, the signing tool and a configuration with a
// platform id; the file hash database in its agent directory; the services a command works with,
// their volumes scripted (one fixture volume by default) and their client items served from
// `clientItems_`; and a fixture folder for the files to inventory.
class FileInventoryTest : public events_test::EventSpoolTest {
 protected:
  void SetUp() override;

  // The spooled event files, oldest first.
  std::vector<std::filesystem::path> spooledEvents() const;
  std::string query(const std::string& sql) const;
  // The mountinfo line of a volume.
  static std::string mountLine(int id, const std::filesystem::path& mountPath,
                               const std::string& type, const std::string& source);

  std::filesystem::path fixture_;
  std::shared_ptr<zv::fileinventory::FileHashDatabase> database_;
  std::shared_ptr<platform::ScriptedVolumeService> volumes_;
  std::map<zv::Uuid, std::string> clientItems_;
  std::unique_ptr<zv::fileinventory::FileInventoryServices> services_;
  testing_support::LogCapture log_;
};

}  // namespace fileinventory_test
