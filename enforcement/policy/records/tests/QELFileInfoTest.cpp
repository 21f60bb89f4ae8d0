#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "enforcement/policy/records/DecisionRefusal.h"
#include "enforcement/policy/records/FileHashCache.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QuarantineProperties.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/CraftedMachO.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace crafted = testing_support::crafted;
using qel::QELFileInfo;

namespace {

const std::filesystem::path kFiles = ZV_MACHO_FILES_DIR;

std::string dgst(const char* algorithm, const std::filesystem::path& file) {
  auto result = platform::runCommand({"openssl", "dgst", std::string("-") + algorithm, "-r", file});
  EXPECT_TRUE(result && result->exitedWith(0));
  return result ? result->standardOutput.substr(0, result->standardOutput.find(' ')) : "";
}

std::string lowercase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class QELFileInfoTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = root_ / "/tmp" / name;
    testing_support::writeFile(path, bytes);
    return path;
  }
  std::shared_ptr<QELFileInfo> record(const std::filesystem::path& path) {
    auto info = QELFileInfo::initWithPath(path.string());
    if (!info) throw std::runtime_error(info.error().description);
    if (!*info) throw std::runtime_error(path.string() + " is empty");
    return *info;
  }
  testing_support::TestRoot root_;
};

}  // namespace

TEST_F(QELFileInfoTest, HashesAgreeWithOpensslAndMergeAcrossRequests) {
  std::string bytes(3 * 256 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  const auto file = write("data.bin", bytes);

  // One algorithm, then another: the second is computed and merged, never nothing.
  auto info = record(file);
  EXPECT_EQ(info->MD5(), dgst("md5", file));
  EXPECT_EQ(info->SHA256(), dgst("sha256", file));
  auto hashes = info->hashesWithAlgorithmIds(
      {std::string(QELFileInfo::kMD5), std::string(QELFileInfo::kSHA256)});
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->size(), 2u);

  auto all = record(file)->hashesWithAlgorithmIds(
      {std::string(QELFileInfo::kMD5), std::string(QELFileInfo::kSHA1),
       std::string(QELFileInfo::kSHA256), std::string(QELFileInfo::kSHA384),
       std::string(QELFileInfo::kSHA512), "NOT-A-GUID"});
  ASSERT_TRUE(all);
  const std::pair<std::string_view, const char*> expected[] = {{QELFileInfo::kMD5, "md5"},
                                                               {QELFileInfo::kSHA1, "sha1"},
                                                               {QELFileInfo::kSHA256, "sha256"},
                                                               {QELFileInfo::kSHA384, "sha384"},
                                                               {QELFileInfo::kSHA512, "sha512"}};
  EXPECT_EQ(all->size(), 5u);
  for (const auto& [guid, name] : expected)
    EXPECT_EQ(all->at(std::string(guid)), dgst(name, file)) << name;

  // A read that comes up short keeps nothing: the file shrank after the record was made.
  auto shrinking = record(file);
  testing_support::writeFile(file, bytes.substr(0, 1000));
  EXPECT_EQ(shrinking->SHA1(), std::nullopt);
  testing_support::writeFile(file, bytes);
  EXPECT_EQ(shrinking->SHA1(), dgst("sha1", file));
}

// Digests are shared between records of one file version, and every kind of change gives a
// version of its own: a record made after the change never sees the earlier digests.
TEST_F(QELFileInfoTest, DigestsAreSharedByFileVersionAndNeverOutliveAChange) {
  using namespace std::chrono_literals;
  const std::string original(64 * 1024, 'a');
  const std::string sameSize(64 * 1024, 'b');
  const struct Change {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
    std::string contents;  // afterwards
  } changes[] = {
      {"rewritten in place, same size",
       [&](const auto& file) { testing_support::writeFile(file, sameSize); }, sameSize},
      {"replaced by a rename, same size",
       [&](const auto& file) {
         const auto next = std::filesystem::path(file.string() + ".next");
         testing_support::writeFile(next, sameSize);
         std::filesystem::rename(next, file);
       },
       sameSize},
      {"grown", [&](const auto& file) { testing_support::writeFile(file, original + "tail"); },
       original + "tail"},
      {"mode changed",
       [&](const auto& file) {
         std::filesystem::permissions(file, std::filesystem::perms::owner_all);
       },
       original},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const auto file = write("versioned.bin", original);
    // Older than the settling time, so its digests are kept.
    std::this_thread::sleep_for(30ms);
    const auto first = record(file);
    const auto before = dgst("sha1", file);
    ASSERT_EQ(first->SHA1(), before);
    // Another record of the same version gets the kept digest.
    EXPECT_EQ(record(file)->SHA1(), first->SHA1());

    change.apply(file);
    std::this_thread::sleep_for(30ms);
    const auto after = record(file);
    EXPECT_EQ(after->SHA1(), dgst("sha1", file));
    EXPECT_EQ(after->SHA256(), dgst("sha256", file));
    // The record made before the change keeps what it computed for its own version.
    EXPECT_EQ(first->SHA1(), before);
    std::filesystem::remove(file);
  }
}

// Headers and download origins are kept by file version as digests are: a later record of the
// same version takes them without reading the file, and one made after the file changed in
// place (same inode, new modification or change time) reads them afresh.
TEST_F(QELFileInfoTest, ContentFactsAreSharedByFileVersionAndReadAfreshAfterAChangeInPlace) {
  using namespace std::chrono_literals;
  const auto arm64 = crafted::image({.cpuType = 0x0100000C, .commands = {}});
  const auto x86 = crafted::image({.cpuType = 0x01000007, .commands = {}});
  ASSERT_EQ(arm64.size(), x86.size());
  const auto file = write("in-place", arm64);
  if (::setxattr(file.c_str(), "user.xdg.origin.url", "https://a.example/", 18, 0) != 0)
    GTEST_SKIP() << "The temporary folder's file system keeps no user extended attributes.";
  {
    platform::UniqueFd probe(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!qel::FileHashCache::versionHolds(probe.get()))
      GTEST_SKIP() << "The test folder's file system keeps no facts by version.";
  }
  std::this_thread::sleep_for(30ms);  // settled
  const auto inode = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0);
    return status.st_ino;
  };
  const auto first = inode();
  const auto origins = [](const char* url) { return std::vector<std::string>{url}; };
  EXPECT_EQ(record(file)->architectures(), std::vector<std::string>{"arm64"});
  EXPECT_EQ(record(file)->metadataItemWhereFroms(), origins("https://a.example/"));
  struct stat version {};
  ASSERT_EQ(::stat(file.c_str(), &version), 0);
  EXPECT_TRUE(qel::FileHashCache::shared().findHeaders(version));
  EXPECT_TRUE(qel::FileHashCache::shared().findOrigins(version));

  const struct Change {
    const char* what;
    std::function<void()> apply;
    const char* architecture;
    const char* origin;
  } changes[] = {
      {"rewritten in place", [&] { testing_support::writeFile(file, x86); }, "x86-64",
       "https://a.example/"},
      {"its origin set anew",
       [&] { ::setxattr(file.c_str(), "user.xdg.origin.url", "https://b.example/", 18, 0); },
       "x86-64", "https://b.example/"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    ASSERT_EQ(inode(), first) << "not changed in place";
    std::this_thread::sleep_for(30ms);
    // Launched as the kernel hands it over: through its descriptor.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto launched = QELFileInfo::initWithOpenFile(fd.get(), file.string());
    ASSERT_TRUE(launched && *launched);
    EXPECT_EQ((*launched)->architectures(), std::vector<std::string>{change.architecture});
    EXPECT_EQ((*launched)->metadataItemWhereFroms(), origins(change.origin));
    EXPECT_EQ(record(file)->architectures(), std::vector<std::string>{change.architecture});
  }
}

// The digests of "A" and "B" that `cache` keeps for `version`, as a launch takes them.
qel::FileHashCache::Digests keptDigests(const qel::FileHashCache& cache,
                                        const struct stat& version) {
  std::vector<std::string> wanted{"A", "B"};
  qel::FileHashCache::Digests kept;
  cache.takeKept(version, wanted, kept);
  return kept;
}

TEST(FileHashCacheTest, KeepsSettledVersionsOnlyAndEmptiesWhenFull) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "f";
  testing_support::writeFile(file, "x");
  struct stat version {};
  ASSERT_EQ(::stat(file.c_str(), &version), 0);

  // Just written: not kept while it may still change within the same time stamp.
  qel::FileHashCache settling(2, std::chrono::hours(1));
  settling.store(version, {{"A", "1"}});
  EXPECT_TRUE(keptDigests(settling, version).empty());

  qel::FileHashCache cache(2, std::chrono::nanoseconds(0));
  cache.store(version, {{"A", "1"}});
  cache.store(version, {{"B", "2"}});
  EXPECT_EQ(keptDigests(cache, version), (qel::FileHashCache::Digests{{"A", "1"}, {"B", "2"}}));
  // Each field of the version tells versions apart.
  const std::function<void(struct stat&)> others[] = {
      [](struct stat& s) { ++s.st_dev; },          [](struct stat& s) { ++s.st_ino; },
      [](struct stat& s) { ++s.st_size; },         [](struct stat& s) { ++s.st_mtim.tv_nsec; },
      [](struct stat& s) { ++s.st_ctim.tv_nsec; }, [](struct stat& s) { ++s.st_ctim.tv_sec; },
  };
  for (const auto& other : others) {
    auto changed = version;
    other(changed);
    EXPECT_TRUE(keptDigests(cache, changed).empty());
    EXPECT_FALSE(qel::FileHashCache::sameVersion(version, changed));
  }
  // Full: a new version empties it rather than growing it.
  auto second = version, third = version;
  ++second.st_ino;
  ++third.st_ino, ++third.st_ino;
  cache.store(second, {{"A", "2"}});
  EXPECT_EQ(cache.size(), 2u);
  cache.store(third, {{"A", "3"}});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(keptDigests(cache, version).empty());
}

// A launch's record is made from the file the kernel is about to run: deleting the name,
// renaming another file over it or giving the launch no name here changes none of its facts.
TEST_F(QELFileInfoTest, ALaunchedFileIsReadThroughItsDescriptorWhateverItsNameBecomes) {
  const auto file = write("launched", std::string(4096, 'd'));
  const auto expected = record(file)->SHA256();
  const struct Case {
    const char* what;
    std::function<void()> afterOpening;
    std::string name;
  } cases[] = {
      {"deleted", [&] { std::filesystem::remove(file); }, file.string()},
      {"renamed over",
       [&] {
         testing_support::writeFile(file.string() + ".twin", "benign");
         std::filesystem::rename(file.string() + ".twin", file);
       },
       file.string()},
      {"without a name here", [] {}, ""},
  };
  // Made from a descriptor it duplicates, or from one it shares with the launch's event (kept
  // as it is: the record names that very descriptor, and it stays open while the record lives).
  for (const bool shared : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shared ? ", shared" : ""));
      testing_support::writeFile(file, std::string(4096, 'd'));
      auto fd =
          std::make_shared<const platform::UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(*fd);
      const int number = fd->get();
      c.afterOpening();
      auto info = shared ? QELFileInfo::initWithOpenFile(fd, c.name)
                         : QELFileInfo::initWithOpenFile(fd->get(), c.name);
      ASSERT_TRUE(info && *info);
      EXPECT_EQ((*info)->readablePath() == "/proc/self/fd/" + std::to_string(number), shared);
      fd.reset();  // the record keeps a descriptor of its own, or its share of this one
      EXPECT_EQ((*info)->SHA256(), expected);
      EXPECT_EQ((*info)->fileSize(), 4096u);
      EXPECT_EQ((*info)->path(), c.name);
      EXPECT_EQ((*info)->filename(), c.name.empty() ? "" : "launched");
      EXPECT_EQ((*info)->directory().empty(), c.name.empty());
    }
  platform::UniqueFd folder(::open(root_.path().c_str(), O_RDONLY | O_CLOEXEC));
  const auto notFile = QELFileInfo::initWithOpenFile(folder.get(), root_.path().string());
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().code, QELFileInfo::kErrorOpenFailed);
  const auto closed =
      QELFileInfo::initWithOpenFile(std::make_shared<const platform::UniqueFd>(), file.string());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, QELFileInfo::kErrorOpenFailed);
}

// A launch's name splits into its folder and file name as the path rules split it, whatever
// separators it holds.
TEST_F(QELFileInfoTest, ALaunchsNameSplitsAsThePathRulesSplitIt) {
  const auto file = write("split", "x");
  const struct Case {
    std::string name;
    std::string folder;
    std::string filename;
  } cases[] = {
      {"/usr/bin/Tool", "/usr/bin/", "tool"},
      {"/tool", "/", "tool"},
      {"/opt/./x/../Y", "/opt/./x/../", "y"},
      {"/opt/x (deleted)", "/opt/", "x (deleted)"},
      {"/opt//x", "/opt/", "x"},
      {"//opt/x", "//opt/", "x"},
      {"/opt/x/", "/opt/x/", ""},
      {"relative/x", "relative/", "x"},
      {"x", "/", "x"},
  };
  for (const auto& c : cases) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto info = QELFileInfo::initWithOpenFile(fd.get(), c.name);
    ASSERT_TRUE(info && *info) << c.name;
    EXPECT_EQ((*info)->directory(), c.folder) << c.name;
    EXPECT_EQ((*info)->filename(), c.filename) << c.name;
  }
}

// The filters lower-case their folders and names by Unicode's rule: so does the record, or a
// folder with capitals outside ASCII would never match its own rule.
TEST_F(QELFileInfoTest, FolderAndFileNamesAreLowerCasedByUnicodesRule) {
  const auto file = write("ÄRGER/ÖL Tool", "x");
  const auto info = record(file);
  EXPECT_TRUE(info->directory().ends_with("/tmp/ärger/")) << info->directory();
  EXPECT_EQ(info->filename(), "öl tool");
}

// A digest is kept only while the file cannot change unseen: a write through a shared mapping
// that was already dirty changes no time stamp, so while anyone holds the file open for writing
// or mapped shared and writable, nothing is kept.
TEST_F(QELFileInfoTest, ADigestIsKeptOnlyWhileNobodyCanChangeTheFileUnseen) {
  using namespace std::chrono_literals;
  const std::string benign(8192, 'b');
  const auto file = write("twin", benign);
  {
    platform::UniqueFd probe(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!qel::FileHashCache::versionHolds(probe.get()))
      GTEST_SKIP() << "The test folder's file system does not stamp writes through mappings: "
                      "no digest is kept there, which the tmpfs case below covers";
  }
  std::this_thread::sleep_for(30ms);  // settled

  // A writer open, then a writable shared mapping without its descriptor, then neither.
  platform::UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd writer(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(qel::FileHashCache::versionHolds(reader.get()));
  auto* mapped = static_cast<char*>(
      ::mmap(nullptr, benign.size(), PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0));
  ASSERT_NE(mapped, MAP_FAILED);
  mapped[0] = 'b';  // dirtied before the launch, as an attacker would
  writer.reset();
  EXPECT_FALSE(qel::FileHashCache::versionHolds(reader.get()));

  // The benign twin is hashed while the mapping exists; the denied bytes then go in through it.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto twin = record(file)->SHA256();
  std::fill(mapped, mapped + benign.size(), 'x');
  ASSERT_EQ(::munmap(mapped, benign.size()), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_TRUE(qel::FileHashCache::sameVersion(before, after)) << "times changed: nothing to show";
  EXPECT_TRUE(qel::FileHashCache::versionHolds(reader.get()));
  const auto now = record(file)->SHA256();
  EXPECT_NE(now, twin);
  EXPECT_EQ(now, dgst("sha256", file));
}

TEST(FileHashCacheTest, NoDigestIsKeptOnAFileSystemThatDoesNotStampMappedWrites) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "tmpfs case skipped: " << scratch.error();
  const auto file = (*scratch)->path() / "f";
  testing_support::writeFile(file, "x");
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(qel::FileHashCache::versionHolds(fd.get()));
}

// What one launch's decision reads of a file is bounded: a digest of more than it reads, or one
// not made in its time, refuses the launch with the file's size rather than running on.
TEST_F(QELFileInfoTest, ADecisionReadsNoMoreOfAFileThanItsBounds) {
  const auto large = write("large", "");
  std::filesystem::resize_file(large, qel::LaunchFacts::kMostDigestBytes + 1);  // sparse
  const auto small = write("small", std::string(300 * 1024, 's'));
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const struct Case {
    const char* what;
    std::filesystem::path file;
    std::optional<std::chrono::steady_clock::time_point> readUntil;
    std::string refusal;  // empty: the digest is made
  } cases[] = {
      {"more bytes than a decision reads", large, future,
       std::to_string(qel::LaunchFacts::kMostDigestBytes + 1) + " bytes"},
      {"past the decision's reading time", small, past, "in the time a decision reads"},
      {"within both", small, future, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qel::LaunchFacts::Scope launch({::getpid(), std::nullopt, -1, c.readUntil});
    const auto info = record(c.file);
    if (c.refusal.empty()) {
      EXPECT_EQ(info->SHA256(), dgst("sha256", c.file));
      continue;
    }
    try {
      info->SHA256();
      ADD_FAILURE() << "no refusal";
    } catch (const qel::DecisionRefusal& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << refusal.what();
    }
  }
}

TEST_F(QELFileInfoTest, PathsThatGiveNoRecordOrAnError) {
  write("empty", "");
  auto empty = QELFileInfo::initWithPath((root_ / "/tmp/empty").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);

  ASSERT_EQ(::mkfifo((root_ / "/tmp/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::int64_t code;
    std::string description;
  };
  const Case cases[] = {
      {(root_ / "/tmp/missing").string(), 260,
       "Unable to resolve path: " + (root_ / "/tmp/missing").string()},
      {"", 260, "Unable to resolve empty path"},
      // A FIFO where a file is expected is never opened, so nothing blocks.
      {(root_ / "/tmp/fifo").string(), 280, "Unable to open file: Not a regular file"},
  };
  for (const auto& test : cases) {
    auto info = QELFileInfo::initWithPath(test.path);
    ASSERT_FALSE(info) << test.path;
    EXPECT_EQ(info.error().domain, "com.velmora.qel.fileinfo");
    EXPECT_EQ(info.error().code, test.code);
    EXPECT_EQ(info.error().description, test.description);
  }
}

TEST_F(QELFileInfoTest, MachOHeaders) {
  const auto universal = kFiles / "signed-universal";
  const auto oneSlice = root_ / "/tmp/one-slice";
  std::filesystem::create_directories(oneSlice.parent_path());
  auto lipo = platform::runCommand(
      {"llvm-lipo-14", "-create", kFiles / "signed-arm64", "-output", oneSlice});
  ASSERT_TRUE(lipo && lipo->exitedWith(0));
  // A fat header claiming 2^32 - 1 slices: only the records the file holds are read.
  std::string huge = crafted::fatHeader({{0x0100000C, 0, 4096, 100}}, false, true, 0xFFFFFFFF);
  huge.resize(4096, '\0');
  huge += crafted::image({.commands = {}});

  struct Case {
    const char* label;
    std::filesystem::path file;
    std::vector<std::string> architectures;
    std::uint32_t fileType;
  };
  const Case cases[] = {
      {"thin arm64 object below 4096 bytes", kFiles / "hello-arm64.o", {"arm64"}, 1},
      {"thin x86-64 executable", kFiles / "hello-x86_64", {"x86-64"}, 2},
      {"universal", universal, {"x86-64", "arm64"}, 2},
      {"universal with one slice", oneSlice, {"arm64"}, 2},
      {"a count far beyond the file", write("huge-count", huge), {"arm64"}, 2},
      {"a script", write("script", "#!/bin/sh\necho hi\n"), {}, 0xFFFFFFFF},
      {"27 bytes of a header",
       write("short", crafted::image({.commands = {}}).substr(0, 27)),
       {},
       0xFFFFFFFF},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    auto info = record(test.file);
    EXPECT_EQ(info->architectures(), test.architectures);
    EXPECT_EQ(info->isMachO(), !test.architectures.empty());
    EXPECT_EQ(info->isFat(), test.architectures.size() >= 2);
    EXPECT_EQ(info->machFileType(), test.fileType);
    EXPECT_EQ(info->isExecutable(), test.fileType == 2);
  }
  auto fat = record(universal)->machHeaders();
  EXPECT_EQ(fat[0].second.fields().magic, 0xFEEDFACFu);
  EXPECT_EQ(fat[0].second.fields().cputype, 0x01000007);
  EXPECT_NE(fat[1].second.offset, 0u);
  EXPECT_EQ(QELFileInfo::nameForCPUType(18), "ppc");
  EXPECT_EQ(QELFileInfo::nameForCPUType(12), "unknown");

  EXPECT_TRUE(record(root_ / "/tmp/script")->isScript());
  EXPECT_FALSE(record(root_ / "/tmp/script")->isDMG());  // shorter than 512 bytes
  std::string dmg(4096, 'x');
  dmg.replace(4096 - 512, 4, "koly");
  EXPECT_TRUE(record(write("image.dmg", dmg))->isDMG());
  EXPECT_TRUE(record(write("archive", "xar!rest"))->isXARArchive());
  EXPECT_EQ(record(write("range", "0123456789"))->safeSubdataWithRange(8, 3), std::nullopt);
  EXPECT_EQ(*record(root_ / "/tmp/range")->safeSubdataWithRange(8, 2),
            (std::vector<std::uint8_t>{'8', '9'}));
}

TEST_F(QELFileInfoTest, PageZeroOfThirtyTwoBitExecutables) {
  const auto image = [](std::int32_t vmsize, std::int32_t protection, std::uint32_t fileType) {
    return crafted::image(
        {.cpuType = 7,
         .fileType = fileType,
         .commands = {crafted::segment32("__PAGEZERO", 0, static_cast<std::uint32_t>(vmsize),
                                         protection, protection)},
         .is64Bit = false});
  };
  EXPECT_FALSE(record(write("pagezero", image(4096, 0, 2)))->isMissingPageZero());
  EXPECT_TRUE(record(write("no-size", image(0, 0, 2)))->isMissingPageZero());
  EXPECT_TRUE(record(write("readable", image(4096, 1, 2)))->isMissingPageZero());
  EXPECT_FALSE(record(write("library", image(0, 0, 6)))->isMissingPageZero());
  EXPECT_FALSE(record(kFiles / "hello-x86_64")->isMissingPageZero());  // no i386 header
}

TEST_F(QELFileInfoTest, BundlesAndInfoPlists) {
  const auto app = root_ / "/Applications/Hello.app";
  testing_support::writeFile(app / "Contents/Info.plist",
                             "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                             "<string>com.example.bundle</string><key>CFBundleExecutable</key>"
                             "<string>Hello</string><key>CFBundleName</key><string>Hello</string>"
                             "</dict></plist>");
  testing_support::writeFile(app / "Contents/MacOS/Hello",
                             testing_support::readFile(kFiles / "hello-arm64"));
  testing_support::writeFile(app / "Contents/MacOS/Embedded",
                             testing_support::readFile(kFiles / "signed-arm64"));

  // A bundle folder stands for its executable; the names come from the path as given.
  auto folder = record(app.string() + "/");
  EXPECT_EQ(folder->path(), (app / "Contents/MacOS/Hello").string());
  EXPECT_EQ(folder->filename(), "");
  auto named = record(app);
  EXPECT_EQ(named->filename(), "hello.app");
  EXPECT_EQ(named->directory(), lowercase((root_ / "/Applications").string() + "/"));
  EXPECT_EQ(named->bundlePath(), app.string());

  auto plain = record(app / "Contents/MacOS/Hello");
  EXPECT_EQ(plain->bundlePath(), app.string());
  EXPECT_EQ(plain->bundleIdentifier(), "com.example.bundle");
  EXPECT_EQ(plain->localizedBundleDisplayName(), "Hello");
  // The embedded Info.plist comes first.
  auto embedded = record(app / "Contents/MacOS/Embedded");
  EXPECT_EQ(embedded->bundleIdentifier(), "com.velmora.test.hello");
  EXPECT_EQ(embedded->bundleShortVersionString(), "1.2.3");
  EXPECT_EQ(embedded->bundlePath(), app.string());
  EXPECT_FALSE(record(kFiles / "hello-x86_64")->infoPlist());

  // A launch's name as the kernel gives it, or with a doubled separator, finds the bundle three
  // folders up; a name with fewer folders above it has none.
  const auto executable = app / "Contents/MacOS/Hello";
  platform::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto doubled = root_.path().string() + "//Applications/Hello.app/Contents/MacOS/Hello";
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {executable.string(), app.string()},
      {doubled, doubled.substr(0, doubled.size() - std::string("/Contents/MacOS/Hello").size())},
      {"/MacOS/Hello", std::nullopt},
      {"/Hello", std::nullopt},
  };
  for (const auto& [name, bundle] : names) {
    SCOPED_TRACE(name);
    const auto launched = QELFileInfo::initWithOpenFile(fd.get(), name);
    ASSERT_TRUE(launched && *launched);
    EXPECT_EQ((*launched)->bundlePath(), bundle);
  }
}

// A folder once seen holding no bundle is remembered by its version, and a bundle made in it
// later is found all the same: by "Contents" or by an Info.plist put there, written in place or
// moved in. An Info.plist changed in place is read anew.
TEST_F(QELFileInfoTest, ABundleMadeWhereNoneWasIsFound) {
  const auto plist = [](const std::string& identifier) {
    return "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
           "</string></dict></plist>";
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> make;
    const char* identifier;
  };
  const Case cases[] = {
      {"a Contents folder with its Info.plist",
       [&](const auto& folder) {
         testing_support::writeFile(folder / "Contents/Info.plist", plist("com.example.contents"));
       },
       "com.example.contents"},
      {"an Info.plist written in the folder",
       [&](const auto& folder) {
         testing_support::writeFile(folder / "Info.plist", plist("com.example.flat"));
       },
       "com.example.flat"},
      {"an Info.plist moved in",
       [&](const auto& folder) {
         const auto elsewhere = folder.parent_path() / "moved.plist";
         testing_support::writeFile(elsewhere, plist("com.example.moved"));
         std::filesystem::rename(elsewhere, folder / "Info.plist");
       },
       "com.example.moved"},
  };
  int index = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto folder = root_ / ("Tools-" + std::to_string(index++));
    const auto program = folder / "bin/x86/tool";
    testing_support::writeFile(program, testing_support::readFile(kFiles / "hello-arm64"));
    // Settled, so that the folder is remembered as holding no bundle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(record(program)->bundlePath(), std::nullopt);
    EXPECT_EQ(record(program)->bundlePath(), std::nullopt);  // from what was remembered
    test.make(folder);
    const auto found = record(program);
    EXPECT_EQ(found->bundlePath(), folder.string());
    EXPECT_EQ(found->bundleIdentifier(), test.identifier);
  }
  // Rewritten in place, the Info.plist of a bundle gives its new identifier.
  const auto folder = root_ / "Tools-1";
  testing_support::writeFile(folder / "Info.plist", plist("com.example.rewritten"));
  EXPECT_EQ(record(folder / "bin/x86/tool")->bundleIdentifier(), "com.example.rewritten");
}

TEST_F(QELFileInfoTest, QuarantineAndWhereFroms) {
  const auto probe = write("probe", "x");
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "The temporary folder's file system keeps no user extended attributes.";
  // An owner with a home of the test's own: a fixture account directory.
  const auto home = root_ / "/home/alice";
  testing_support::writeFile(root_ / "/accounts/etc/passwd",
                             "alice:x:1501:1501:Alice:" + home.string() + ":/bin/sh\n");
  testing_support::writeFile(root_ / "/accounts/etc/group", "alice:x:1501:\n");
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(root_ / "/accounts"));
  std::filesystem::create_directories(home / "Library/Preferences");
  const auto database = home / std::string(qel::quarantine::kEventsDatabase);
  auto made = platform::runCommand(
      {"sqlite3", database,
       "CREATE TABLE LSQuarantineEvent (LSQuarantineEventIdentifier TEXT PRIMARY KEY, "
       "LSQuarantineTimeStamp REAL, LSQuarantineAgentBundleIdentifier TEXT, "
       "LSQuarantineDataURLString TEXT, LSQuarantineOriginURLString TEXT);"
       "INSERT INTO LSQuarantineEvent VALUES ('EV-1', 700000000.5, 'com.example.browser', "
       "'https://example.com/app.dmg', 'https://example.com/');"
       // Time stamps no clock holds: the attribute's own time stands.
       "INSERT INTO LSQuarantineEvent VALUES ('EV-INF', 9e999, 'a', NULL, NULL);"
       "INSERT INTO LSQuarantineEvent VALUES ('EV-NEGINF', -9e999, 'a', NULL, NULL);"
       "INSERT INTO LSQuarantineEvent VALUES ('EV-HUGE', 1e300, 'a', NULL, NULL);"
       "INSERT INTO LSQuarantineEvent VALUES ('EV-FAR', -1e10, 'a', NULL, NULL);"});
  ASSERT_TRUE(made && made->exitedWith(0));

  const auto mark = [&](const std::string& name, const std::string& quarantine) {
    const auto file = write(name, "downloaded");
    ::chown(file.c_str(), 1501, 1501);
    if (!quarantine.empty()) {
      EXPECT_EQ(::setxattr(file.c_str(), "user.com.apple.quarantine", quarantine.data(),
                           quarantine.size(), 0),
                0);
    }
    return file;
  };
  auto found = record(mark("found", "0083;5f5e1000;Browser;EV-1"));
  EXPECT_EQ(found->fileOwnerHomeDir(), home.string());
  EXPECT_EQ(found->quarantineAgentBundleID(), "com.example.browser");
  EXPECT_EQ(found->quarantineDataURL(), "https://example.com/app.dmg");
  EXPECT_EQ(found->quarantineRefererURL(), "https://example.com/");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                found->quarantineTimestamp()->time_since_epoch())
                .count(),
            978307200 + 700000000);
  for (const auto* event : {"EV-INF", "EV-NEGINF", "EV-HUGE", "EV-FAR"}) {
    SCOPED_TRACE(event);
    auto far = record(mark(event, std::string("0083;5f5e1000;Browser;") + event));
    EXPECT_EQ(far->quarantineAgentBundleID(), "a");
    ASSERT_TRUE(far->quarantineTimestamp());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  far->quarantineTimestamp()->time_since_epoch())
                  .count(),
              0x5f5e1000);
  }
  EXPECT_FALSE(record(mark("unknown-event", "0083;5f5e1000;Browser;EV-2"))->quarantineData());
  EXPECT_FALSE(record(mark("no-event", "0083;5f5e1000;Browser;"))->quarantineData());
  EXPECT_FALSE(record(mark("garbage", "not quarantine text"))->quarantineData());
  EXPECT_FALSE(record(mark("unmarked", ""))->quarantineData());
  // A file owned by root has no home: no record, every time.
  const auto rootOwned = write("root-owned", "downloaded");
  ::setxattr(rootOwned.c_str(), "user.com.apple.quarantine", "0083;5f5e1000;Browser;EV-1", 26, 0);
  EXPECT_FALSE(record(rootOwned)->quarantineData());

  // A database reached through a link is not read.
  std::filesystem::rename(home / "Library", root_ / "/tmp/real-library");
  std::filesystem::create_directory_symlink(root_ / "/tmp/real-library", home / "Library");
  EXPECT_FALSE(record(mark("linked", "0083;5f5e1000;Browser;EV-1"))->quarantineData());

  auto origins = mark("origins", "");
  ::setxattr(origins.c_str(), "user.xdg.origin.url", "https://example.com/f", 21, 0);
  ::setxattr(origins.c_str(), "user.xdg.referrer.url", "https://example.com/", 20, 0);
  EXPECT_EQ(record(origins)->metadataItemWhereFroms(),
            (std::vector<std::string>{"https://example.com/f", "https://example.com/"}));
  EXPECT_EQ(record(mark("no-origins", ""))->metadataItemWhereFroms(), std::nullopt);
  platform::setDirectoryServiceForTesting(nullptr);
}

TEST_F(QELFileInfoTest, SystemSettingsCatalog) {
  // Read once per process: this is the only test that looks at it.
  testing_support::writeFile(
      root_ / "/Library/Application Support/Velmora/Agent/SystemSettingsFilePathsAndTargets.plist",
      "<plist version=\"1.0\"><dict><key>users</key><dict><key>FilePath</key>"
      "<string>/System/Library/Users.appex</string><key>Target</key>"
      "<string>users</string></dict><key>bad</key><string>x</string></dict></plist>");
  const auto& catalog = QELFileInfo::systemSettingsAppexesCatalog();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog.at("/System/Library/Users.appex"), "users");
}
