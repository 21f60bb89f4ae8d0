// The inventors on real files: the built Mach-O executables, written packages, bundles made
// with plistutil, and special files put where a recorded file was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config/util/Base64.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/ResourceType.h"
#include "fileinventory/discovery/FileResourceDiscoverer.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/inventors/InventorRows.h"
#include "platform/process/CommandRunner.h"
#include "testing/packages/PackageWriter.h"
#include "testing/support/CertificateChain.h"
#include "testing/support/FifoAtPath.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::fileinventory;
namespace fs = std::filesystem;

namespace {

const fs::path kFiles = ZV_MACHO_FILES_DIR;
using Class = FileInventoryDataClass;

// The identifier is wrapped in a string element, but versionValue is inserted as a whole XML
// element, so a test can pass "<string>7</string>" or "<integer>9</integer>". Neither is escaped.
std::string plistXml(const std::string& identifier, const std::string& versionValue) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string><key>CFBundleVersion</key>" + versionValue + "</dict></plist>";
}

// What the inventors added to one file's resource, one list of rows per data class.
struct Rows {
  // inventory() fills these by position, so its return list has to change together with this
  // order.
  std::vector<XmlElement> signatures, headers, plists, raw;
};

// Gives each test its own root folder, log capture and helpers for placing files under base_.
// Tests write files there, call inventory() on one of them and compare the rows that came back.
class InventorsTest : public ::testing::Test {
 protected:
  // The inventors refuse a link at any component of the path, so the root is resolved first; a
  // temporary folder reached through a link would otherwise make opens fail. "files" is added
  // afterwards because canonical() needs a path that exists.
  void SetUp() override { base_ = fs::canonical(root_.path()) / "files"; }

  // Writes either the test root certificate or an empty bundle, which leaves no authority for a
  // CMS signature to chain to.
  void trustTestAuthority(bool trusted) {
    testing_support::writeFile(
        root_ / "/etc/ssl/certs/ca-certificates.crt",
        trusted ? testing_support::readFile(kFiles / "codesigning/root.pem") : std::string());
  }
  fs::path write(const fs::path& relative, const std::string& bytes) {
    testing_support::writeFile(base_ / relative, bytes);
    return base_ / relative;
  }
  fs::path copy(const fs::path& from, const fs::path& relative) {
    return write(relative, testing_support::readFile(from));
  }
  // An Info.plist in plistutil's binary form.
  void writeInfoPlist(const fs::path& relative, const std::string& xml) {
    // plistutil converts from file to file, so the XML lies beside the target for a moment and is
    // removed, leaving only the binary list in the bundle.
    const auto source = write(relative.string() + ".xml", xml);
    const auto made = platform::runCommand(
        {"plistutil", "-i", source.string(), "-o", (base_ / relative).string(), "-f", "bin"});
    ASSERT_TRUE(made && made->exitedWith(0));
    fs::remove(source);
  }

  // Runs the discoverer's inventors on the file as a discovery does: the first bytes only when
  // none of them found anything.
  Rows inventory(const fs::path& file) {
    InventoryEvent event(AgentIdentifier(Uuid::random()));
    auto resource =
        event.addResource(file.string(), file.filename().string(), {}, ResourceType::file());
    bool found = false;
    // The call stands to the left of "||" so that every inventor runs; with found first, the
    // operator would skip the remaining inventors after the first success.
    for (const auto& inventor : FileResourceDiscoverer::allInventors())
      found = inventor->inventoryFile(file, resource) || found;
    if (!found) InventorRows::addRawFileHeader(resource, file);
    const auto rowsOf = [&](const DataClass& dataClass) {
      // Rows are picked by the GUID of their data class, so rows of different inventors in one
      // resource stay apart.
      return *resource.element().select(".//dataClass[@guid='" + dataClass.rawValue.uuidString() +
                                        "']/row");
    };
    return {rowsOf(Class::rawDigitalSignature()), rowsOf(Class::machOHeader()),
            rowsOf(Class::infoPList()), rowsOf(Class::rawFileHeader())};
  }
  // "(none)" keeps a missing "c1" apart from an empty one. An ad-hoc signature must have the child
  // with no text, and a test for emptiness alone would also accept a row without it.
  static std::string cdata(const XmlElement& row) {
    const auto c1 = row.firstChildElement("c1");
    return c1 ? c1->node().textContent() : std::string("(none)");
  }

  testing_support::TestRoot root_;
  testing_support::LogCapture log_;
  fs::path base_;
};

// Runs four built executables twice, once with the test authority trusted and once without. Header
// and property list rows must be the same in both rounds; only the verdict on a CMS signature may
// change.
TEST_F(InventorsTest, ExecutablesGiveTheirHeadersSignaturesAndEmbeddedPropertyLists) {
  struct Case {
    const char* file;
    std::vector<std::string> cpuTypes;  // of the header rows, in order
    std::size_t signatures;
    bool cms;            // the signature rows hold a CMS signature (else an empty "c1")
    std::size_t plists;  // embedded, one per slice holding one
  };
  // For "cms-universal" this means two header rows, CPU types 7 then 12, two signature rows with
  // CMS bytes and two property list rows.
  const Case cases[] = {
      {"signed-universal", {"7", "12"}, 2, false, 2},
      {"cms-universal", {"7", "12"}, 2, true, 2},
      {"signed-arm64", {"12"}, 1, false, 1},
      {"unsigned-x86_64", {"7"}, 0, false, 0},
  };
  for (const bool trusted : {true, false}) {
    trustTestAuthority(trusted);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.file) + (trusted ? " trusted" : " untrusted"));
      const auto rows = inventory(copy(kFiles / c.file, c.file));
      // The count is asserted, not just expected, because the loop below indexes the rows by the
      // expected number.
      ASSERT_EQ(rows.headers.size(), c.cpuTypes.size());
      for (std::size_t i = 0; i < c.cpuTypes.size(); ++i) {
        EXPECT_EQ(rows.headers[i].attribute("c2"), c.cpuTypes[i]);
        EXPECT_EQ(rows.headers[i].attribute("c4"), "2");  // an executable
      }
      ASSERT_EQ(rows.signatures.size(), c.signatures);
      for (const auto& row : rows.signatures) {
        // An ad-hoc signature gives an empty "c1", a CMS one gives text.
        EXPECT_EQ(cdata(row).empty(), !c.cms);
        // The check covers the whole file; an ad-hoc signature needs no authority.
        EXPECT_EQ(row.attribute("c2"), c.cms && !trusted ? "0" : "1");
      }
      ASSERT_EQ(rows.plists.size(), c.plists);
      for (const auto& row : rows.plists) {
        EXPECT_EQ(row.attribute("c1"), "com.velmora.test.hello");
        EXPECT_EQ(row.attribute("c4"), "123");
        // The embedded list has no display name, so the column is absent, not empty.
        EXPECT_EQ(row.attribute("c3"), std::nullopt);
      }
      // Even the unsigned file has a header row, which counts as found and keeps the raw bytes
      // out.
      EXPECT_TRUE(rows.raw.empty());
    }
  }
}

// Checks that a signed package gives a valid signature row and no raw bytes, and that a package
// not recognised as signed falls back to its first bytes.
TEST_F(InventorsTest, PackagesGiveTheirSignatureOrTheirFirstBytes) {
  const auto& chain = testing_support::CertificateChain::shared();
  // The root of the signing chain is installed as the trusted authority; the expected "1" in c2
  // depends on it.
  testing_support::writeFile(root_ / "/etc/ssl/certs/ca-certificates.crt",
                             testing_support::readFile(chain.root.certificate));
  testing_support::PackageLayout signedLayout;
  // The signature is made by a callback, since the checksum to be signed is known only once the
  // package is being written.
  signedLayout.signatures.push_back({"x-signature",
                                     "CMS",
                                     [&](auto checksum) { return chain.signDetachedCms(checksum); },
                                     {testing_support::CertificateChain::readDer(chain.leaf.der)}});
  const auto signedBytes = testing_support::writePackage(signedLayout).bytes;
  const auto unsignedBytes = testing_support::writePackage({}).bytes;
  // Building the string from iterators keeps zero bytes, which a binary package may contain.
  const auto text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };

  const auto signedRows = inventory(write("Signed.pkg", text(signedBytes)));
  ASSERT_EQ(signedRows.signatures.size(), 1u);
  EXPECT_EQ(signedRows.signatures[0].attribute("c2"), "1");
  EXPECT_FALSE(cdata(signedRows.signatures[0]).empty());
  EXPECT_TRUE(signedRows.raw.empty());

  // Without a signature, and a signed one whose name is not exactly ".pkg", nothing is
  // recognised: the first 256 bytes stand for the file.
  for (const auto& [name, bytes] : {std::pair{"Unsigned.pkg", text(unsignedBytes)},
                                    std::pair{"Upper.PKG", text(signedBytes)}}) {
    const auto rows = inventory(write(name, bytes));
    EXPECT_TRUE(rows.signatures.empty()) << name;
    ASSERT_EQ(rows.raw.size(), 1u) << name;
    // The limit matches kRawFileHeaderBytes, and substr simply stops earlier for a shorter
    // package.
    EXPECT_EQ(cdata(rows.raw[0]), base64Encode(std::string_view(bytes).substr(0, 256))) << name;
  }
}

// Checks the climb from a file to its bundle, including a nested ".appex", the bundle folder
// itself, a version that is not text, and files outside bundles.
TEST_F(InventorsTest, FilesInBundlesGiveTheNearestApplicationsPropertyList) {
  writeInfoPlist("Tool.app/Contents/Info.plist",
                 plistXml("com.example.tool", "<string>7</string>"));
  write("Tool.app/Contents/Resources/run.sh", "#!/bin/sh\n");
  writeInfoPlist("Tool.app/Contents/PlugIns/Share.appex/Contents/Info.plist",
                 plistXml("com.example.share", "<string>8</string>"));
  // This executable has a header row but no embedded list, so the bundle search is reached.
  copy(kFiles / "unsigned-arm64", "Tool.app/Contents/PlugIns/Share.appex/Contents/MacOS/Share");
  // Here Info.plist lies directly in the bundle folder, and the version is an integer. Only text
  // values become columns, so the row has c1 but no c4.
  writeInfoPlist("Numeric.app/Info.plist", plistXml("com.example.numeric", "<integer>9</integer>"));
  write("Numeric.app/helper", "helper");
  // With 300 bytes the file is longer than the 256-byte limit, so the case shows the cut.
  write("Plain/readme.txt", std::string(300, 'r'));
  write("empty", "");

  struct Case {
    fs::path file;
    std::optional<std::string> identifier;  // of the one property list row
    std::optional<std::string> version;
    std::string raw;  // the first bytes when no inventor found anything
  };
  const Case cases[] = {
      {"Tool.app/Contents/Resources/run.sh", "com.example.tool", "7", ""},
      // ".appex" is passed over: its executable takes the application's row.
      {"Tool.app/Contents/PlugIns/Share.appex/Contents/MacOS/Share", "com.example.tool", "7", ""},
      {"Tool.app", "com.example.tool", "7", ""},
      {"Numeric.app/helper", "com.example.numeric", std::nullopt, ""},
      {"Plain/readme.txt", std::nullopt, std::nullopt, std::string(256, 'r')},
      {"empty", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto rows = inventory(base_ / c.file);
    ASSERT_EQ(rows.plists.size(), c.identifier ? 1u : 0u);
    if (c.identifier) {
      EXPECT_EQ(rows.plists[0].attribute("c1"), c.identifier);
      // For "Numeric.app/helper" both sides are nullopt, which means the attribute must be
      // missing.
      EXPECT_EQ(rows.plists[0].attribute("c4"), c.version);
    }
    ASSERT_EQ(rows.raw.size(), c.raw.empty() ? 0u : 1u);
    if (!c.raw.empty()) {
      EXPECT_EQ(cdata(rows.raw[0]), base64Encode(c.raw));
    }
  }
  // The empty file gives no row at all, so the log line is the only proof that the read was tried.
  EXPECT_TRUE(log_->contains("Error reading raw file header from " + (base_ / "empty").string() +
                             ": The file is empty"));
}

// A recorded file, or a bundle's Info.plist, replaced since by something that is no regular
// file reached without links: nothing blocks, nothing is read, no row is made.
TEST_F(InventorsTest, SpecialFilesAndLinksGiveNoRowAndNeverBlock) {
  // The secret is a regular file outside base_, so only the links leading to it can be the reason
  // that it is not read.
  const auto secret = root_ / "/var/root/secret";
  testing_support::writeFile(secret, "root-only secret");
  ::chmod(secret.c_str(), 0600);
  // Creating a link does not create its parent folder, so base_ has to exist first.
  fs::create_directories(base_);
  fs::create_symlink("/dev/zero", base_ / "zero");
  fs::create_symlink(secret, base_ / "secret-link");
  // Here the link is in the middle of the path: "linked-folder/secret" ends in a regular file, so
  // refusing a link at the last component alone would not stop it.
  fs::create_directory_symlink(secret.parent_path(), base_ / "linked-folder");
  // Opening a FIFO for reading normally waits for a writer, and none comes here; returnsPromptly
  // is how the test notices such a wait.
  const testing_support::FifoAtPath fifo(base_ / "fifo");
  fs::create_directories(base_ / "Fifo.app/Contents");
  const testing_support::FifoAtPath plistFifo(base_ / "Fifo.app/Contents/Info.plist");
  write("Fifo.app/Contents/run.sh", "run");
  fs::create_directories(base_ / "Linked.app/Contents");
  fs::create_symlink(secret, base_ / "Linked.app/Contents/Info.plist");
  write("Linked.app/Contents/run.sh", "run");
  writeInfoPlist("Huge.app/Contents/Info.plist",
                 plistXml("com.example.huge", "<string>1</string>"));
  // The list stays well formed at its start but grows to 100 << 20 = 104857600 bytes, which is
  // meant to exceed the size cap for an Info.plist.
  fs::resize_file(base_ / "Huge.app/Contents/Info.plist", 100 << 20);
  write("Huge.app/Contents/run.sh", "run");

  const fs::path special[] = {"zero", "secret-link", "linked-folder/secret", "fifo"};
  for (const auto& name : special) {
    SCOPED_TRACE(name);
    Rows rows;
    EXPECT_TRUE(fifo.returnsPromptly([&] { rows = inventory(base_ / name); }));
    EXPECT_TRUE(rows.signatures.empty() && rows.headers.empty() && rows.plists.empty() &&
                rows.raw.empty());
  }
  // The script itself is a regular file in all three bundles. Only the bundle's list is refused,
  // so the script falls back to its own 3 bytes.
  for (const fs::path bundle : {"Fifo.app", "Linked.app", "Huge.app"}) {
    SCOPED_TRACE(bundle);
    Rows rows;
    EXPECT_TRUE(
        plistFifo.returnsPromptly([&] { rows = inventory(base_ / bundle / "Contents/run.sh"); }));
    EXPECT_TRUE(rows.plists.empty());
    ASSERT_EQ(rows.raw.size(), 1u);  // the script's own bytes
    EXPECT_EQ(cdata(rows.raw[0]), base64Encode("run"));
  }
  // The secret must not reach the log either, for example inside an error message.
  for (const auto& line : log_->lines())
    EXPECT_EQ(line.message.find("root-only secret"), std::string::npos) << line.message;
}

}  // namespace
