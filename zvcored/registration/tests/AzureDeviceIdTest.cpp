/*
 * Exercises AzureDeviceId::find() against made-up accounts. openssl issues throwaway certificates,
 * addUser() writes them into login keychains below temporary homes and lists the users in a
 * temporary passwd file, and the process-wide directory service is pointed at that file. The tests
 * then check both the id that find() returns and the lines it logs on the way.
 */
#include <gtest/gtest.h>

#include "base/security/SecurityUtilities.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/keychain/KeychainServices.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"
#include "zvcored/registration/AdditionalResourceData.h"
#include "zvcored/registration/AzureDeviceId.h"

using testing_support::TempDir;
using zv::AzureDeviceId;

namespace {

// Throws because an ASSERT would only return from this function and let the caller go on with
// files that were not written; the exception ends the test.
void run(const std::vector<std::string>& arguments) {
  auto result = platform::runCommand(arguments);
  if (!result || !result->exitedWith(0)) throw std::runtime_error("openssl failed");
}

// Users' homes, their login keychains and the account files that name them.
class AzureDeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = [](const std::filesystem::path& file) {
      return std::vector<std::string>{"-newkey", "ec",      "-pkeyopt",   "ec_paramgen_curve:P-256",
                                      "-nodes",  "-keyout", file.string()};
    };
    // The authority's subject becomes the issuer name of each certificate signed with it. That
    // name is what tells those certificates from the self-signed ones, whose issuer is their own
    // common name.
    auto ca = std::vector<std::string>{"openssl",
                                       "req",
                                       "-x509",
                                       "-days",
                                       "2",
                                       "-subj",
                                       "/CN=MS-Organization-Access",
                                       "-out",
                                       (material_ / "ca.pem").string()};
    for (auto& part : key(material_ / "ca.key")) ca.push_back(part);
    run(ca);
  }
  // The override is process-wide; left in place, it would have later tests look up accounts in a
  // directory that is deleted with this fixture.
  void TearDown() override { platform::setDirectoryServiceForTesting(nullptr); }

  // A certificate with that subject, issued by the given authority ("" for self-signed).
  std::vector<std::uint8_t> certificate(const std::string& commonName, bool fromAuthority) {
    // The counter moves on here, so each certificate has files of its own. The first uses the stem
    // "1" and, when the authority signs it, serial number 2, since serial_ is read again after the
    // increment.
    const auto stem = material_ / std::to_string(serial_++);
    if (!fromAuthority) {
      auto request = std::vector<std::string>{"openssl",
                                              "req",
                                              "-x509",
                                              "-days",
                                              "2",
                                              "-subj",
                                              "/CN=" + commonName,
                                              "-out",
                                              stem.string() + ".pem",
                                              "-newkey",
                                              "ec",
                                              "-pkeyopt",
                                              "ec_paramgen_curve:P-256",
                                              "-nodes",
                                              "-keyout",
                                              stem.string() + ".key"};
      run(request);
    } else {
      // Signing by the authority takes two steps: a key with a signing request, then the
      // certificate made from that request with the authority's key.
      run({"openssl", "req", "-new", "-subj", "/CN=" + commonName, "-out", stem.string() + ".csr",
           "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           stem.string() + ".key"});
      run({"openssl", "x509", "-req", "-days", "2", "-in", stem.string() + ".csr", "-CA",
           (material_ / "ca.pem").string(), "-CAkey", (material_ / "ca.key").string(),
           "-set_serial", std::to_string(serial_), "-out", stem.string() + ".pem"});
    }
    return zv::SecurityUtilities::certificateFromPemFile(stem.string() + ".pem")->data();
  }

  // Adds a user; with certificates, a login keychain holding them.
  void addUser(const std::string& name, const std::vector<std::vector<std::uint8_t>>& items) {
    const auto home = homes_ / name;
    std::filesystem::create_directories(home);
    // The text grows with each user and the whole file is rewritten. Ids count up from 1000: in
    // the first test "_service" gets 1000 and "carol" 1003, so the service account differs from
    // the others by its name, not by its id range.
    passwd_ +=
        name + ":x:" + std::to_string(1000 + users_++) + ":100::" + home.string() + ":/bin/sh\n";
    testing_support::writeFile(accounts_ / "etc/passwd", passwd_);
    // Installed anew after each write, so the lookup works from the file as it now stands.
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(accounts_.path()));
    // Returns before the keychain folder is made, which leaves the user with a home and no login
    // keychain.
    if (items.empty()) return;
    const auto folder = home / ".local/share/velmora/keychains";
    std::filesystem::create_directories(folder);
    auto keychain = platform::KeychainServices::shared()->open(folder / "login");
    for (const auto& der : items) ASSERT_TRUE((*keychain)->addCertificate({der, name}));
  }

  testing_support::TestRoot root_;
  testing_support::LogCapture log_;
  TempDir material_{"material"};
  TempDir homes_{"homes"};
  TempDir accounts_{"accounts"};
  std::string passwd_;
  int users_ = 0;
  int serial_ = 1;
};

}  // namespace

// Each user ahead of carol is passed over for a different reason: a service account despite its
// fitting certificate, no keychain, and a UUID name that is self-signed. Carol's first certificate
// is self-signed too, so her second decides, and dave's equally fitting one is not reached.
TEST_F(AzureDeviceIdTest, FirstOrdinaryUserWithTheCertificateDecides) {
  addUser("_service", {certificate("11111111-1111-1111-1111-111111111111", true)});
  addUser("nokeychain", {});
  addUser("other", {certificate("22222222-2222-2222-2222-222222222222", false)});
  addUser("carol", {certificate("Somebody", false),
                    certificate("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true)});
  addUser("dave", {certificate("33333333-3333-3333-3333-333333333333", true)});

  const auto found = AzureDeviceId::find();
  ASSERT_TRUE(found);
  // The common name was issued in lower case; the id is parsed and printed again, which gives
  // upper case.
  EXPECT_EQ(found->deviceId.uuidString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_TRUE(log_->contains("No login keychain for user nokeychain"));
  EXPECT_FALSE(log_->contains("_service"));
  // The outer "Value" belongs to the key-value pair, the inner one to the typed wrapper it holds.
  EXPECT_EQ(
      zv::AdditionalResourceData::withAzureDeviceId(found->deviceId).toJson()[0]["Value"]["Value"],
      "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
}

// Erin's certificate has the right issuer, so the search stops at her bad name rather than going
// on to dave, whose certificate would have given an id.
TEST_F(AzureDeviceIdTest, ACommonNameThatIsNoUuidEndsTheSearchEmpty) {
  addUser("erin", {certificate("not-a-device", true)});
  addUser("dave", {certificate("33333333-3333-3333-3333-333333333333", true)});
  EXPECT_FALSE(AzureDeviceId::find());
  EXPECT_TRUE(
      log_->contains("The Microsoft certificate's common name \"not-a-device\" was not in "
                     "the form of a UUID"));
}

TEST_F(AzureDeviceIdTest, NoUsersOrALinkedKeychainGiveNothing) {
  EXPECT_FALSE(AzureDeviceId::find());
  // Mallory's login keychain is a link to Dave's keychain, and only Mallory is a user: the
  // link is never followed, so nothing is found.
  addUser("dave", {certificate("33333333-3333-3333-3333-333333333333", true)});
  // .local is a real folder and its "share" entry is the link, so the link sits above the keychain
  // folder in the path, not at the login file itself.
  std::filesystem::create_directories(homes_ / "mallory/.local");
  std::filesystem::create_symlink(homes_ / "dave/.local/share", homes_ / "mallory/.local/share");
  // Drops dave from the accounts while his home and keychain stay on disk. Were he still listed,
  // his own certificate would be found and the link would go untested.
  passwd_.clear();
  // The empty list matters: with certificates, addUser() would create and fill the keychain
  // through the link, in dave's folder.
  addUser("mallory", {});
  EXPECT_FALSE(AzureDeviceId::find());
  EXPECT_TRUE(log_->contains("Error thrown during keychain search"));
  EXPECT_TRUE(log_->contains("No Microsoft certificate with a Azure device ID was found."));
}
