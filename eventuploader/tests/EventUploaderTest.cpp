/*
 * Tests the uploader from outside: most cases run the built program as a child process against a
 * development server and then compare what the server received with where the files ended up in
 * the spool. The fixture signs events, writes the configuration and lists folders. Faults injected
 * into the server, a relay that holds connections, and SIGKILL bring about the awkward moments. A
 * few tests work in process on the upload class or its error texts. Because runs share the spool
 * and the log, loops over several cases clear both where leftovers would distort the next case.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/config/util/Base64.h"
#include "base/config/util/Uuid.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "eventuploader/EventDirectoryProcessor.h"
#include "eventuploader/EventFileUploader.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/Locations.h"
#include "testing/support/ProcessDumpable.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;
using devserver::Fault;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Written into the configuration and expected again in the payload of the bearer token.
const std::string kAgentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";

// Throws instead of returning a status, so a failed openssl or xmlsec1 call stops the test at
// once. If the command could not be run at all, the message has no error text after the colon.
void run(const std::vector<std::string>& command) {
  auto result = platform::runCommand(command);
  if (!result || !result->exitedWith(0))
    throw std::runtime_error(command[0] + " failed: " + (result ? result->standardError : ""));
}

// A spool in a test root, a development server that checks event signatures with the agent
// certificate, and the uploader run as a child process in that root.
class EventUploaderTest : public transport_tests::ServerTestFixture {
 protected:
  // The base fixture has to be set up first, because the root and the server used below come from
  // it.
  void SetUp() override {
    ServerTestFixture::SetUp();
    agentFolder = root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath);
    ready = agentFolder / "Transfer" / "Ready";
    fs::create_directories(ready);
    // openssl writes PEM unless told otherwise, so this turns the agent's certificate into a PEM
    // copy for the server and for tokenVerifies().
    run({"openssl", "x509", "-in", (agentFolder / "Certificates" / "SelfSigned.cer").string(),
         "-out", (root.path() / "agent.pem").string()});
    server->setAgentCertificate(root.path() / "agent.pem");
    writeConfiguration(server->baseUrl());
  }

  // An empty base URL leaves the key out altogether, which is how the tests get a configuration
  // without an endpoint. Each call replaces the whole file.
  void writeConfiguration(const std::string& baseUrl) {
    nlohmann::json configuration{{"agentId", kAgentId}};
    if (!baseUrl.empty()) configuration["baseUrl"] = baseUrl;
    writeFile(root / std::string(zv::Constants::File::agentConfiguration), configuration.dump());
  }

  // Signs an event with the agent's key, as the spool writer does, and spools it.
  std::string spool(const std::string& body = "<Data>event</Data>") {
    // The same id names the file and fills EventId, so folder listings and the server's records
    // can be compared directly.
    const std::string id = zv::Uuid::random().uuidString();
    // A template for xmlsec1, which fills in the empty DigestValue and SignatureValue. The empty
    // Reference URI stands for the whole document, and the enveloped-signature transform takes the
    // signature itself out of the digest.
    const auto signature =
        R"(<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>)"
        R"(<CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)"
        R"(<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
        R"(<Reference URI=""><Transforms><Transform )"
        R"(Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></Transforms>)"
        R"(<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/>)"
        R"(</Reference></SignedInfo><SignatureValue/></Signature>)";
    testing_support::TempDir work;
    writeFile(work / "template.xml",
              "<XmlEvent><EventId>" + id + "</EventId>" + body + signature + "</XmlEvent>");
    run({"xmlsec1", "--sign", "--privkey-pem",
         (agentFolder / "Certificates" / "SelfSigned.pem").string(), "--output",
         (work / "signed.xml").string(), (work / "template.xml").string()});
    // The file is finished before it appears in "Ready", so an uploader cannot pick up half an
    // event. A rename works only within one file system, so the temporary folder and the test root
    // must share one.
    fs::rename(work / "signed.xml", ready / (id + ".evt.xml"));
    return id;
  }

  // ZV_ROOT points the child at the test root, so it uses this test's configuration, keys and
  // spool.
  testing_support::ChildProcess startUploader() {
    return testing_support::ChildProcess(
        {(testing_support::buildDirectory() / "eventuploader" / "zveventuploaderd").string()},
        {"ZV_ROOT=" + root.path().string()});
  }

  // Gives -1 when the program outlives two minutes or dies from a signal, so neither can be
  // mistaken for an exit status.
  int runUploader() {
    auto uploader = startUploader();
    auto status = uploader.wait(std::chrono::seconds(120));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  // A folder that does not exist gives an empty set, because the iterator reports through the
  // error code instead of throwing. An emptiness check therefore also passes when the folder was
  // never created.
  std::set<std::string> filesIn(const std::string& folder) const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agentFolder / "Transfer" / folder, error))
      names.insert(entry.path().filename().string());
    return names;
  }

  static std::set<std::string> namesOf(const std::vector<std::string>& ids) {
    std::set<std::string> names;
    for (const auto& id : ids) names.insert(id + ".evt.xml");
    return names;
  }

  // A set hides repeats, so tests that care about duplicates look at receivedEvents() itself.
  std::set<std::string> receivedIds() const {
    std::set<std::string> ids;
    for (const auto& event : server->receivedEvents()) ids.insert(event.eventId);
    return ids;
  }

  fs::path agentFolder;
  fs::path ready;
};

// A loopback port that passes its first connection through to the server and holds every later
// one open without a byte of answer, so a client that needs a second connection waits in its
// handshake for as long as the test likes.
class FirstConnectionRelay {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it was. The
  // thread starts last, when the listener, the pipe and the port are all in place for it.
  explicit FirstConnectionRelay(int serverPort) : serverPort_(serverPort) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot set up the relay");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Closing the write end of the pipe wakes the poll in run() with a hang-up. The read end must
  // stay open until the join, because the thread is still polling it.
  ~FirstConnectionRelay() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
  }

  int port() const { return port_; }
  std::size_t held() const { return held_; }

 private:
  // An empty descriptor means that the server could not be reached; run() then drops the client as
  // well.
  platform::UniqueFd connectToServer() const {
    platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{.sin_family = AF_INET,
                        .sin_port = htons(static_cast<uint16_t>(serverPort_)),
                        .sin_addr = {htonl(INADDR_LOOPBACK)}};
    if (::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return {};
    return server;
  }

  // Copies what one side sent to the other; false when that side is done.
  static bool pass(int from, int to) {
    char buffer[65536];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    // 0 is the end of the stream and a negative value an error; both end the relayed pair.
    if (got <= 0) return false;
    // A write may take only part of the buffer, so the rest is offered again until everything read
    // has gone out.
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = ::write(to, buffer + sent, static_cast<size_t>(got - sent));
      if (wrote <= 0) return false;
      sent += wrote;
    }
    return true;
  }

  // Body of the relay thread: one loop over poll, which leaves only through the stop pipe. The
  // descriptors are locals, so the relayed and held connections close when it returns.
  void run() {
    platform::UniqueFd client;
    platform::UniqueFd server;
    bool relayed = false;
    // Keeps the held connections open; dropping one would close it, and the client would see an
    // error instead of silence.
    std::vector<platform::UniqueFd> heldConnections;
    for (;;) {
      // The positions matter below: 0 is the stop pipe, 1 the listener, 2 the client and 3 the
      // server. The last two are present only while a pair is being relayed.
      std::vector<pollfd> watched{{stop_[0], POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      if (client) {
        watched.push_back({client.get(), POLLIN, 0});
        watched.push_back({server.get(), POLLIN, 0});
      }
      // An interrupted poll, for instance, is simply started again.
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      // Compared with 0 and not with POLLIN, because closing the write end raises a hang-up
      // without any data to read.
      if (watched[0].revents != 0) return;
      if (watched[1].revents & POLLIN) {
        platform::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted && !relayed) {
          // Set before the server is tried and never cleared, so no later connection is relayed,
          // even if this one fails or ends.
          relayed = true;
          client = std::move(accepted);
          server = connectToServer();
          if (!server) client.reset();
        } else if (accepted) {
          heldConnections.push_back(std::move(accepted));
          // Counted after the descriptor is stored, so a test that sees the number change knows
          // the connection is already being held.
          ++held_;
        }
        // The list was built before this connection existed, so it has to be rebuilt before
        // positions 2 and 3 can be read. Data waiting on an existing pair is not lost, since the
        // next poll reports it again.
        continue;
      }
      if (!client) continue;
      // Any event counts, hang-ups and errors included: the read in pass() then returns 0 or less
      // and ends the pair.
      const bool open = (watched[2].revents == 0 || pass(client.get(), server.get())) &&
                        (watched[3].revents == 0 || pass(server.get(), client.get()));
      // Both sides go together, so the test of client alone is enough to know that the pair
      // exists.
      if (!open) {
        client.reset();
        server.reset();
      }
    }
  }

  int serverPort_;
  int port_ = 0;
  platform::UniqueFd listener_;
  // The thread polls [0]; the destructor closes [1] to stop it.
  int stop_[2] = {-1, -1};
  // Written by the relay thread and read by the test, hence atomic.
  std::atomic<std::size_t> held_ = 0;
  std::thread thread_;
};

// Splits the token at its two dots and checks the signature over the first two parts as they were
// sent, still encoded. For "aa.bb.cc" the dots are at 2 and 5: the payload is "bb", the signature
// "cc" and the signed text "aa.bb".
bool tokenVerifies(const std::string& authorization, const fs::path& certificate) {
  if (!authorization.starts_with("Bearer ")) return false;
  const std::string token = authorization.substr(7);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  const auto payload = zv::base64URLDecode(token.substr(first + 1, second - first - 1));
  const auto signature = zv::base64URLDecode(token.substr(second + 1));
  if (!payload || !signature) return false;
  // A well-signed token that names another agent is refused as well.
  if (nlohmann::json::parse(payload->begin(), payload->end()).value("agentId", "") != kAgentId)
    return false;
  testing_support::TempDir dir;
  writeFile(dir / "input", token.substr(0, second));
  writeFile(dir / "signature", std::string(signature->begin(), signature->end()));
  // openssl dgst verifies with a public key, not with a certificate, so the key is taken out
  // first.
  run({"openssl", "x509", "-in", certificate.string(), "-pubkey", "-noout", "-out",
       (dir / "public.pem").string()});
  auto verified = platform::runCommand({"openssl", "dgst", "-sha256", "-verify", dir / "public.pem",
                                        "-signature", dir / "signature", dir / "input"});
  // The exit status is the verdict: openssl returns 0 only when the signature matches.
  return verified && verified->exitedWith(0);
}

}  // namespace

TEST_F(EventUploaderTest, SpooledEventsArriveSignedAndEndInCompleted) {
  std::vector<std::string> ids{spool(), spool(), spool()};
  writeFile(ready / ".sendevents", "");
  // Neither this name nor the next ends in .evt.xml.
  writeFile(ready / "notes.txt", "left alone");
  writeFile(ready / "upper.XML", "left alone");
  // Only regular files are taken: a link, a FIFO or a folder with an event's name stays.
  writeFile(root.path() / "outside.evt.xml", "<XmlEvent><EventId>outside</EventId></XmlEvent>");
  fs::create_symlink(root.path() / "outside.evt.xml", ready / "link.evt.xml");
  // Opening a FIFO for reading normally blocks until a writer comes, so an uploader that tried to
  // post it could hang until runUploader() gives up.
  ASSERT_EQ(::mkfifo((ready / "pipe.evt.xml").c_str(), 0600), 0);
  fs::create_directory(ready / "folder.evt.xml");

  ASSERT_EQ(runUploader(), 0);

  const auto requests = server->requests();
  // Exactly the three spooled events: a followed link would have added a fourth request.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/Agent/v1/xmlevents");
    EXPECT_EQ(request.header("Content-Type"), "application/xml");
    // The body goes out without the client asking for a 100 Continue first.
    EXPECT_TRUE(request.header("Expect").empty());
    EXPECT_TRUE(tokenVerifies(request.header("Authorization"), root.path() / "agent.pem"));
  }
  for (const auto& event : server->receivedEvents()) {
    EXPECT_TRUE(event.signatureValid) << event.eventId;
    EXPECT_FALSE(event.duplicate) << event.eventId;
  }
  EXPECT_EQ(receivedIds(), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(filesIn("Completed"), namesOf(ids));
  // The marker .sendevents is missing from the expected names: the run removes it, while the
  // entries it does not take remain.
  EXPECT_EQ(filesIn("Ready"), (std::set<std::string>{"notes.txt", "upper.XML", "link.evt.xml",
                                                     "pipe.evt.xml", "folder.evt.xml"}));
  EXPECT_TRUE(filesIn("InProgress").empty());
  EXPECT_TRUE(filesIn("Errored").empty());
}

TEST_F(EventUploaderTest, AFailedUploadGoesToErroredAndTheNextRunRetriesIt) {
  const auto id = spool();
  // No number of times is given, so the fault lasts until clearFaults().
  server->injectFault("/Agent/v1/xmlevents", {.kind = Fault::Kind::Status, .status = 500});
  // The run itself succeeded although its only upload failed, so the status is still 0.
  ASSERT_EQ(runUploader(), 0);
  EXPECT_EQ(filesIn("Errored"), namesOf({id}));
  EXPECT_TRUE(filesIn("Completed").empty());

  server->clearFaults();
  ASSERT_EQ(runUploader(), 0);
  EXPECT_EQ(filesIn("Completed"), namesOf({id}));
  EXPECT_TRUE(filesIn("Errored").empty());
}

// A spool larger than a batch, with files an earlier run left in "Errored": every file is
// posted exactly once, a file that fails is not taken again from "Errored" in the same run,
// and the tokens made per file (one signature per second) still verify.
TEST_F(EventUploaderTest, ASpoolOfSeveralBatchesPostsEveryFileOnce) {
  server->setAgentCertificate({});  // unsigned events, so that the spool is quick to write
  const auto unsignedEvent = [](const fs::path& folder) {
    const std::string id = zv::Uuid::random().uuidString();
    writeFile(folder / (id + ".evt.xml"), "<XmlEvent><EventId>" + id + "</EventId></XmlEvent>");
    return id;
  };
  const auto errored = agentFolder / "Transfer" / "Errored";
  fs::create_directories(errored);
  std::vector<std::string> ids;
  // Two full batches and a remainder of three, so both the step from batch to batch and a partly
  // filled last batch are covered.
  for (std::size_t i = 0; i < 2 * zv::EventDirectoryProcessor::kBatchSize + 3; ++i)
    ids.push_back(unsignedEvent(ready));
  for (int i = 0; i < 2; ++i) ids.push_back(unsignedEvent(errored));
  // "Ready" is worked through before "Errored", so the three failures hit new files. These then
  // lie in "Errored" when that folder's turn comes and must not be posted a second time.
  server->injectFault("/Agent/v1/xmlevents",
                      {.kind = Fault::Kind::Status, .status = 500, .times = 3});

  ASSERT_EQ(runUploader(), 0);

  const auto requests = server->requests();
  // The count together with the equal sets below proves that each file was posted once: a repeat
  // would need another file to be missing.
  ASSERT_EQ(requests.size(), ids.size());
  // The first and the last request lie furthest apart in the run, so their tokens were made at
  // different moments.
  EXPECT_TRUE(tokenVerifies(requests.front().header("Authorization"), root.path() / "agent.pem"));
  EXPECT_TRUE(tokenVerifies(requests.back().header("Authorization"), root.path() / "agent.pem"));
  std::set<std::string> posted;
  // "<XmlEvent><EventId>" is 10 + 9 = 19 characters long, and the UUID after it has 36.
  for (const auto& request : requests) posted.insert(request.body.substr(19, 36));
  EXPECT_EQ(posted, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(filesIn("Errored").size(), 3u);
  EXPECT_EQ(filesIn("Completed").size(), ids.size() - 3);
  EXPECT_TRUE(filesIn("Ready").empty());
  EXPECT_TRUE(filesIn("InProgress").empty());
}

TEST_F(EventUploaderTest, WithoutAnEndpointOrReadyFolderItExitsWithOneAndMovesNothing) {
  const auto id = spool();
  writeConfiguration("");
  EXPECT_EQ(runUploader(), 1);
  EXPECT_EQ(filesIn("Ready"), namesOf({id}));
  // The endpoint check comes before any work on the spool, so not even the working folder has been
  // created.
  EXPECT_FALSE(fs::exists(agentFolder / "Transfer" / "InProgress"));

  writeConfiguration(server->baseUrl());
  // The endpoint is valid again, so this time the exit status comes from the missing folder. The
  // event still exists under another name, yet nothing is posted.
  fs::rename(ready, agentFolder / "Transfer" / "Elsewhere");
  EXPECT_EQ(runUploader(), 1);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(EventUploaderTest, AServerCertificateFromAnUnknownAuthorityIsRefused) {
  const auto id = spool();
  setTrustBundle("");
  // A refused handshake is a failure of the one file, not of the run, so the status is 0 and the
  // file waits in "Errored".
  ASSERT_EQ(runUploader(), 0);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(filesIn("Errored"), namesOf({id}));
}

// A redirect that would turn the post into a GET, or take it to another origin, fails the
// upload: the file waits in "Errored" for the next run, whatever the redirect's target answers.
TEST_F(EventUploaderTest, ARedirectThatDropsThePostOrLeavesTheOriginFailsTheUpload) {
  const auto elsewhere = startServer("dev-server");
  // Both servers answer a GET here with success. A client that followed the redirect as a GET
  // would take the event for delivered, and the checks below would show it.
  for (auto* target : {server.get(), elsewhere.get()}) {
    target->handle("GET", "/Agent/v1/landing", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
  }
  struct Case {
    int status;
    std::string location;
  };
  const auto sameOrigin = server->baseUrl() + "/Agent/v1/landing";
  for (const auto& [status, location] :
       std::vector<Case>{{301, sameOrigin},
                         {302, sameOrigin},
                         {303, sameOrigin},
                         {307, server->baseUrl("127.0.0.1") + "/Agent/v1/xmlevents"},
                         {307, elsewhere->baseUrl() + "/Agent/v1/xmlevents"},
                         {308, elsewhere->baseUrl() + "/Agent/v1/xmlevents"}}) {
    SCOPED_TRACE(std::to_string(status) + " to " + location);
    server->clearFaults();
    server->clearRequests();
    // A file left by the previous case would be retried from "Errored" and add a second request to
    // this one.
    for (const auto& name : filesIn("Errored")) fs::remove(agentFolder / "Transfer/Errored" / name);
    const auto id = spool();
    server->injectFault("/Agent/v1/xmlevents",
                        {.kind = Fault::Kind::Redirect, .status = status, .location = location});
    ASSERT_EQ(runUploader(), 0);
    // One request means that the redirect was not followed and that the file was not tried again
    // within the run.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(filesIn("Errored"), namesOf({id}));
    EXPECT_TRUE(filesIn("Completed").empty());
  }
  EXPECT_TRUE(elsewhere->requests().empty());
  EXPECT_TRUE(server->receivedEvents().empty());
}

TEST_F(EventUploaderTest, ARedirectThatKeepsThePostWithinTheOriginDeliversTheEvent) {
  const auto id = spool();
  // Only the first post is redirected. The second reaches the same path without the fault and is
  // taken in, which makes two requests for one event.
  server->injectFault("/Agent/v1/xmlevents", {.kind = Fault::Kind::Redirect,
                                              .status = 308,
                                              .location = server->baseUrl() + "/Agent/v1/xmlevents",
                                              .times = 1});
  ASSERT_EQ(runUploader(), 0);
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(receivedIds(), std::set<std::string>{id});
  EXPECT_EQ(filesIn("Completed"), namesOf({id}));
}

// Returns once nothing sent to the server waits unread in its sockets and every request read
// has been recorded (the recorded count unchanged for a while), or after ten seconds.
namespace {
// Two signs are needed because neither is enough alone: bytes may still wait in a socket, or may
// have been read while their request is not yet recorded. Unread bytes are looked up in the
// kernel's TCP tables, and the recorded count shows the rest.
void settleUnreadPostsOf(const devserver::DevServer& server) {
  const auto port = std::stoi(server.baseUrl().substr(server.baseUrl().rfind(':') + 1));
  const auto unread = [&] {
    // Both tables are read, since a connection appears in one or the other depending on the
    // address family of its socket.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream lines(table);
      std::string line;
      std::getline(lines, line);  // the header
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // Ports and queue sizes are hexadecimal. A local address ending in ":1F90" means port
        // 8080, and a queue field "00000000:0000001A" means 26 bytes waiting to be read.
        const auto localPort = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
        const auto receiveQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        // The listening socket has this port too. Its receive queue counts connections not yet
        // accepted, so those also keep the wait going.
        if (localPort == port && receiveQueue > 0) return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto count = server.requests().size();
  auto steadySince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = server.requests().size();
    // Any sign of activity starts the quiet period again; only 300 ms without one ends the wait.
    if (now != count || unread()) {
      count = now;
      steadySince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - steadySince > std::chrono::milliseconds(300)) {
      return;
    }
  }
}
}  // namespace

// Delivery is at least once: whatever point the uploader dies at, the next run posts every
// event, and the server names the ones it had seen already.
TEST_F(EventUploaderTest, AKilledUploaderLosesNoEvent) {
  // Describes the moment to strike by what can be seen from outside: the files in "InProgress",
  // the requests recorded and the events taken in.
  struct KillPoint {
    std::string name;
    Fault fault;             // what the server does with each post
    size_t postsBeforeKill;  // posts that reached the server when the kill comes
    bool receivedBefore;     // whether the server had taken the first event in
  };
  // Held until the server stops: a held post that went on to be handled while the test still
  // counts would show up as a duplicate of its own repost.
  const auto held = [](Fault::Kind kind) {
    return Fault{.kind = kind, .delay = std::chrono::minutes(10)};
  };
  for (const auto& point :
       std::vector<KillPoint>{{"after the move to InProgress", held(Fault::Kind::Delay), 0, false},
                              {"during the post", held(Fault::Kind::Delay), 1, false},
                              {"before the final move", held(Fault::Kind::HoldAnswer), 1, true}}) {
    SCOPED_TRACE(point.name);
    server->clearFaults();
    server->clearRequests();
    std::vector<std::string> ids{spool(), spool(), spool()};
    server->injectFault("/Agent/v1/xmlevents", point.fault);
    auto uploader = startUploader();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The batch is moved as a whole before its first post, so the three files are seen here
    // together.
    const auto inProgress = [&] { return filesIn("InProgress").size(); };
    const auto anyReceived = [&] {
      const auto received = receivedIds();
      return std::any_of(ids.begin(), ids.end(),
                         [&](const auto& id) { return received.contains(id); });
    };
    // Waits until the state matches the kill point or a minute has passed. If the files never all
    // reached "InProgress", the assertion after the kill reports it.
    while (std::chrono::steady_clock::now() < deadline &&
           (inProgress() < ids.size() || server->requests().size() < point.postsBeforeKill ||
            anyReceived() != point.receivedBefore))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGKILL cannot be caught, so the uploader gets no chance to put anything in order.
    uploader.kill(SIGKILL);
    // The process must be gone before the next run, because its lock lasts as long as it does.
    uploader.wait();
    // No post was answered, so none of the three files may have moved on.
    ASSERT_EQ(filesIn("InProgress").size(), ids.size());
    // A post written just before the kill may still wait in the server's socket: it must be
    // taken in, and held, while the fault still holds posts, or the next run's post of the same
    // event would count as a duplicate of one the server had not seen at the kill.
    settleUnreadPostsOf(*server);

    server->clearFaults();
    ASSERT_EQ(runUploader(), 0);
    // Looks for single names instead of comparing the folder, because "Completed" still holds the
    // files of the earlier kill points.
    for (const auto& id : ids) EXPECT_TRUE(filesIn("Completed").contains(id + ".evt.xml")) << id;
    EXPECT_TRUE(filesIn("InProgress").empty());
    for (const auto& id : ids) EXPECT_TRUE(receivedIds().contains(id)) << id;
    const auto events = server->receivedEvents();
    // Counts only this round's ids, so events from earlier rounds cannot affect the result.
    const auto duplicates = std::count_if(events.begin(), events.end(), [&](const auto& event) {
      return event.duplicate && std::find(ids.begin(), ids.end(), event.eventId) != ids.end();
    });
    // When the answer was held, the first event is posted a second time and is the only duplicate.
    // In the other cases the server had taken in nothing before the kill.
    EXPECT_EQ(duplicates, point.receivedBefore ? 1 : 0);
  }
}

// A kill between two posts of a batch: the file whose post was answered has already moved on,
// so the next run posts only the files that were never answered, each once.
TEST_F(EventUploaderTest, AnUploaderKilledMidBatchPostsNoAnsweredFileAgain) {
  const std::vector<std::string> ids{spool(), spool(), spool()};
  // The first answer closes its connection and the relay holds the next one: the uploader is
  // caught after the first answer and before the second post has left.
  server->injectFault("/Agent/v1/xmlevents", {.kind = Fault::Kind::CloseConnection, .times = 1});
  FirstConnectionRelay relay(server->port());
  writeConfiguration("https://127.0.0.1:" + std::to_string(relay.port()));
  auto uploader = startUploader();
  // A held connection means that the uploader has finished with the first answer and is now stuck
  // in the handshake for its second file.
  ASSERT_TRUE(
      testing_support::eventually([&] { return relay.held() > 0; }, std::chrono::seconds(60)));
  uploader.kill(SIGKILL);
  uploader.wait();
  const auto received = receivedIds();
  ASSERT_EQ(received.size(), 1u);
  // The file was moved as soon as its own answer came, not at the end of the batch; otherwise it
  // would still be in "InProgress" here.
  EXPECT_EQ(filesIn("Completed"), namesOf({*received.begin()}));
  EXPECT_EQ(filesIn("InProgress").size(), ids.size() - 1);

  // Goes straight to the server again, because the relay passes on only its first connection.
  writeConfiguration(server->baseUrl());
  ASSERT_EQ(runUploader(), 0);
  EXPECT_EQ(filesIn("Completed"), namesOf(ids));
  const auto events = server->receivedEvents();
  // The events of both runs together: one from before the kill and two from after it.
  EXPECT_EQ(events.size(), ids.size());
  for (const auto& event : events) EXPECT_FALSE(event.duplicate) << event.eventId;
}

TEST_F(EventUploaderTest, TwoUploadersStartedTogetherNeverPostTheSameFile) {
  std::vector<std::string> ids;
  // Enough files that the second program normally starts while the first is still posting and has
  // to wait for the lock.
  for (int i = 0; i < 20; ++i) ids.push_back(spool());
  auto first = startUploader();
  auto second = startUploader();
  ASSERT_TRUE(first.wait(std::chrono::seconds(120)));
  ASSERT_TRUE(second.wait(std::chrono::seconds(120)));
  const auto events = server->receivedEvents();
  // The count and the duplicate flags belong together: 20 events without a repeat means that the
  // second uploader found nothing left to post.
  EXPECT_EQ(events.size(), ids.size());
  for (const auto& event : events) EXPECT_FALSE(event.duplicate) << event.eventId;
  EXPECT_EQ(filesIn("Completed"), namesOf(ids));
}

TEST(EventFileUploaderErrorTest, DescriptionsCarryTheStatusAndItsReason) {
  EXPECT_EQ(zv::EventFileUploaderError::httpErrorResponse(500).description(),
            "Received HTTP status 500 Internal Server Error from the remote endpoint.");
  EXPECT_EQ(zv::EventFileUploaderError::noValidEndpoint().description(),
            "Could not obtain a valid endpoint from the agent configuration.");
}

TEST_F(EventUploaderTest, AStalledPostEndsAfterTheNoProgressLimitAndAGzFileIsLabelled) {
  const auto id = spool();
  const auto file = ready / (id + ".evt.xml");
  // A plain copy that is not compressed: the label depends on the file extension alone.
  fs::copy_file(file, root.path() / "event.xml.gz");
  // Only the first post stalls, so the second file shows that the uploader's connection object can
  // be used again after a failure.
  server->injectFault("/Agent/v1/xmlevents", {.kind = Fault::Kind::Stall, .times = 1});
  auto configuration = configurationFor(server->baseUrl());
  zv::HttpSessionSettings settings;
  settings.stallTimeout = std::chrono::seconds(1);
  auto session = std::make_shared<const zv::HttpSession>(
      "localhost", zv::ServerTrust::ValidateChainAndHost, settings);
  std::vector<std::optional<zv::EventFileUploaderError>> outcomes;
  // Collects the results in order, so outcomes[0] belongs to the stalled file and outcomes[1] to
  // the .gz copy.
  const auto record = [&](const fs::path&, const std::optional<zv::EventFileUploaderError>& e) {
    outcomes.push_back(e);
  };
  zv::HttpSession::Connection connection;
  for (const auto& source : {file, root.path() / "event.xml.gz"}) {
    auto uploader = zv::EventFileUploader::make(source, session, *configuration, record);
    ASSERT_TRUE(uploader);
    const auto started = std::chrono::steady_clock::now();
    uploader->main(connection);
    // Far above the stall limit of one second, to leave room on a slow machine, yet low enough to
    // catch a post that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0]->kind(), zv::EventFileUploaderError::Kind::Transport);
  // An empty optional is how the completion reports success.
  EXPECT_FALSE(outcomes[1]);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/xml+gzip");
  // The file is sent byte for byte. It can still be read under its old path because the upload
  // class itself moves nothing.
  EXPECT_EQ(requests[1].body, readFile(file));
}

namespace {

// Gives empty text while the log does not exist yet, so it can be polled before the first line has
// been written.
std::string uploaderLog(const testing_support::TestRoot& root) {
  std::error_code error;
  const auto file = root / "/var/log/velmora/zveventuploaderd.log";
  return fs::exists(file, error) ? readFile(file) : std::string();
}

}  // namespace

// With no journal here, each run's lines land in the program's own log file.
// A file under a name already in "Completed" was received: spooled again after the server had it
// (as the change journal's re-spool could once do), it is dropped wherever the uploader meets it,
// with one line, and never posted again.
TEST_F(EventUploaderTest, AnEventTheServerHadIsDroppedAndNeverPostedAgain) {
  const auto id = spool();
  ASSERT_EQ(runUploader(), 0);
  ASSERT_EQ(filesIn("Completed"), namesOf({id}));
  const auto name = id + ".evt.xml";
  const auto received = agentFolder / "Transfer" / "Completed" / name;
  // The three places a copy can turn up in: a new spool entry, a leftover of an interrupted run,
  // and a file waiting for its retry.
  for (const auto* folder : {"Ready", "InProgress", "Errored"}) {
    SCOPED_TRACE(folder);
    server->clearRequests();
    // Starts a new log, so the lines found below can only come from this round.
    fs::remove(root / "/var/log/velmora/zveventuploaderd.log");
    fs::create_directories(agentFolder / "Transfer" / folder);
    fs::copy_file(received, agentFolder / "Transfer" / folder / name);
    // The first run drops the copy; the second shows that nothing was left behind to be posted
    // later.
    for (int run = 0; run < 2; ++run) ASSERT_EQ(runUploader(), 0);
    EXPECT_TRUE(server->requests().empty()) << "posted again";
    EXPECT_TRUE(filesIn(folder).empty());
    EXPECT_TRUE(filesIn("InProgress").empty());
    EXPECT_TRUE(filesIn("Errored").empty());
    EXPECT_EQ(filesIn("Completed"), namesOf({id}));
    const auto log = uploaderLog(root);
    EXPECT_NE(log.find(name + " was received before (it is in \"Completed\"); dropped, not "
                              "posted again"),
              std::string::npos)
        << log;
    // The log holds both runs, and the second has nothing to drop, so this line comes from the
    // first.
    EXPECT_NE(log.find("1 had been received before and were dropped"), std::string::npos) << log;
  }
}

TEST_F(EventUploaderTest, EveryOutcomeLeavesALineInItsLogFile) {
  // The expected lines are made by a function because the event id is known only once the case is
  // running.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int status;
    std::function<std::vector<std::string>(const std::string& id)> lines;
  };
  const Case cases[] = {
      {"no endpoint", [&] { writeConfiguration(""); }, 1,
       [](const std::string&) {
         return std::vector<std::string>{"Event uploader has no valid endpoint; exiting"};
       }},
      {"server certificate refused", [&] { setTrustBundle(""); }, 0,
       [](const std::string& id) {
         // Stops before the reason, whose wording is not fixed by this test. The second text goes
         // only as far as the part that this case decides.
         return std::vector<std::string>{"Error uploading item " + id + ".evt.xml: ",
                                         "Event uploader sent 0 event files; 1 failed and stay "
                                         "in \"Errored\" for the next run; 0 entries"};
       }},
      {"validation switched off",
       [&] {
         // Written directly because writeConfiguration() has no way to add the validation switch.
         // The authority is taken away as well, so the upload can succeed only if validation is
         // really off.
         setTrustBundle("");
         writeFile(root / std::string(zv::Constants::File::agentConfiguration),
                   nlohmann::json{{"agentId", kAgentId},
                                  {"baseUrl", server->baseUrl()},
                                  {"validateServerCertificate", 0}}
                       .dump());
       },
       0,
       [](const std::string&) {
         return std::vector<std::string>{"Server certificate validation is turned off",
                                         "Event uploader finishing"};
       }},
      {"uploaded", [] {}, 0,
       [](const std::string&) {
         return std::vector<std::string>{"Event uploader starting",
                                         "Event uploader sent 1 event files; 0 failed",
                                         "Event uploader finishing"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "/var/log/velmora/zveventuploaderd.log");
    setTrustBundle(authorityPem());
    writeConfiguration(server->baseUrl());
    const auto id = spool();
    // Runs after the defaults have been restored and the event spooled, so that a case can undo
    // either of them.
    c.arrange();
    EXPECT_EQ(runUploader(), c.status);
    const auto text = uploaderLog(root);
    for (const auto& line : c.lines(id))
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // A failed event left in "Errored" would be retried in the next case and change its counts.
    // "Ready" is then made again, since a run without it ends with 1.
    for (const auto& folder : {"Ready", "Errored", "Completed"})
      fs::remove_all(agentFolder / "Transfer" / folder);
    fs::create_directories(ready);
  }
}

// The uploader holds the agent's private key for its whole run.
TEST_F(EventUploaderTest, ItRunsNonDumpableFromItsStart) {
  // The sleeping program is the control: it shows that this test can tell a dumpable process from
  // another. Without it, a reading of false for the uploader would prove little.
  const auto sleeper = testing_support::withoutTracing({"/bin/sleep", "30"});
  const auto program = testing_support::withoutTracing(
      {(testing_support::buildDirectory() / "eventuploader" / "zveventuploaderd").string()});
  if (!sleeper || !program) GTEST_SKIP() << "no setpriv to start programs without tracing";
  testing_support::ChildProcess baseline(*sleeper);
  ASSERT_TRUE(testing_support::waitUntilRunning(baseline.pid(), "sleep"));
  const auto dumpable = testing_support::isDumpable(baseline.pid());
  if (!dumpable) GTEST_SKIP() << "needs root to look at another root process from outside";
  ASSERT_TRUE(*dumpable) << "an ordinary root process must read as dumpable";

  // Another uploader's lock holds this one just after its start.
  const auto lockFile = agentFolder / "Transfer" / ".zveventuploaderd.lock";
  // Must be the very file the uploader locks. While the test holds it, the uploader waits there,
  // alive and easy to inspect.
  const platform::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  spool();
  testing_support::ChildProcess uploader(*program, {"ZV_ROOT=" + root.path().string()});
  // Waits up to 1000 times 10 ms, about ten seconds. The line is logged after the process has
  // protected itself and before it asks for the lock, so the reading below is neither too early
  // nor too late.
  for (int wait = 0;
       wait < 1000 && uploaderLog(root).find("Event uploader starting") == std::string::npos;
       ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(uploaderLog(root).find("Event uploader starting"), std::string::npos);
  // Compared with false and not merely negated, so a state that could not be read does not pass.
  EXPECT_EQ(testing_support::isDumpable(uploader.pid()), false);
  ::flock(lock.get(), LOCK_UN);
  // With the lock released the uploader must go on and finish normally, which shows that it was
  // only waiting.
  const auto status = uploader.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Through a link at a spool folder a run would post, and move, the files of a folder that is
// not the agent's: it takes nothing, with one line.
TEST_F(EventUploaderTest, ASpoolFolderThatIsALinkIsNotFollowed) {
  const auto outside = root.path() / "outside";
  const auto transfer = agentFolder / "Transfer";
  // Lists the whole tree by relative path, so a file added, removed or renamed at any depth shows
  // up in the comparison.
  const auto contents = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      names.insert(fs::relative(entry.path(), folder).string());
    return names;
  };
  // The link stands in turn for the whole spool, for a folder that is read and for a folder that
  // is only written to.
  for (const char* folder : {"Transfer", "Transfer/Ready", "Transfer/Completed"}) {
    SCOPED_TRACE(folder);
    // For a link this removes the link alone and not the files behind it, so the outside folder is
    // cleared separately.
    fs::remove_all(transfer);
    fs::remove_all(outside);
    fs::remove(root / "/var/log/velmora/zveventuploaderd.log");
    fs::create_directories(ready);
    fs::create_directories(transfer / "Completed");
    spool();
    const auto linked = agentFolder / folder;
    // The real folder moves out with its contents and the link takes its place. The event can
    // still be reached by the old path, so an uploader that followed links would find it and post
    // it.
    fs::rename(linked, outside);
    fs::create_symlink(outside, linked);
    const auto before = contents(outside);

    EXPECT_EQ(runUploader(), 1);
    EXPECT_TRUE(server->requests().empty());
    // No lock file may appear either: in the first case it would land in the outside folder, so
    // the link check has to come before the lock.
    EXPECT_EQ(contents(outside), before);
    const auto text = uploaderLog(root);
    EXPECT_NE(text.find("Event uploader error processing events: The spool folder " +
                        linked.string() + " is a link; it is not followed"),
              std::string::npos)
        << text;
  }
}
