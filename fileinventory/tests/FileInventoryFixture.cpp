/*
 * Builds the environment in which the inventory commands run inside a test process, and the
 * helpers that read back what they did. Set-up opens a real hash database below the temporary root
 * and joins it with scripted volumes, a borrowed transport and a lookup of client items into one
 * services object. The helpers then read the database file and the spool folder directly, so tests
 * judge what reached the disk.
 */
#include "fileinventory/tests/FileInventoryFixture.h"

#include <cstdio>
#include <fstream>

#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "testing/support/SqliteTool.h"

namespace fileinventory_test {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::fileinventory;

// The values are put into the XML as they are, so they must not hold characters such as "&" or
// "<". With no include ids the IncludeFilterIds element is written empty.
std::string fileSpecification(const std::string& id, const std::string& filePath,
                              const std::string& fileSpec, bool includeSubdirectories,
                              const std::vector<std::string>& includeIds) {
  std::string includes;
  for (const auto& include : includeIds) includes += "<a:guid>" + include + "</a:guid>";
  return R"(<?xml version="1.0" encoding="utf-8"?>
<FileSpecificationFilterContract xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/" xmlns:sdcac="http://schemas.velmora.com/dc/Agent/ClientItems/">
  <sdcac:ItemId>)" +
         id + "</sdcac:ItemId>\n  <sdcac:Name>Files " + id + "</sdcac:Name>\n  <FilePath>" +
         filePath + "</FilePath>\n  <FileSpec>" + fileSpec +
         "</FileSpec>\n  <IncludeSubdirectories>" + (includeSubdirectories ? "true" : "false") +
         "</IncludeSubdirectories>\n  <IncludeFilterIds "
         "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\">" +
         includes + "</IncludeFilterIds>\n</FileSpecificationFilterContract>\n";
}

// The tool reads the text from standard input and prints the hex digest, a space and more, so the
// part before the first space is converted. For sha256sum, 64 hex digits become 32 bytes and then
// 44 Base64 characters. No output, or output that is not hexadecimal, gives an empty string.
std::string shellDigestOfText(const std::string& tool, const std::string& text) {
  const auto file = fs::temp_directory_path() / ("zvdigest-" + Uuid::random().uuidString());
  std::ofstream(file, std::ios::binary) << text;
  std::FILE* pipe = ::popen((tool + " < '" + file.string() + "'").c_str(), "r");
  char hex[200] = {};
  const bool read = pipe && std::fgets(hex, sizeof hex, pipe) != nullptr;
  if (pipe) ::pclose(pipe);
  fs::remove(file);
  if (!read) return {};
  const std::string_view line(hex);
  const auto bytes = hexadecimalBytes(line.substr(0, line.find(' ')));
  return bytes ? base64Encode(*bytes) : std::string();
}

void FileInventoryTest::SetUp() {
  EventSpoolTest::SetUp();
  configuration_->updatePlatformId(Uuid::parse(kPlatformId));
  // The canonical path has no symbolic links in it. Tests compare paths and digests of paths as
  // text, so two spellings of one folder would not match.
  fixture_ = fs::canonical(root_.path()) / "fixture";
  fs::create_directories(fixture_);
  auto database = FileHashDatabase::open(*Uuid::parse(kPlatformId), "server.example",
                                         root_ / configuration_->agentDirectory());
  ASSERT_TRUE(database) << database.error().description();
  database_ = *database;
  volumes_ = std::make_shared<platform::ScriptedVolumeService>();
  volumes_->setMountInfo(mountLine(30, fixture_, "ext4", "/dev/fixture1"));
  // The transport lives as long as the test; the services only borrow it.
  const std::shared_ptr<const EventTransporter> transport(transport_.get(),
                                                          [](const EventTransporter*) {});
  services_ = std::make_unique<FileInventoryServices>(FileInventoryServices{
      *configuration_, database_, HashAlgorithmProvider({HashAlgorithm::sha256()}), volumes_,
      [transport] { return transport; },
      [this](const platform::Logger&) -> FileInventoryResolver::XmlLookup {
        // The map is read when an id is looked up, not here, so a test may fill `clientItems_`
        // after set-up.
        return [this](const Uuid& id) -> std::optional<std::string> {
          const auto found = clientItems_.find(id);
          if (found == clientItems_.end()) return std::nullopt;
          return found->second;
        };
      }});
}

// Files with the same time are ordered by path, as the pairs compare time first. A ready folder
// that does not exist yet gives an empty list instead of an exception.
std::vector<fs::path> FileInventoryTest::spooledEvents() const {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(readyFolder(), error))
    if (entry.path().extension() == ".xml")
      found.emplace_back(entry.last_write_time(), entry.path());
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& [time, path] : found) files.push_back(std::move(path));
  return files;
}

std::string FileInventoryTest::query(const std::string& sql) const {
  return testing_support::sqliteTool(database_->databaseFile(), sql);
}

// For id 30 this gives "30 1 8:30 / <path> rw,relatime shared:1 - ext4 /dev/fixture1 rw". Fields
// are separated by spaces, so the path must not contain one.
std::string FileInventoryTest::mountLine(int id, const fs::path& mountPath, const std::string& type,
                                         const std::string& source) {
  return std::to_string(id) + " 1 8:" + std::to_string(id) + " / " + mountPath.string() +
         " rw,relatime shared:1 - " + type + " " + source + " rw\n";
}

}  // namespace fileinventory_test
