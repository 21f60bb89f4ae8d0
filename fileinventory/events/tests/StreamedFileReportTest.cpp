// A report written out as it is built signs to exactly the text of the same report built in
// memory, through the real signing tool and spool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/config/names/DataLoadingType.h"
#include "base/server/events/tests/EventSpoolFixture.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"
#include "fileinventory/events/StreamedFileReport.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::fileinventory;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace streamed_report_test {

const Uuid kSpec = *Uuid::parse("A1B2C3D4-0000-4000-8000-00000000000A");
const Uuid kPlatform = *Uuid::parse("0C1F3E55-7A2B-4D8E-9F60-123456789ABC");
const Uuid kPolicy = *Uuid::parse("9A3E5C1D-0B7F-4E2A-8C6D-1F2E3D4C5B6A");

// One input for both reports. The same objects feed the in-memory and the streamed run, so the two
// cannot differ through their data.
struct Reported {
  fs::path file;
  FileScanItem item;
  bool bundle = false;
};

FileScanItem scanItem(const std::string& name, std::vector<FileHash> hashes,
                      std::optional<std::vector<FileRight>> rights = std::nullopt) {
  FileItem item{1, name, 1, DatabaseDate(1700000000123ms), DatabaseDate(1700000000123ms)};
  return {item, std::move(hashes), std::move(rights)};
}

const ResourceType& typeOf(const Reported& reported) {
  return reported.bundle ? FileInventoryResourceType::applicationBundle() : ResourceType::file();
}

class StreamedFileReportTest : public events_test::EventSpoolTest {
 protected:
  // Takes the event out of the spool as it reads it. Both sends in the test below use one id and
  // so one file name; if the first file stayed, a second send that wrote nothing could pass for a
  // match.
  std::string spooledText(const Uuid& eventId) {
    const auto file = readyFolder() / (eventId.uuidString() + ".evt.xml");
    auto text = testing_support::readFile(file);
    fs::remove(file);
    return text;
  }

  HashAlgorithmProvider provider_{{HashAlgorithm::sha1(), HashAlgorithm::sha256()}};
  AgentIdentifier agent_{*Uuid::parse(events_test::kAgentId)};
};

TEST_F(StreamedFileReportTest, ItSignsToTheTextOfTheSameReportBuiltInMemory) {
  const std::vector<FileHash> hashes{FileHash(HashAlgorithm::sha1(), "c2hhMQ=="),
                                     FileHash(HashAlgorithm::sha256(), "c2hhMjU2")};
  // Files of one folder and of nested ones, a bundle reported as a file and a file inside it
  // (whose folder is the bundle's resource), rights, and names the XML must escape or that are
  // not ASCII.
  const std::vector<Reported> reported{
      {"/opt/tools/a", scanItem("a", hashes)},
      {"/opt/tools/b & <c> \"d\" 'e'", scanItem("b & <c> \"d\" 'e'", hashes, {{}})},
      {"/opt/tools/deeper/été\tline\nbreak\r",
       scanItem("été\tline\nbreak\r", hashes,
                {{{std::nullopt, std::nullopt, "right.one", false},
                  {std::nullopt, std::nullopt, "right.two", true}}})},
      {"/Applications/Demo.app", scanItem("Demo.app", hashes), true},
      {"/Applications/Demo.app/readme", scanItem("readme", {hashes.front()})},
      {"/opt/tools/c", scanItem("c", {})},
  };

  // This report is the reference: the filter first, then for each file the folder's reference and
  // a row that uses it.
  InventoryEvent inMemory(agent_);
  FileResources::addReportFilter(inMemory, kSpec);
  for (const auto& file : reported) {
    // The parent of readme is /Applications/Demo.app, which the entry before it has already added
    // as a bundle. That case arises only while the bundle stands before readme in the list.
    const int folder =
        FileResources::folderResourceRef(inMemory, file.file.parent_path(), provider_);
    FileResources::addReport(inMemory, file.file, kSpec, folder, file.item, typeOf(file));
  }
  // Both events get the same id, agent, platform and policy, so that only the way the body was
  // built can make a difference.
  const auto eventId = Uuid::random();
  ASSERT_TRUE(transport_->send(XmlEvent(eventId, agent_, kPlatform,
                                        DataLoadingType::defaultType(), kPolicy,
                                        inMemory.element())));
  const auto expected = spooledText(eventId);
  // Two empty texts would compare equal, so an empty reference has to stop the test here.
  ASSERT_FALSE(expected.empty());

  // Declared before the report and therefore destroyed after it: the folder outlives the report
  // that keeps its scratch files there.
  testing_support::TempDir scratch;
  auto streamed = StreamedFileReport::make(agent_, kSpec, scratch.path());
  ASSERT_TRUE(streamed);
  // No folder reference is passed here, unlike above: the report gets only the path and the
  // provider and has to work out the folder resources itself, in the same order, for the texts to
  // match.
  for (const auto& file : reported)
    ASSERT_TRUE(streamed->addReport(file.file, file.item, typeOf(file), provider_));
  // One row for each file added, whether or not its folder was new.
  EXPECT_EQ(streamed->rows(), reported.size());
  // The event and its parts go to send together. A part pairs a name with a callback that supplies
  // the text, as the next test shows with parts made by hand.
  ASSERT_TRUE(transport_->send(streamed->event(eventId, agent_.uuidValue(), kPlatform,
                                               DataLoadingType::defaultType(), kPolicy),
                               streamed->parts()));
  const auto text = spooledText(eventId);
  EXPECT_EQ(text, expected);
  // Its scratch files have no name: nothing is left in their folder.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// A part whose text cannot be had fails the send: nothing reaches the spool.
TEST_F(StreamedFileReportTest, APartThatCannotBeWrittenSendsNothing) {
  // The zvPart element is the place in the body for a part of that name.
  InventoryEvent body(agent_);
  body.resources()->appendElement("zvPart");
  // This part has its place in the body, but its callback reports a full disk.
  const std::vector<EventBodyPart> failing{
      {"zvPart", [](int) -> std::expected<void, std::error_code> {
         return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
       }}};
  // Here the callback succeeds, but the body has no zvNowhere element where its text could go.
  const std::vector<EventBodyPart> unplaced{
      {"zvNowhere", [](int) -> std::expected<void, std::error_code> { return {}; }}};
  for (const auto* parts : {&failing, &unplaced}) {
    // One capture for each round, so that each of the two failures has to log its own line.
    testing_support::LogCapture log;
    EXPECT_FALSE(transport_->send(XmlEvent(Uuid::random(), agent_, kPlatform,
                                           DataLoadingType::defaultType(), kPolicy,
                                           body.element()),
                                  *parts));
    EXPECT_TRUE(log->contains("Error signing event: "));
    EXPECT_TRUE(fs::is_empty(readyFolder()) || !fs::exists(readyFolder()));
  }
}

}  // namespace streamed_report_test
