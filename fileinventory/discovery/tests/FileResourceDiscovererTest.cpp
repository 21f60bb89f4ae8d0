// The file resource discoverer on a real file hash database and real files.
#include <gtest/gtest.h>

#include "base/security/HashAlgorithm.h"
#include "base/server/events/ResourceType.h"
#include "base/xml/XmlTree.h"
#include "fileinventory/discovery/FileResourceDiscoverer.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/tests/FileInventoryFixture.h"

using namespace zv;
using namespace zv::fileinventory;
using namespace fileinventory_test;
namespace fs = std::filesystem;

namespace {

// The guid that marks a resourceTypeKey as a hash key. key() writes it by default, and the cases
// replace it to get a key of another type.
const std::string kHashType = "2244c832-3c51-4b26-9f8b-b2dfff449d9f";
const std::string kSha256 = HashAlgorithm::sha256().uuid().uuidString();
// Kept in braces because the answer is expected to carry the job's guid back in exactly this text.
const std::string kJob = "{0A0B0C0D-0000-4000-8000-00000000D15C}";

// Used for both directions: to build the job element and to read the discoverer's answer. It
// returns a value, so it cannot use ASSERT_TRUE, which needs a void function.
XmlElement element(const std::string& xml) {
  auto document = XmlDocument::parse(xml);
  EXPECT_TRUE(document) << xml;
  return *XmlElement::rootOf(XmlTree::adopt(std::move(*document)));
}

std::string resource(const std::string& keys,
                     const std::string& guid = "{5E5E5E5E-0000-4000-8000-000000000001}") {
  return "<resource guid='" + guid + "'>" + keys + "</resource>";
}
// One key in form B, which names its own type and algorithm. The attribute that holds the
// algorithm is a parameter because two names are accepted for it.
std::string key(const std::string& hash, const std::string& algorithm = kSha256,
                const std::string& algorithmAttribute = "AlgorithmId",
                const std::string& type = kHashType) {
  return "<resourceTypeKey guid='" + type + "' " + algorithmAttribute + "='" + algorithm +
         "' Hash='" + hash + "'/>";
}

class FileResourceDiscovererTest : public FileInventoryTest {
 protected:
  // Records the file as a scan does; its SHA-256 text.
  std::string record(const fs::path& file) {
    // The fixture's provider is expected to give exactly one digest per file, so front() is the
    // SHA-256 text that the jobs name.
    auto hashes =
        database_->updateHashes(file, std::nullopt, std::nullopt, services_->hashAlgorithmProvider);
    EXPECT_TRUE(hashes && hashes->size() == 1) << file;
    return hashes->front().hashBase64;
  }
  // Makes a new discoverer for each job, so what carries over between two calls in a test is the
  // database and the files, not the discoverer's own state.
  std::optional<XmlElement> discover(const std::string& resources) {
    FileResourceDiscoverer discoverer(*configuration_, *database_, services_->hashAlgorithmProvider,
                                      FileResourceDiscoverer::allInventors());
    const auto xml = discoverer.buildDiscoveryXml(
        element("<resourceDiscoverer guid='" + kJob + "'>" + resources + "</resourceDiscoverer>"));
    if (!xml) return std::nullopt;
    return element(*xml);
  }
  // The names of the reported files, in order.
  static std::vector<std::string> reported(const XmlElement& body) {
    std::vector<std::string> names;
    // The type filter leaves out resources of other types, such as folders. The type is compared
    // in its braced form here, while rows() looks for data classes by the plain UUID form.
    const auto items = body.select("//resourceItem[resource/resourceTypeGuid='" +
                                   ResourceType::file().rawValue.guidString() + "']/name");
    for (const auto& item : *items) names.push_back(item.text());
    return names;
  }
  static std::size_t rows(const XmlElement& body, const DataClass& dataClass) {
    return body.select("//dataClass[@guid='" + dataClass.rawValue.uuidString() + "']/row")->size();
  }
};

TEST_F(FileResourceDiscovererTest, ResourcesNameFilesByHashInEitherForm) {
  testing_support::writeFile(fixture_ / "tool.txt", "tool");
  testing_support::writeFile(fixture_ / "other.txt", "other");
  const auto toolHash = record(fixture_ / "tool.txt");
  const auto otherHash = record(fixture_ / "other.txt");
  // Gives tool.txt exactly one right and other.txt none, which is what makes the count of rights
  // rows at the end of this test predictable.
  ASSERT_TRUE(database_->updateRights(*database_->fileItem(fixture_ / "tool.txt", {}),
                                      {{"system.privilege.admin", true}}));

  // An empty list of files means that an answer without files is expected, not that no answer
  // comes; an empty line means that the log is not checked.
  struct Case {
    const char* label;
    std::string resources;
    std::vector<std::string> files;  // reported, in order
    std::string line;                // a line the case logs
  };
  // Form A collects the hashes in resourceTypeKeys containers, which may lie deeper in the
  // resource, and names no algorithm. Form B puts resourceTypeKey elements directly under the
  // resource, each with a type and an algorithm. In the case with a rejected algorithm both keys
  // fail: the first names an unknown id, the second puts the right id in braces.
  const Case cases[] = {
      {"form A, every hash of every container",
       resource("<resourceTypeKeys><resourceTypeKey Hash='" + toolHash +
                "'/></resourceTypeKeys><x><resourceTypeKeys><resourceTypeKey Hash='" + otherHash +
                "'/></resourceTypeKeys></x>"),
       {"tool.txt", "other.txt"},
       ""},
      {"form A with empty hashes only",
       resource(
           "<resourceTypeKeys><resourceTypeKey Hash=''/><resourceTypeKey/></resourceTypeKeys>"),
       {},
       "No files found to match hash"},
      {"form B: a key of another type is passed over",
       resource(key(otherHash, kSha256, "AlgorithmId", "6c047641-9435-486b-aae6-40be0a559a1e") +
                key(toolHash)),
       {"tool.txt"},
       ""},
      {"form B: AlgorithmId wins over AlgorithmGuid",
       resource("<resourceTypeKey guid='" + kHashType + "' AlgorithmId='" +
                HashAlgorithm::md5().uuid().uuidString() + "' AlgorithmGuid='not a guid' Hash='" +
                toolHash + "'/>"),
       {"tool.txt"},
       ""},
      {"form B: a rejected algorithm makes the key invalid",
       resource(key(otherHash, "00000000-0000-4000-8000-000000000000") +
                key(toolHash, "{" + kSha256 + "}")),
       {},
       "'resource' element has no valid child 'resourceTypeKey' element of type 'Hash'."},
      {"a resource without a GUID",
       resource(key(toolHash), "not a guid"),
       {},
       "Unable to parse required information from xml"},
      {"a resource nested deeper is ignored", "<x>" + resource(key(toolHash)) + "</x>", {}, ""},
      {"a file reached twice is one resource",
       resource(key(toolHash)) + resource(key(toolHash)),
       {"tool.txt"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a line logged by an earlier case could satisfy a later one.
    log_->clear();
    const auto body = discover(c.resources);
    // Asserted for the cases without files too: a job that matches nothing still gets a body, with
    // its guid in the params element.
    ASSERT_TRUE(body);
    EXPECT_EQ(body->firstChildElement("params")->attribute("resourceDiscovererGuid"), kJob);
    EXPECT_EQ(reported(*body), c.files);
    if (!c.line.empty()) {
      EXPECT_TRUE(log_->contains(c.line));
    }
  }

  // Reached twice: its rights and its first bytes twice.
  const auto twice = discover(resource(key(toolHash)) + resource(key(toolHash)));
  // Each of the two resource elements adds the one right again, so 2 x 1 = 2 rows, although the
  // cases above show the file itself reported once. The header rows double in the same way.
  EXPECT_EQ(rows(*twice, FileInventoryDataClass::fileRights()), 2u);
  EXPECT_EQ(rows(*twice, FileInventoryDataClass::rawFileHeader()), 2u);
  // This discoverer gets no inventors and a job without a guid. The job yields no XML, and both
  // conditions leave their line in the log.
  FileResourceDiscoverer discoverer(*configuration_, *database_, services_->hashAlgorithmProvider,
                                    {});
  EXPECT_FALSE(discoverer.buildDiscoveryXml(element("<resourceDiscoverer/>")));
  EXPECT_TRUE(log_->contains("Unable to get id of discoverer xml: <resourceDiscoverer/>"));
  EXPECT_TRUE(log_->contains("No inventors have been registered."));
}

TEST_F(FileResourceDiscovererTest, ChangedFilesAreRehashedAndVanishedOnesForgotten) {
  testing_support::writeFile(fixture_ / "changing", "first");
  const auto hash = record(fixture_ / "changing");
  testing_support::writeFile(fixture_ / "gone", "gone");
  const auto goneHash = record(fixture_ / "gone");
  // Removed only after it was recorded, so the database still knows a file that the disk no longer
  // has.
  fs::remove(fixture_ / "gone");

  // The stored date one millisecond older than the file: stale.
  const auto file = fs::last_write_time(fixture_ / "changing");
  fs::last_write_time(fixture_ / "changing", file + std::chrono::milliseconds(1));
  auto body = discover(resource(key(hash)) + resource(key(goneHash)));
  // Neither file is in this answer: one no longer matches its stored date, the other does not
  // exist.
  EXPECT_TRUE(reported(*body).empty());
  EXPECT_TRUE(log_->contains("File " + (fixture_ / "changing").string() +
                             " is out of date; recalculating hashes for resource discovery"));
  // The row of "gone" was deleted by the discovery itself, while the stale file kept its row.
  EXPECT_EQ(query("SELECT name FROM fileItem ORDER BY name"), "changing\n");

  // Only the date was moved and the content is still "first", so the new digest equals the old one
  // and the same key finds the file.
  body = discover(resource(key(hash)));  // hashed again: reported by the next job
  EXPECT_EQ(reported(*body), std::vector<std::string>{"changing"});
}

// A server job may name any number of hashes: each is bound, never pasted into SQL, and the
// lookup runs in chunks below SQLite's limit of host parameters.
TEST_F(FileResourceDiscovererTest, AJobOfAHundredThousandHashesFindsItsFiles) {
  testing_support::writeFile(fixture_ / "wanted", "wanted");
  const auto wanted = record(fixture_ / "wanted");
  std::string keys = "<resourceTypeKeys>";
  // The hashes are all different, so removing duplicates cannot shrink the list. The attribute is
  // in double quotes because each text contains a single quote, which would end a single-quoted
  // one.
  for (int i = 0; i < 100000; ++i)
    keys += "<resourceTypeKey Hash=\"" + std::to_string(i) + "') OR 1=1 --\"/>";
  keys += "<resourceTypeKey Hash='" + wanted + "'/><resourceTypeKey Hash='" + wanted + "'/>";
  keys += "</resourceTypeKeys>";
  const auto body = discover(resource(keys));
  ASSERT_TRUE(body);
  EXPECT_EQ(reported(*body), std::vector<std::string>{"wanted"});
  // The wanted hash stands twice in one resource and counts once, unlike the two separate
  // resources of the first test, which gave 2 rows.
  EXPECT_EQ(rows(*body, FileInventoryDataClass::rawFileHeader()),
            1u);  // the list was de-duplicated
}

}  // namespace
