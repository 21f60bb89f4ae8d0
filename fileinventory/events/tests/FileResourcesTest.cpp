/*
 * Checks the XML that FileResources adds to an inventory event: folder and file resources, report
 * and discovery rows, rights rows and the report filter. The fixture gives each test an empty
 * event and a provider for SHA-1 and SHA-256. A test first gets a folder's reference, passes it to
 * the calls that add files, and then queries the event's element tree with XPath through two small
 * helpers. The time test needs no event and works on the process's time zone instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"

using namespace zv;
using namespace zv::fileinventory;
using namespace std::chrono_literals;

namespace {

const AgentIdentifier kAgent(*Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
const Uuid kSpec = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000a");

FileScanItem scanItem(const std::string& name, std::optional<std::vector<FileRight>> rights) {
  FileItem item{1, name, 1, DatabaseDate(1700000000123ms), DatabaseDate(1700000000123ms)};
  return {item, {FileHash(HashAlgorithm::sha1(), "c2hhMQ==")}, std::move(rights)};
}

// A query that yields no value counts as 0, just like one without matches. The rights path
// expected to give 0 in the first test is the one that gives 2 in the second.
std::size_t count(const InventoryEvent& event, const std::string& xpath) {
  const auto found = event.element().select(xpath);
  return found ? found->size() : 0;
}

// Looks at the first match only. No match and a missing attribute both give an empty string.
std::string attribute(const InventoryEvent& event, const std::string& xpath,
                      const std::string& name) {
  const auto found = event.element().select(xpath);
  return found && !found->empty() ? found->front().attribute(name).value_or("") : "";
}

class FileResourcesTest : public ::testing::Test {
 protected:
  InventoryEvent event_{kAgent};
  HashAlgorithmProvider provider_{{HashAlgorithm::sha1(), HashAlgorithm::sha256()}};
};

TEST_F(FileResourcesTest, FilesOfOneFolderShareItsResource) {
  const int folder = FileResources::folderResourceRef(event_, "/opt/tools/", provider_);
  // The trailing slash must not make a second folder: both spellings give the same reference.
  EXPECT_EQ(FileResources::folderResourceRef(event_, "/opt/tools", provider_), folder);
  FileResources::addReportFilter(event_, kSpec);
  FileResources::addReport(event_, "/opt/tools/a", kSpec, folder, scanItem("a", std::nullopt),
                           ResourceType::file());
  // The braces make a list that is present but empty, unlike the std::nullopt given for "a".
  FileResources::addReport(event_, "/opt/tools/b", kSpec, folder, scanItem("b", {{}}),
                           ResourceType::file());

  EXPECT_EQ(count(event_, "//resourceItem"), 4u);  // the agent, the folder, two files
  EXPECT_EQ(count(event_, "//row/resourceRef[@col='c3'][@ref='" + std::to_string(folder) + "']"),
            2u);
  const auto filter = event_.element().select("//dataClass/filter");
  ASSERT_TRUE(filter && filter->size() == 1);
  // kSpec was parsed from lower-case digits, yet the filter and the rows both write it in upper
  // case.
  EXPECT_EQ(filter->front().text(), "FilterGuid='A1B2C3D4-0000-4000-8000-00000000000A'");
  EXPECT_EQ(attribute(event_, "//row", "c1"), "A1B2C3D4-0000-4000-8000-00000000000A");
  EXPECT_EQ(attribute(event_, "//row", "c4"), "a");
  // Neither an absent nor an empty list of rights adds a rights row.
  EXPECT_EQ(count(event_, "//dataClass[@guid='45E20E7D-B130-4E0E-A2E4-3E5F09EC9BDE']/row"), 0u);
  // The folder is named by its whole path and carries the digests of that path.
  const auto folderHash = provider_.allHashesOfString("/opt/tools").at(HashAlgorithm::sha1());
  EXPECT_EQ(count(event_, "//resourceItem[name='/opt/tools']//*[@Hash='" + folderHash + "']"), 1u);
}

TEST_F(FileResourcesTest, AFileAddedTwiceIsOneResourceWhoseRightsAddUp) {
  const std::vector<FileRight> rights = {{1, 1, "system.privilege.admin", true}};
  const int folder = FileResources::folderResourceRef(event_, "/opt", provider_);
  FileResources::addDiscoveredResource(event_, "/opt/tool", folder, scanItem("tool", rights),
                                       ResourceType::file());
  FileResources::addDiscoveredResource(event_, "/opt/tool", folder, scanItem("tool", rights),
                                       ResourceType::file());
  // The agent, the folder and one file: the second call finds the resource the first one made.
  EXPECT_EQ(count(event_, "//resourceItem"), 3u);
  // Rows are not merged as resources are: each of the two calls adds its own row, and one more for
  // its single right.
  EXPECT_EQ(count(event_, "//dataClass[@guid='4E846B85-A140-48F9-AE85-E3DF47D7A748']/row"), 2u);
  EXPECT_EQ(count(event_, "//dataClass[@guid='45E20E7D-B130-4E0E-A2E4-3E5F09EC9BDE']/row"), 2u);
  EXPECT_EQ(
      attribute(event_, "//dataClass[@guid='45E20E7D-B130-4E0E-A2E4-3E5F09EC9BDE']/row", "c2"),
      "1");
  // A bundle reported as a file is the folder resource of what lies directly inside it.
  FileResources::addDiscoveredResource(event_, "/Applications/Demo.app", folder,
                                       scanItem("Demo.app", std::nullopt),
                                       FileInventoryResourceType::applicationBundle());
  // Counted with the bundle already in the event, so a resource made by the next call would show.
  const auto before = count(event_, "//resourceItem");
  FileResources::folderResourceRef(event_, "/Applications/Demo.app", provider_);
  EXPECT_EQ(count(event_, "//resourceItem"), before);
}

TEST_F(FileResourcesTest, LastWriteTimesAreWrittenInTheLocalZone) {
  const char* zone = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv points to.
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  const auto text = FileResources::lastModifiedDateText(DatabaseDate(1700000000123ms));
  // Restored before the check below, as the zone is shared by the whole process. A variable that
  // was unset is unset again, because an empty TZ means UTC rather than the system's zone.
  if (zone)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // 1700000000 s is 22:13:20 UTC on 14 November; 5 h 30 min more crosses midnight to 03:43:20 on
  // the 15th, and the 123 ms are dropped.
  EXPECT_EQ(text, "2023-11-15 03:43:20");  // 22:13:20 UTC
}

}  // namespace
