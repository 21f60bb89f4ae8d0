/*
 * Sends events along the whole path, from an inventory body through signing to a spooled file, and
 * checks what ends up on disk. Each test wraps an InventoryEvent with envelope(), passes it to the
 * fixture's transport and then looks at the folders and, where a failure is expected, at the
 * captured log. A send that succeeds leaves a file named after the event's id whose signature
 * verifies; one that fails returns false and leaves no new or changed event file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/config/names/DataLoadingType.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "base/server/events/tests/EventSpoolFixture.h"
#include "base/server/events/tests/EventTestAgent.h"
#include "base/server/signing/tests/SigningTestMaterial.h"

using namespace zv;
using events_test::EventSpoolTest;
using events_test::kAgent;
using testing_support::readFile;

namespace {

// The policy id is drawn anew on each call, so two envelopes with the same event id and body still
// differ in their text. A test that compares texts has to keep hold of one event.
XmlEvent envelope(const InventoryEvent& inventory, const Uuid& id) {
  return XmlEvent(id, kAgent, uuidLiteral("2f0b3a61-1c9e-4b7a-9a53-7e1d0c5b8a42"),
                  DataLoadingType::defaultType(), Uuid::random(), inventory.element());
}

// A missing folder reads as empty, so a check for emptiness also holds where the folder was not
// created. The names are sorted because directory iteration has no defined order.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. The
// struct starts zeroed, so a path that stat cannot read gives 0 rather than garbage.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace

class EventTransportTest : public EventSpoolTest {};

TEST_F(EventTransportTest, AnInventoryEventLandsInReadySignedAndVerifiable) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  inventory.addResource("/usr/bin/sudo", "sudo", {FileHash(HashAlgorithm::sha1(), "AAAA")},
                        ResourceType::file());
  const auto id = uuidLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  const auto event = envelope(inventory, id);
  // Nothing has made the spool yet, so the send below has to create the folders itself.
  ASSERT_FALSE(std::filesystem::exists(agentPath("Transfer")));

  testing_support::LogCapture log;
  ASSERT_TRUE(transport_->send(event));
  const auto file = readyFolder() / "3F2504E0-4F89-11D3-9A0C-0305E82C3301.evt.xml";
  EXPECT_EQ(filesIn(readyFolder()), std::vector<std::string>{file.filename().string()});
  EXPECT_TRUE(log->contains("Sending XML event 3F2504E0-4F89-11D3-9A0C-0305E82C3301."));
  const auto spooled = readFile(file);
  // Signing the same event object again must give the same bytes, so this comparison relies on the
  // signature being deterministic.
  EXPECT_EQ(spooled, *signer_->sign(event));
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), spooled));

  // The replacement has the same length and keeps the XML well formed, so verification can fail
  // only because the signed text changed.
  std::string tampered = spooled;
  tampered.replace(tampered.find(">sudo<"), 6, ">SUDO<");
  EXPECT_FALSE(signing_test::xmlsec1Verifies(certificate(), tampered));

  // What remains after the mask are bits beyond rwxr-xr-x: 0700 leaves 0 and passes, while 0775
  // leaves 020, group write, and fails.
  for (const auto& folder : {agentPath("Transfer"), readyFolder()})
    EXPECT_EQ(modeOf(folder) & ~0755u, 0u) << folder;
  EXPECT_TRUE(filesIn(agentPath("Transfer/.staging")).empty());
}

// The file name comes from the event id alone, so both sends aim at the same path. The second must
// fail, keep the first file's bytes and clear its own staging file.
TEST_F(EventTransportTest, ASecondFileOfTheSameIdNeverReplacesTheFirst) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  const auto id = Uuid::random();
  ASSERT_TRUE(transport_->send(envelope(inventory, id)));
  const auto file = readyFolder() / (id.uuidString() + ".evt.xml");
  const auto first = readFile(file);

  inventory.addResource("x", ResourceType::user(), std::string("changed"));
  testing_support::LogCapture log;
  EXPECT_FALSE(transport_->send(envelope(inventory, id)));
  EXPECT_EQ(readFile(file), first);
  EXPECT_TRUE(log->contains("Error in EventUploader.sendEvent: "));
  EXPECT_TRUE(filesIn(agentPath("Transfer/.staging")).empty());
}

TEST_F(EventTransportTest, NothingIsWrittenWhenSigningOrTheSpoolFails) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  testing_support::LogCapture log;
  // A plain file at the folder's path makes the spool unusable while the signing tool still works.
  testing_support::writeFile(agentPath("Transfer/Ready"), "a file where the folder should be");
  EXPECT_FALSE(transport_->send(envelope(inventory, Uuid::random())));
  EXPECT_TRUE(log->contains("Error in EventUploader.sendEvent: "));
  // Cleared so that the next failure can come from the signing tool alone.
  std::filesystem::remove(agentPath("Transfer/Ready"));

  installScriptTool("exit 1");
  EXPECT_FALSE(transport_->send(envelope(inventory, Uuid::random())));
  // The capture spans both sends, so a count of one also shows that the first failure was not
  // logged as a signing error.
  EXPECT_EQ(log->count("Signed XML could not be created from event."), 1u);
  EXPECT_TRUE(filesIn(readyFolder()).empty());
}

TEST_F(EventTransportTest, TextXmlCannotCarryStillGivesAVerifiableEvent) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  // Mixes control characters, two bytes that are not UTF-8 and a NUL. The NUL is appended as a
  // character because a string literal converted to std::string would end there.
  const std::string hostile = std::string("/tmp/evil\x01\x1b[31m\xff\xfe name") + '\0' + "end";
  auto file = inventory.addResource(hostile, hostile, {}, ResourceType::file());
  file.setDescription("justification: \x07 because \xc3");
  auto row = inventory.thisResource()
                 .resourceData()
                 .dataClasses()[DataClass::applicationJustifyAction()]
                 .addRow();
  // Text set directly on a row's element takes another way in than a resource's name or
  // description. The last three bytes would encode a surrogate, which UTF-8 does not allow.
  row.element().appendElement("CommandLine").setText("sudo \x02rm -rf /\x7f \xed\xa0\x80");
  ASSERT_TRUE(transport_->send(envelope(inventory, Uuid::random())));
  const auto files = filesIn(readyFolder());
  ASSERT_EQ(files.size(), 1u);
  const auto spooled = readFile(readyFolder() / files.front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), spooled));
  // Control characters turn into a visible escape, so byte 0x1b is spelled as a backslash and x1B,
  // and each invalid byte becomes U+FFFD, the bytes EF BF BD.
  EXPECT_NE(spooled.find("/tmp/evil\\x01\\x1B[31m\xEF\xBF\xBD\xEF\xBF\xBD name\\x00end"),
            std::string::npos);
}

// If one side wrote all its data before reading, both ends of a pair of full pipes could wait on
// each other forever. A body above 1 MiB is well past the usual pipe buffer, so such a stall would
// show as a hang.
TEST_F(EventTransportTest, AnEventLargerThanAPipeBufferIsSignedWithoutStalling) {
  InventoryEvent inventory{AgentIdentifier(kAgent)};
  for (int i = 0; i < 5000; ++i)
    inventory.addResource("/opt/app/file-" + std::to_string(i), "file-" + std::to_string(i),
                          {FileHash(HashAlgorithm::sha256(), std::string(44, 'Q'))},
                          ResourceType::file());
  ASSERT_TRUE(transport_->send(envelope(inventory, Uuid::random())));
  const auto files = filesIn(readyFolder());
  ASSERT_EQ(files.size(), 1u);
  const auto spooled = readFile(readyFolder() / files.front());
  EXPECT_GT(spooled.size(), 1u << 20);
  EXPECT_TRUE(signer_->verify(spooled));
}

TEST_F(EventTransportTest, ConcurrentSendersGiveOneCompleteFilePerEvent) {
  constexpr int kThreads = 6;
  constexpr int kEventsEach = 3;
  std::vector<std::thread> threads;
  // The threads only count successes; the checks run on the main thread after the joins, when 6 x
  // 3 = 18 files must be there.
  std::atomic<int> spooled{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int e = 0; e < kEventsEach; ++e) {
        InventoryEvent inventory{AgentIdentifier(kAgent)};
        inventory.addResource("thread", ResourceType::user(),
                              "thread " + std::to_string(t) + " event " + std::to_string(e));
        if (transport_->send(envelope(inventory, Uuid::random()))) ++spooled;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(spooled.load(), kThreads * kEventsEach);
  const auto files = filesIn(readyFolder());
  ASSERT_EQ(files.size(), static_cast<size_t>(kThreads * kEventsEach));
  for (const auto& name : files) {
    EXPECT_TRUE(name.ends_with(".evt.xml")) << name;
    const auto text = readFile(readyFolder() / name);
    // The closing tag with its newline is the end of the text, so a file cut short fails here.
    EXPECT_TRUE(text.ends_with("</XmlEvent>\n")) << name;
    EXPECT_TRUE(signer_->verify(text)) << name;
  }
  EXPECT_TRUE(filesIn(agentPath("Transfer/.staging")).empty());
}

// Through a link at a spool folder the event would land in a folder that is not the agent's,
// readable by every user: the link is not followed, and the send fails with its line.
TEST_F(EventTransportTest, ASpoolFolderThatIsALinkIsNotFollowed) {
  const auto outside = root_ / "outside";
  for (const char* folder : {"Transfer", "Transfer/Ready", "Transfer/.staging"}) {
    SCOPED_TRACE(folder);
    // Where the previous round left a link, remove_all deletes the link itself and does not go
    // through it.
    std::filesystem::remove_all(agentPath("Transfer"));
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    // Only the parent is made, so the link is the one unusual thing in the spool. For
    // Transfer/Ready, Transfer is a real folder and Ready the link.
    std::filesystem::create_directories(agentPath(folder).parent_path());
    std::filesystem::create_symlink(outside, agentPath(folder));
    testing_support::LogCapture log;
    InventoryEvent inventory{AgentIdentifier(kAgent)};
    EXPECT_FALSE(transport_->send(envelope(inventory, Uuid::random())));
    EXPECT_TRUE(filesIn(outside).empty());
    EXPECT_EQ(log->count("Error in EventUploader.sendEvent: The spool folder " +
                         agentPath(folder).string() + " is a link; it is not followed"),
              1u);
  }
}
