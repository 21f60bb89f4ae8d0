/*
 * Checks directory digests against an independent computation: a shell pipeline joins the expected
 * files, prints the expected folder lines and feeds both to sha256sum or md5sum. Such a test
 * builds a tree in a temporary folder, lists files and folders by hand in the order they should be
 * hashed, and compares the results. Where no pipeline is needed, a test compares two runs over one
 * tree or takes the digest of a known string. The name order is also tested on its own, without
 * any files.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "fileinventory/hashing/DirectoryEntryOrder.h"
#include "fileinventory/hashing/DirectoryHasher.h"
#include "testing/support/FifoAtPath.h"
#include "testing/support/TempDir.h"
#include "testing/support/WithoutCapabilities.h"

using namespace zv;
using namespace zv::fileinventory;
namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from interpreting the text. A quote inside it closes the string, is
// escaped and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// What the tool prints for the files' bytes, in order, followed by the lines, each with a line
// feed, as Base64.
std::string shellDigest(const std::string& tool, const std::vector<fs::path>& files,
                        const std::vector<std::string>& lines) {
  std::string command = "{ ";
  // Without operands cat would read standard input, so it is left out when there are no files.
  if (!files.empty()) {
    command += "cat --";
    for (const auto& file : files) command += " " + quoted(file.string());
    command += "; ";
  }
  // printf repeats its format for each argument, which gives every line its own line feed.
  command += "printf '%s\\n'";
  for (const auto& line : lines) command += " " + quoted(line);
  command += "; } | " + tool;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // Each failure here gives an empty string, which matches no digest, so the comparison in the
  // test fails.
  if (!pipe) return {};
  char hex[200] = {};
  const bool read = std::fgets(hex, sizeof hex, pipe) != nullptr;
  ::pclose(pipe);
  if (!read) return {};
  // The tool prints the digest in hex, then a space and a name for its input. Only the part before
  // the space is converted, to the Base64 form that the hash map holds.
  const auto bytes =
      hexadecimalBytes(std::string_view(hex).substr(0, std::string_view(hex).find(' ')));
  return bytes ? base64Encode(*bytes) : std::string();
}

HashMap directoryHashes(const fs::path& root) {
  const HashAlgorithmProvider provider({HashAlgorithm::sha256(), HashAlgorithm::md5()});
  return DirectoryHasher(root, {}, provider).computeHashes();
}

std::string sha256Of(const fs::path& root) {
  return directoryHashes(root).at(HashAlgorithm::sha256());
}

class DirectoryHasherTest : public ::testing::Test {
 protected:
  // Under the canonical temporary folder, so that its path lines are the ones hashed.
  fs::path root() const { return fs::canonical(dir_.path()) / "Demo.app"; }
  // New for each test. Demo.app does not exist below it until the test creates it.
  testing_support::TempDir dir_{"zvdirhash"};
};

TEST(DirectoryEntryOrderTest, CaseFoldedCanonicalOrderThenCaseThenBytes) {
  // Two forms of one letter: the single code point U+00E9, and a plain e followed by the combining
  // accent U+0301.
  const std::string nfc = "\xc3\xa9", nfd = "e\xcc\x81";
  std::vector<std::string> names = {"b", "\xff", "a", nfc,    "_x",     "A",
                                    "9", "10",   nfd, "\xfe", ".hidden"};
  sortDirectoryEntryNames(names);
  // "10" precedes "9" because names compare as text, not as numbers. "_x" precedes "A" because
  // case is folded first: an underscore (0x5F) lies before a (0x61), though after A (0x41). The
  // two accented forms are equivalent, so their bytes decide, 0x65 before 0xC3. The last two names
  // both read as U+FFFD and are also told apart by their bytes.
  const std::vector<std::string> expected = {".hidden", "10", "9", "_x",   "A",   "a",
                                             "b",       nfd,  nfc, "\xfe", "\xff"};
  EXPECT_EQ(names, expected);
}

TEST_F(DirectoryHasherTest, TheExampleBundleMatchesTheShellOracle) {
  const auto app = root();
  // Listed in the order of the walk, breadth first: both files of Contents come before the one in
  // MacOS, and the file in en.lproj, one level deeper, comes last.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Contents/Info.plist", "<plist/>"},
      {"Contents/PkgInfo", "APPL????"},
      {"Contents/MacOS/Demo", std::string(5000, 'x')},
      {"Contents/Resources/icon.icns", "icns"},
      {"Contents/Resources/en.lproj/x.strings", "\"a\" = \"b\";"}};
  for (const auto& [relative, contents] : files)
    testing_support::writeFile(app / relative, contents);
  std::vector<fs::path> inOrder;
  for (const auto& [relative, contents] : files) inOrder.push_back(app / relative);
  const std::vector<std::string> lines = {
      app.string(), (app / "Contents").string(), (app / "Contents/MacOS").string(),
      (app / "Contents/Resources").string(), (app / "Contents/Resources/en.lproj").string()};
  const auto hashes = directoryHashes(app);
  EXPECT_EQ(hashes.at(HashAlgorithm::sha256()), shellDigest("sha256sum", inOrder, lines));
  EXPECT_EQ(hashes.at(HashAlgorithm::md5()), shellDigest("md5sum", inOrder, lines));
  // A path that is not canonical gives the canonical root's digests.
  fs::create_directory_symlink(app, dir_ / "Alias.app");
  EXPECT_EQ(sha256Of(dir_ / "Alias.app"), hashes.at(HashAlgorithm::sha256()));
}

TEST_F(DirectoryHasherTest, EntriesFollowTheOrderAndHiddenFilesCount) {
  const auto app = root();
  const std::string nfc = "\xc3\xa9", nfd = "e\xcc\x81";
  const std::vector<std::string> order = {".hidden", "10", "9", "_x", "A",
                                          "a",       "b",  nfd, nfc,  "\xff"};
  // Each file holds its own name, so swapping any two of them would change the digest.
  for (const auto& name : order) testing_support::writeFile(app / name, name + ";");
  // Created in the reverse of the expected order: _dir is visited first, since the underscore
  // sorts before the folded a.
  fs::create_directories(app / "A-dir");
  fs::create_directories(app / "_dir");
  std::vector<fs::path> files;
  for (const auto& name : order) files.push_back(app / name);
  EXPECT_EQ(sha256Of(app),
            shellDigest("sha256sum", files,
                        {app.string(), (app / "_dir").string(), (app / "A-dir").string()}));
}

TEST_F(DirectoryHasherTest, AnEmptyOrUnlistableRootIsItsPathLine) {
  const auto app = root();
  fs::create_directories(app);
  EXPECT_EQ(sha256Of(app), shellDigest("sha256sum", {}, {app.string()}));

  testing_support::writeFile(app / "Contents/secret", "bytes");
  ::chmod((app / "Contents").c_str(), 0);
  {
    // These capabilities let root list a folder of mode 0, so they are lowered for the check. If
    // the test runs as root and they cannot be lowered, the check is left out.
    testing_support::WithoutCapabilities unprivileged({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    if (::geteuid() != 0 || unprivileged.lowered()) {
      // Contents keeps its path line although it cannot be listed, while the file inside it adds
      // nothing.
      EXPECT_EQ(sha256Of(app),
                shellDigest("sha256sum", {}, {app.string(), (app / "Contents").string()}));
    }
  }
  ::chmod((app / "Contents").c_str(), 0755);

  // A plain file cannot be opened as a folder, and neither can a path that does not exist; both
  // leave just the root's own line.
  const auto file = dir_ / "Plain.app";
  testing_support::writeFile(file, "not a folder");
  EXPECT_EQ(sha256Of(file), shellDigest("sha256sum", {}, {file.string()}));
  EXPECT_EQ(sha256Of(dir_ / "Missing.app"),
            shellDigest("sha256sum", {}, {(dir_ / "Missing.app").string()}));
}

TEST_F(DirectoryHasherTest, SpecialFilesAddNothingAndNeverBlock) {
  const auto app = root();
  testing_support::writeFile(app / "Contents/a", "first");
  testing_support::writeFile(app / "Contents/z", "last");
  // The digest with only the two regular files. The entries added below sort between "a" and "z",
  // so a byte taken from one of them, or a stream that ended there, would change it.
  const auto before = sha256Of(app);

  const testing_support::FifoAtPath fifo(app / "Contents/b-fifo");
  // /dev/zero never ends, so a hash that read it through the link would not finish.
  fs::create_symlink("/dev/zero", app / "Contents/c-zero");
  fs::create_symlink(fifo.path(), app / "Contents/d-fifo-link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socketPath = (app / "Contents/e-socket").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::string after;
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the hash
  // runs under a check that it returns in time.
  EXPECT_TRUE(fifo.returnsPromptly([&] { after = sha256Of(app); }));
  EXPECT_EQ(after, before);
  ::close(sock);
}

TEST_F(DirectoryHasherTest, ALinkToAFolderEndsTheStreamAndItsReadGivesNothing) {
  const auto app = root();
  // The length matters: the first read has to end exactly where "a" ends. With a shorter "a" the
  // same read would go on through "b" to the failing "c", and the bytes of "a" would be dropped as
  // well.
  const std::string block(4096, 'a');
  testing_support::writeFile(app / "a", block);
  testing_support::writeFile(app / "b", "gathered by the read that fails");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", app / "c");
  testing_support::writeFile(app / "d", "never read");
  fs::create_directories(app / "Contents");
  // The first read takes "a" whole; the second gathers "b" and fails on "c": only "a" counts,
  // and no folder line follows.
  const HashAlgorithmProvider provider({HashAlgorithm::sha256()});
  EXPECT_EQ(sha256Of(app), provider.allHashesOfString(block).at(HashAlgorithm::sha256()));
}

}  // namespace
