// The scan and location inventories run in the test's process on a fixture tree, with the real
// file hash database and the real signed spool.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/server/signing/tests/SigningTestMaterial.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"
#include "base/xml/XmlTree.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/commands/FileLocationInventoryCommand.h"
#include "fileinventory/commands/FileScanInventoryCommand.h"
#include "fileinventory/database/FileUrl.h"
#include "fileinventory/hashing/DirectoryHasher.h"
#include "fileinventory/tests/FileInventoryFixture.h"
#include "testing/support/FifoAtPath.h"

using namespace zv;
using namespace zv::fileinventory;
using namespace fileinventory_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The first two ids name specifications that choose what a scan records, the last two those that
// choose what it reports. The report ids are searched for as FilterGuid values in the spooled
// events, so they have to differ from each other.
const std::string kFilesA = "A0000000-0000-4000-8000-00000000000A";
const std::string kEverything = "A0000000-0000-4000-8000-0000000000EE";
const std::string kReportAll = "B0000000-0000-4000-8000-0000000000A1";
const std::string kReportBin = "B0000000-0000-4000-8000-0000000000B1";

// bind creates the socket file, and closing the descriptor does not remove it. What stays is a
// directory entry of socket type with no listener behind it, which a scan must pass over.
void bindSocket(const fs::path& path) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(sock);
}

// Runs the commands directly on the services the fixture built. Results are then checked in three
// places: rows in the database file, signed event files in the spool, and lines in the captured
// log.
class FileInventoryCommandsTest : public FileInventoryTest {
 protected:
  Uuid policy() const { return *Uuid::parse(kPolicyId); }
  // A new command is built for each call on the same services, so a second scan finds the rows the
  // first one left. `files` decides what is hashed and recorded; `reports` decides which of it is
  // reported, with one event per specification and none for an empty list.
  void scan(const std::vector<std::string>& files, const std::vector<std::string>& reports) {
    FileScanInventoryCommand(*services_, policy()).run(files, reports);
  }
  void locate(const std::vector<std::string>& files) {
    FileLocationInventoryCommand(*services_, policy()).run(files);
  }
  std::string everything() const { return fileSpecification(kEverything, fixture_.string(), ""); }
  // The expected order is by byte value, so capitals come before small letters: "Demo.app" stands
  // before "demo". Every row ends in a line break, the last one included.
  std::string recordedNames() const { return query("SELECT name FROM fileItem ORDER BY name"); }
  // The path's own digest, written as a placeholder in golden files.
  std::pair<std::string, std::string> folderDigest(const std::string& relative) const {
    // Appending an empty path would add a trailing slash, and the digest of "/x/fixture/" differs
    // from that of "/x/fixture". The root folder is therefore used as it stands.
    const auto path = relative.empty() ? fixture_ : fixture_ / relative;
    return {shellDigestOfText("sha256sum", path.string()), "@DIGEST(" + relative + ")@"};
  }
  // With ZV_UPDATE_GOLDEN set, the body replaces the golden file before the comparison, which then
  // passes. The temporary stream closes at the end of its statement, so the read that follows sees
  // the whole text.
  void expectGolden(const std::string& name, const std::string& body) {
    const fs::path golden = fs::path(ZV_FILEINVENTORY_TESTS) / "golden" / name;
    if (std::getenv("ZV_UPDATE_GOLDEN")) std::ofstream(golden) << body;
    EXPECT_EQ(body, readFile(golden));
  }
  // Gives the oldest event holding the text, or an empty string when there is none. A check that
  // something is absent passes on an empty string too, so pair it with a check that something is
  // present.
  std::string eventWith(const std::string& text) const {
    for (const auto& file : spooledEvents()) {
      const auto content = readFile(file);
      if (content.find(text) != std::string::npos) return content;
    }
    return {};
  }
};

// The first scan covers recording, bundle hashing, signing and reporting; the second, on an
// unchanged tree, covers reuse of the recorded hashes.
TEST_F(FileInventoryCommandsTest, AScanRecordsMatchingFilesOnceAndReportsThemPerSpecification) {
  writeFile(fixture_ / "a/x.txt", "alpha");
  writeFile(fixture_ / "a/y.bin", "bravo");  // met by the first walk, which takes only .txt
  writeFile(fixture_ / "b/z.bin", "charlie");
  writeFile(fixture_ / "Demo.app/Contents/Info.plist", "<plist/>");
  writeFile(fixture_ / "Demo.app/Contents/MacOS/demo", "delta");
  writeFile(root_.path() / "outside/hidden.txt", "echo");
  // A link to a folder outside the scanned tree. hidden.txt would show up among the recorded names
  // if the walk went through it.
  fs::create_directory_symlink(root_.path() / "outside", fixture_ / "linked");

  scan({fileSpecification(kFilesA, (fixture_ / "a").string(), "*.txt"), everything()},
       {fileSpecification(kReportAll, fixture_.string(), ""),
        fileSpecification(kReportBin, fixture_.string(), "*.bin")});

  // x.txt matches both specifications but has one row. y.bin has none: the walk for the second
  // specification does not take it up again, although that one accepts any name. The files inside
  // the bundle are recorded beside the bundle itself.
  EXPECT_EQ(recordedNames(), "Demo.app\nInfo.plist\ndemo\nx.txt\nz.bin\n");
  // The bundle is one file hashed as its tree.
  const auto bundleHash =
      DirectoryHasher(fixture_ / "Demo.app", {}, services_->hashAlgorithmProvider)
          .computeHashes()
          .at(HashAlgorithm::sha256());
  // The fixture's hash provider knows SHA-256 alone, so the join is expected to give a single row
  // for the bundle.
  EXPECT_EQ(query("SELECT hashBase64 FROM fileHash JOIN fileItem ON fileItem.id = fileItemId "
                  "WHERE name = 'Demo.app'"),
            bundleHash + "\n");

  const auto spooled = spooledEvents();
  ASSERT_EQ(spooled.size(), 2u);
  for (const auto& file : spooled)
    EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), readFile(file)));
  const auto all = eventWith("FilterGuid='" + kReportAll + "'");
  // The temporary root changes with each run, and with it every path and every digest of a path.
  // These values are swapped for placeholders, as are the bundle's hash and the agent id, so that
  // the body can be compared with a fixed file.
  expectGolden("scan-report.xml", events_test::canonicalBody(
                                      all, {{bundleHash, "@DIGEST(Demo.app tree)@"},
                                            folderDigest(""),
                                            folderDigest("a"),
                                            folderDigest("b"),
                                            folderDigest("Demo.app/Contents"),
                                            folderDigest("Demo.app/Contents/MacOS"),
                                            {fixture_.string(), "@FIXTURE@"},
                                            {configuration_->agentId().guidString(), "@AGENT@"}}));
  const auto binaries = eventWith("FilterGuid='" + kReportBin + "'");
  // This has to hold for the next check to mean anything, since a missing event would come back as
  // an empty string that lacks x.txt as well.
  EXPECT_NE(binaries.find("z.bin"), std::string::npos);
  EXPECT_EQ(binaries.find("x.txt"), std::string::npos);
  EXPECT_NE(all.find(kPolicyId), std::string::npos);

  // Nothing changed: nothing is hashed again, and the files are reported from the database.
  const auto hashRows = query("SELECT id, hashBase64 FROM fileHash ORDER BY id");
  // Without this, lines from the first scan would still be in the log and decide the two log
  // checks below.
  log_->clear();
  scan({fileSpecification(kFilesA, (fixture_ / "a").string(), "*.txt"), everything()},
       {fileSpecification(kReportAll, fixture_.string(), "")});
  // Ids are compared along with the hashes, so a row deleted and written again under a new id
  // would be noticed even if its hash were the same.
  EXPECT_EQ(query("SELECT id, hashBase64 FROM fileHash ORDER BY id"), hashRows);
  EXPECT_FALSE(log_->contains("to hash database."));
  EXPECT_TRUE(log_->contains("is already up-to-date."));
  // Two events from the first scan are still in the spool, and the single reporting specification
  // of the second adds one: 2 + 1 = 3.
  EXPECT_EQ(spooledEvents().size(), 3u);
}

// An empty folder in the specification makes the scan start from the volumes in the mount table
// instead of from a given path.
TEST_F(FileInventoryCommandsTest, ScansWithoutAFolderWalkOnlyTheFixedVolumes) {
  writeFile(fixture_ / "kept.bin", "on the fixed volume");
  const testing_support::TempDir memory("zvtmpfs"), share("zvnfs");
  writeFile(memory / "lost.bin", "on a memory file system");
  writeFile(share / "remote.bin", "on a network share");
  // The table is only text handed to the scripted service; nothing is mounted. The folders are
  // ordinary temporary ones, so what keeps lost.bin and remote.bin out is the type on their lines,
  // tmpfs and nfs, where the fixture's says ext4.
  volumes_->setMountInfo(mountLine(30, fixture_, "ext4", "/dev/fixture1") +
                         mountLine(31, memory.path(), "tmpfs", "tmpfs") +
                         mountLine(32, share.path(), "nfs", "server:/export") +
                         mountLine(33, "/proc", "proc", "proc"));
  scan({fileSpecification(kEverything, "", "*.bin")}, {});
  EXPECT_EQ(recordedNames(), "kept.bin\n");
  EXPECT_TRUE(spooledEvents().empty());  // no reporting specification, no event
}

// Puts entries that could hang or end a walk between two plain files and expects just the plain
// ones to be recorded.
TEST_F(FileInventoryCommandsTest, SpecialFilesAndDeepTreesNeitherBlockNorStopTheScan) {
  writeFile(fixture_ / "first.bin", "first");
  // Opening a FIFO for reading blocks until a writer comes, so the scan has to tell its type
  // without opening it, both here and through fifo-link.bin below.
  const testing_support::FifoAtPath fifo(fixture_ / "fifo.bin");
  bindSocket(fixture_ / "socket.bin");
  // Reading /dev/zero has no end, so hashing through this link would run for ever.
  fs::create_symlink("/dev/zero", fixture_ / "zero.bin");
  fs::create_symlink(fifo.path(), fixture_ / "fifo-link.bin");
  auto deep = fixture_;
  // Each level adds the two characters "/d", so 2000 levels add 4000 to the fixture's own path.
  // Linux accepts paths of up to 4096 bytes with the closing null, so under a long temporary root
  // mkdir fails before the last level and the loop stops there.
  for (int level = 0; level < 2000; ++level) {
    deep /= "d";
    if (::mkdir(deep.c_str(), 0755) != 0) break;  // beyond PATH_MAX
  }
  writeFile(fixture_ / "last.bin", "last");

  EXPECT_TRUE(fifo.returnsPromptly(
      [&] { scan({fileSpecification(kEverything, fixture_.string(), "*.bin")}, {}); }, 120s));
  EXPECT_EQ(recordedNames(), "first.bin\nlast.bin\n");
  // The log line is not required when the whole tree fits: a fixture path of 60 characters gives
  // 4060 at the deepest level, which is below 4096.
  EXPECT_TRUE(log_->contains("its path is longer than PATH_MAX") ||
              fixture_.string().size() + 4000 < 4096);
}

// The reporting specifications' wildcards take a name holding a line break as any other.
TEST_F(FileInventoryCommandsTest, ANameHoldingALineBreakIsReportedByTheWildcardsItMatches) {
  const std::string name = "new\nline.sh";
  writeFile(fixture_ / name, "#!/bin/sh\n");
  writeFile(fixture_ / "plain.sh", "#!/bin/sh\n");
  // The scan's own pattern takes both files. Of the two reporting patterns, "*.sh" has to match
  // across the line break, and in "new?line.*" the question mark has to stand for the break
  // itself.
  scan({fileSpecification(kFilesA, fixture_.string(), "*.sh")},
       {fileSpecification(kReportAll, fixture_.string(), "*.sh"),
        fileSpecification(kReportBin, fixture_.string(), "new?line.*")});

  EXPECT_EQ(recordedNames(), name + "\nplain.sh\n");
  const auto spooled = spooledEvents();
  ASSERT_EQ(spooled.size(), 2u);
  for (const auto& [specification, names] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {kReportAll, {name, "plain.sh"}}, {kReportBin, {name}}}) {
    auto document = XmlDocument::parse(eventWith("FilterGuid='" + specification + "'"));
    ASSERT_TRUE(document) << specification;
    const auto root = XmlElement::rootOf(XmlTree::adopt(std::move(*document)));
    // local-name() matches rows whatever namespace they are in. In a scan report the file name is
    // in c4, and asking for that attribute leaves out rows of other kinds.
    const auto rows = root->select("//*[local-name()='row'][@c4]");
    ASSERT_TRUE(rows);
    std::vector<std::string> reported;
    for (const auto& row : *rows) reported.push_back(*row.attribute("c4"));
    // An XML parser turns a raw line break inside an attribute into a space. Getting the name back
    // unchanged therefore also shows that the break was written as a character reference.
    EXPECT_EQ(reported, names) << specification;
  }
}

// A link is followed only to a regular file below the scanned folder, on a file system the walk
// enters: one elsewhere (a root-only file standing for /etc/shadow, /proc) is neither read nor
// recorded, whatever the file specification takes.
TEST_F(FileInventoryCommandsTest, LinksAreFollowedOnlyToFilesWithinTheScansReach) {
  writeFile(root_.path() / "etc/shadow", "root:$6$secret:19000::::::\n");
  ::chmod((root_.path() / "etc/shadow").c_str(), 0600);
  writeFile(fixture_ / "pruned/target.bin", "reached through a link");
  fs::create_symlink(root_.path() / "etc/shadow", fixture_ / "shadow.bin");
  // A link to a link: its direct target lies in the scanned folder, but the file at the end of the
  // chain does not, so the final target has to decide.
  fs::create_symlink("shadow.bin", fixture_ / "chain.bin");
  fs::create_symlink("/proc/version", fixture_ / "version.bin");
  // The one link that qualifies: its target is a regular file, lies below the scanned folder and
  // is on the same file system.
  fs::create_symlink("pruned/target.bin", fixture_ / "inside.bin");
  // This target is within reach but is not a regular file, so following the link and opening it
  // would block.
  const testing_support::FifoAtPath fifo(fixture_ / "pruned/fifo");
  fs::create_symlink("pruned/fifo", fixture_ / "fifo.bin");

  // Without subfolders the walk leaves "pruned" out; an empty file specification takes any name
  // in any folder, so only the link's reach decides.
  EXPECT_TRUE(fifo.returnsPromptly(
      [&] { scan({fileSpecification(kFilesA, fixture_.string(), "", false)}, {}); }, 120s));
  // The row carries the target's name, not inside.bin, and the folder checked next is the target's
  // as well. The link leaves no row of its own.
  EXPECT_EQ(recordedNames(), "target.bin\n");
  EXPECT_EQ(query("SELECT path FROM fileDirectory"),
            fileUrlText((fixture_ / "pruned").string(), true) + "\n");
  EXPECT_TRUE(log_->contains("Not following " + (fixture_ / "shadow.bin").string()));
}

// A folder bound below itself, and a memory file system mounted inside the tree, in a mount
// namespace of a child process of its own.
TEST_F(FileInventoryCommandsTest, AWalkNeitherLoopsThroughABindMountNorEntersOtherVolumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  writeFile(fixture_ / "loop/seen.bin", "once");
  fs::create_directories(fixture_ / "loop/inner");
  fs::create_directories(fixture_ / "memory");
  // The mounts are made in a child so that they disappear with its namespace. Test failures raised
  // there would not reach the parent, so the exit status carries the result: 0 for the expected
  // rows, 1 for others, 77 when the mounts could not be made.
  const pid_t child = ::fork();
  if (child == 0) {
    // A new namespace starts with the propagation settings of the old one. Making every mount
    // private first keeps the mounts below from spreading back to the system's own table.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      ::_exit(77);
    // The bind shows the fixture a second time below itself, so seen.bin also appears as
    // loop/inner/loop/seen.bin. Both paths report the same device number, so comparing devices
    // alone would not reveal the mount.
    if (::mount(fixture_.c_str(), (fixture_ / "loop/inner").c_str(), nullptr, MS_BIND, nullptr))
      ::_exit(77);
    if (::mount("zvtest", (fixture_ / "memory").c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
    // Written after the mount, so the file lies on the tmpfs; written earlier, it would be hidden
    // beneath it.
    writeFile(fixture_ / "memory/unseen.bin", "in memory");
    // Below the scanned folder, but on a file system the walk does not enter.
    fs::create_symlink("memory/unseen.bin", fixture_ / "linked.bin");
    scan({fileSpecification(kEverything, fixture_.string(), "*.bin")}, {});
    ::_exit(recordedNames() == "seen.bin\n" ? 0 : 1);
  }
  int status = 0;
  // Polls without blocking so that a walk that never ends cannot hang the test: 6000 rounds of 10
  // ms allow about 60 seconds.
  for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited > 6000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // FAIL leaves the test at once, which is why the child is killed and reaped before it.
      FAIL() << "the walk did not finish";
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << query("SELECT name FROM fileItem");
}

// Records six files, changes the state of four on disk, then runs the location inventory and
// checks what it keeps, re-hashes, deletes and reports.
TEST_F(FileInventoryCommandsTest, LocationReportsCurrentFilesAndMendsGoneChangedAndFolders) {
  // XML 1.0 does not allow the character 0x01, and "]]>" would end a CDATA section, so this name
  // tests how the report is written. The hex escape stops at the bracket, which is not a hex
  // digit.
  const std::string odd = std::string("odd\x01]]>name.bin");
  for (const auto& name : {"current.bin", "touched.bin", "deleted.bin", "folder.bin"})
    writeFile(fixture_ / name, name);
  writeFile(fixture_ / odd, "odd");
  writeFile(root_.path() / "elsewhere/untouched.bin", "not matched");
  scan({everything(), fileSpecification(kFilesA, (root_.path() / "elsewhere").string(), "")}, {});
  ASSERT_EQ(recordedNames(),
            "current.bin\ndeleted.bin\nfolder.bin\n" + odd + "\ntouched.bin\nuntouched.bin\n");
  const auto current = *database_->containsHashes(fixture_ / "current.bin", {});
  ASSERT_TRUE(database_->updateRights(*current.item, {{"system.privilege.admin", true}}));
  const auto touched = *database_->containsHashes(fixture_ / "touched.bin", {});
  // A right on the file that is about to change. It is expected to go when the file is hashed
  // anew, while the right on current.bin stays.
  ASSERT_TRUE(database_->updateRights(*touched.item, {{"dropped", false}}));
  const auto touchedHash = query("SELECT hashBase64 FROM fileHash WHERE fileItemId = " +
                                 std::to_string(*touched.item->id));
  writeFile(fixture_ / "touched.bin", "changed since");
  // Done after the write, which sets the time itself. An hour's difference cannot be lost to a
  // coarse file system clock, so the change is sure to show in the time stamp.
  fs::last_write_time(fixture_ / "touched.bin", fs::file_time_type::clock::now() + 1h);
  fs::remove(fixture_ / "deleted.bin");
  fs::remove(fixture_ / "folder.bin");
  // The path still exists but is now a folder, which is a different case from deleted.bin, whose
  // path is gone.
  fs::create_directories(fixture_ / "folder.bin");
  fs::remove(root_.path() / "elsewhere/untouched.bin");  // gone from a folder that does not match
  // Empties the spool so that the count below covers the location run alone.
  for (const auto& file : spooledEvents()) fs::remove(file);

  locate({everything()});

  // Only deleted.bin has lost its row. folder.bin is skipped with a log line, and untouched.bin
  // stays although its file is gone, because no specification of this run covers its folder.
  EXPECT_EQ(recordedNames(), "current.bin\nfolder.bin\n" + odd + "\ntouched.bin\nuntouched.bin\n");
  // The lookup by the old id still finds a row, so the file's item was kept and just its hash
  // replaced.
  EXPECT_NE(query("SELECT hashBase64 FROM fileHash WHERE fileItemId = " +
                  std::to_string(*touched.item->id)),
            touchedHash);
  EXPECT_EQ(query("SELECT name FROM fileRights"), "system.privilege.admin\n");
  EXPECT_TRUE(log_->contains("Encountered directory " + (fixture_ / "folder.bin").string() +
                             " while updating file hashes; skipping"));
  const auto spooled = spooledEvents();
  ASSERT_EQ(spooled.size(), 1u);
  const auto text = readFile(spooled.front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), text));
  auto document = XmlDocument::parse(text);
  ASSERT_TRUE(document);
  const auto root = XmlElement::rootOf(XmlTree::adopt(std::move(*document)));
  ASSERT_TRUE(root);
  // The location report has the file name in c3, where the scan report has it in c4.
  const auto rows = root->select("//*[local-name()='row'][@c3]");
  ASSERT_TRUE(rows);
  std::vector<std::string> reported;
  for (const auto& row : *rows) reported.push_back(*row.attribute("c3"));
  // Current files first, then the re-hashed one; the odd name arrives as text XML can carry.
  EXPECT_EQ(reported,
            (std::vector<std::string>{"current.bin", "odd\\x01]]>name.bin", "touched.bin"}));
  EXPECT_EQ(root->select("//*[local-name()='row'][@c1='system.privilege.admin']")->size(), 1u);
}

TEST_F(FileInventoryCommandsTest, WithoutUsableFiltersNothingRunsAndNothingIsSent) {
  // The opening tag has 33 characters, so the text is 333 long, and with no closing tag it is not
  // well-formed XML.
  const std::string broken = "<FileSpecificationFilterContract>" + std::string(300, 'x');
  locate({broken});
  EXPECT_TRUE(log_->contains("Failed to construct FileFilterContract ("));
  EXPECT_TRUE(
      log_->contains("using FileInventoryResolver from XML: " + broken.substr(0, 200) + "..."));
  // The log quotes 200 characters and then three dots. The 201st character of the text is an "x",
  // so finding 201 in a row would mean that the cut came too late.
  EXPECT_FALSE(log_->contains(broken.substr(0, 201)));
  EXPECT_TRUE(log_->contains(
      "FileLocationInventory encountered an error: No valid filters received; cannot start "
      "inventory."));
  scan({}, {});
  EXPECT_TRUE(log_->contains("No valid filters received; cannot start inventory."));
  EXPECT_TRUE(spooledEvents().empty());
}

TEST_F(FileInventoryCommandsTest, ReferenceCyclesBetweenFiltersEnd) {
  const std::string a = "C0000000-0000-4000-8000-00000000000A";
  const std::string b = "C0000000-0000-4000-8000-00000000000B";
  // Each of the two filters includes the other. The resolver reaches them by id through the
  // lookup, which reads this map.
  clientItems_[*Uuid::parse(a)] = fileSpecification(a, fixture_.string(), "", true, {b});
  clientItems_[*Uuid::parse(b)] = fileSpecification(b, fixture_.string(), "", true, {a});
  writeFile(fixture_ / "file.bin", "x");
  const auto resolver = FileInventoryResolver::make(
      services_->clientItemLookup(fileInventoryLogger("test")), fileInventoryLogger("test"));
  // Resolving `a` leads to `b` and from there back to `a`. The second visit is refused and logged,
  // `b` is built without it, and `a` is then completed, so the outer call succeeds.
  EXPECT_TRUE(resolver->resolve(*Uuid::parse(a)));
  EXPECT_TRUE(log_->contains("Could not construct contract for client item id " + a +
                             ": the item is part of a reference cycle"));
  EXPECT_TRUE(log_->contains("Constructed \"Files " + b + "\" contract for client item id " + b));
  // This id is not in the map, so the lookup gives nothing and the resolver returns an empty
  // result.
  EXPECT_FALSE(resolver->resolve(*Uuid::parse("C0000000-0000-4000-8000-0000000000FF")));
}

}  // namespace
