/*
 * Checks that a stored event keeps its rules in memory, in coded form and across a live
 * connection. One richly filled event feeds the tests, and small helpers code it to JSON and back
 * without a connection, so two events can be compared by their coded forms. The refusal cases each
 * spoil one part of a good coded event. The last test sends the event to an answering object over
 * a client and server pair held in the same process, then merges the reply into a pending event.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/security/SecurityUtilities.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "enforcement/policy/xpc/QELStoredEventXpcCoder.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/TestRoot.h"

using qel::QELStoredEvent;

namespace {

const std::filesystem::path kStoredEventFiles = ZV_MACHO_FILES_DIR;

// The lookup result is dereferenced without a test, so the name must be a PEM file in the
// codesigning directory that parses.
zv::Certificate certificate(const std::string& name) {
  return *zv::SecurityUtilities::certificateFromPemFile(kStoredEventFiles / "codesigning" / name);
}

// Leaves idx as the constructor set it. Tests therefore keep one instance and compare against
// that, rather than calling this twice and expecting equal events.
QELStoredEvent fullEvent() {
  QELStoredEvent event;
  // Wider than 32 bits on purpose: 4294967296 + 66 = 4294967362, the decimal form that
  // description() must print. A narrowing to 32 bits would leave 66.
  event.vnode_id = 0x0000000100000042;
  event.pid = 4242;
  event.parentPid = 1;
  event.response = qel::EventResponse::kernelStillEvaluating;
  event.kernelResponseDependsOnMessage = true;
  event.signingChain = std::vector{certificate("leaf.pem"), certificate("root.pem")};
  event.approvalTypeId = "approval";
  event.filePath = "/Applications/Hello.app/Contents/MacOS/Hello";
  event.fileSHA256 = "ab";
  event.fileHashes =
      std::map<std::string, std::string>{{"1A160EE1-61C1-41F2-8758-A7562E84B358", "ab"}};
  event.executingUser = "host\\alice";
  event.commandLineArguments = "-l /tmp";
  event.sudoPluginInfo =
      std::map<std::string, QELStoredEvent::SudoPluginValue>{{"uid", std::int64_t{501}},
                                                             {"tty", std::string("/dev/pts/1")},
                                                             {"authenticatePassword", true},
                                                             {"promptDelay", 2.5}};
  qel::QELAuthenticatorConfiguration configuration;
  configuration.challengeType = qel::QELAuthenticatorConfiguration::microsoftEntraId;
  configuration.clientId = "client";
  configuration.timeout = 300;
  // One entry for each kind the tests carry: integer, flag, UUID, array of texts, array of UUIDs
  // and text. The explicit types select the kind, and the coded form has to bring the same kind
  // back.
  configuration.extendedProperties = std::map<std::string, zv::ParameterValue>{
      {"ForceReauthenticationAfter", std::int64_t{600}},
      {"Enabled", true},
      {"Tenant", *zv::Uuid::parse("8a2b3c4d-1111-2222-3333-444455556666")},
      {"Scopes", std::vector<std::string>{"openid", "profile"}},
      {"Groups", std::vector<zv::Uuid>{*zv::Uuid::parse("8a2b3c4d-1111-2222-3333-444455556667")}},
      {"Hint", std::string("text")}};
  event.authenticatorConfiguration = configuration;
  event.operation = qel::EventOperation::installHelper;
  event.justificationRequired = false;
  event.showMessage = true;
  return event;
}

nlohmann::json encode(const QELStoredEvent& event) {
  platform::XpcEncoder encoder;
  return platform::XpcCoder<QELStoredEvent>::encode(event, encoder);
}

std::expected<QELStoredEvent, platform::XpcError> decode(const nlohmann::json& json) {
  platform::XpcDecoder decoder({});
  return platform::XpcCoder<QELStoredEvent>::decode(json, decoder);
}

// Compares what the coder writes, so a field that it leaves out would differ unnoticed here. New
// fields need a check of their own.
void expectSameFields(const QELStoredEvent& a, const QELStoredEvent& b) {
  EXPECT_EQ(encode(a), encode(b));
}

// The stored event as the user application answers it.
class StoredEventExchange {
 public:
  static constexpr std::string_view kXpcProtocolName = "StoredEventExchange";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    // Binds the wire name to the member pointer. The client passes that same pointer to call(), so
    // both ends must describe the interface alike.
    methods.method("answerStoredEvent:withReply:", &StoredEventExchange::answer);
  }
  virtual ~StoredEventExchange() = default;
  virtual void answer(QELStoredEvent event, platform::XpcReply<QELStoredEvent> reply) = 0;
};

// Changes two fields and returns the rest untouched, so the client can tell an answered event from
// the one it sent.
class Answerer : public StoredEventExchange {
 public:
  void answer(QELStoredEvent event, platform::XpcReply<QELStoredEvent> reply) override {
    event.response = qel::EventResponse::denied;
    event.userJustification = "typed by the user";
    reply(std::move(event));
  }
};

}  // namespace

TEST(QELStoredEventTest, RecordsAndTheirPredicates) {
  QELStoredEvent fresh;
  ASSERT_TRUE(fresh.idx);
  // Unset fields are absent from the coded form, not written as null, which leaves idx as the sole
  // key of a new event.
  EXPECT_EQ(encode(fresh), (nlohmann::json{{"idx", *fresh.idx}}));
  EXPECT_TRUE(fresh.noResponseReceived());
  // A response of zero counts as no response, just like an unset one.
  fresh.response = 0;
  EXPECT_TRUE(fresh.noResponseReceived());

  QELStoredEvent a, b;
  b.idx = a.idx;
  EXPECT_FALSE(a.isEqual(b));  // no SHA-256
  EXPECT_TRUE(a.isEqual(a));
  a.fileSHA256 = b.fileSHA256 = "ab";
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  // Equal hashes are not enough: the idx must match as well.
  b.idx = *a.idx + 1;
  EXPECT_FALSE(a.isEqual(b));

  QELStoredEvent request;
  EXPECT_FALSE(request.requiresJustificationOrApproval());
  request.approvalTypeId = "";
  EXPECT_FALSE(request.requiresJustificationOrApproval());
  // Being set is what counts here, not the value: false still turns the predicate true, while the
  // unset field above did not.
  request.justificationRequired = false;
  EXPECT_TRUE(request.requiresJustificationOrApproval());
  request.offlineApprovalFallbackAllowed = true;
  EXPECT_TRUE(request.isOfflineApprovalFallbackAllowed());
  request.operation = qel::EventOperation::sudoPlugin;
  EXPECT_TRUE(request.isSudoPluginOperation());
  EXPECT_FALSE(request.isInstallHelperOperation());

  const auto full = fullEvent();
  const auto copy = full.copy();
  EXPECT_EQ(copy.idx, full.idx);
  EXPECT_FALSE(copy.signingChain);
  // Plain copy construction keeps the signing chain, whereas copy() drops it. Clearing it here
  // makes the two comparable in all other coded fields.
  auto withChain = full;
  withChain.signingChain.reset();
  expectSameFields(copy, withChain);
  EXPECT_TRUE(full.hasCertificateInformation());
  EXPECT_EQ(full.description(),
            "<QELStoredEvent[" + std::to_string(*full.idx) +
                "] path=/Applications/Hello.app/Contents/MacOS/Hello vnode_id=4294967362>");

  QELStoredEvent pending;
  const auto keptIdx = pending.idx;
  // Takes over the fields of the other event but neither its idx nor its signing chain.
  pending.setStoredEvent(full);
  EXPECT_EQ(pending.idx, keptIdx);
  EXPECT_FALSE(pending.signingChain);
  EXPECT_EQ(pending.filePath, full.filePath);
}

TEST(QELStoredEventTest, CodedFormAdmitsOnlyItsKinds) {
  const auto full = fullEvent();
  const auto coded = encode(full);
  // Certificates cross as DER; the coded form survives MessagePack.
  EXPECT_TRUE(coded.at("signingChain").at(0).is_binary());
  auto decoded = decode(nlohmann::json::from_msgpack(nlohmann::json::to_msgpack(coded)));
  ASSERT_TRUE(decoded) << decoded.error().description;
  expectSameFields(*decoded, full);
  EXPECT_EQ(decoded->signingChain->at(0).cn(), "Velmora Test Developer");
  // std::get throws if the array came back as texts, so this also proves that the UUID kind
  // survived.
  EXPECT_EQ(std::get<std::vector<zv::Uuid>>(
                decoded->authenticatorConfiguration->extendedProperties->at("Groups"))
                .size(),
            1u);

  // Works on a fresh copy of the good coded event, so a refusal can only come from the one key
  // replaced.
  const auto with = [&](const std::string& key, nlohmann::json value) {
    auto changed = coded;
    changed[key] = std::move(value);
    return changed;
  };
  const auto withProperty = [&](nlohmann::json value) {
    auto changed = coded;
    changed["authenticatorConfiguration"]["extendedProperties"]["X"] = std::move(value);
    return changed;
  };
  // The range case uses 1 << 40 = 1099511627776, more than idx can hold. The GUID case has three
  // bytes where a UUID needs sixteen.
  const std::pair<const char*, nlohmann::json> refused[] = {
      {"text for a number", with("pid", "4242")},
      {"a number for text", with("filePath", 7)},
      {"a number past its range", with("idx", std::uint64_t{1} << 40)},
      {"bytes that are no certificate",
       with("signingChain", nlohmann::json::array({nlohmann::json::binary({1, 2, 3})}))},
      {"one certificate, not an array",
       with("signingChain", nlohmann::json::binary(certificate("leaf.pem").data()))},
      {"a hash that is no text", with("fileHashes", {{"x", 1}})},
      {"a nested map in sudo information", with("sudoPluginInfo", {{"x", {{"y", 1}}}})},
      {"a map among the extended properties", withProperty({{"nested", 1}})},
      {"a mixed array among the extended properties",
       withProperty(nlohmann::json::array({"a", 1}))},
      {"a binary that is no GUID", withProperty(nlohmann::json::binary({1, 2, 3}, 1))},
      {"no map at all", nlohmann::json::array()},
  };
  for (const auto& [label, json] : refused) EXPECT_FALSE(decode(json)) << label;
  // Unknown keys are skipped without an error, so a misspelt key would not be reported by the
  // decoder either.
  auto unknown = decode(with("somethingNew", "ignored"));
  EXPECT_TRUE(unknown) << "an unknown key";
  // Flags are read more loosely than numbers and text: the number 1 is accepted as true.
  auto flags = decode(with("showMessage", 1));
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->showMessage, true);
}

TEST(QELStoredEventTest, CrossesARealConnection) {
  testing_support::TestRoot root;
  const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
  // Client and server both run in this process, so the list needs a single line: the path of the
  // running test executable.
  testing_support::writeFile(trusted,
                             std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
  ::chmod(trusted.c_str(), 0644);

  auto server = qel::QELXPCConnection::initServer("com.velmora.qelrecordstest");
  // The exported object is set before resume(), so the server has something to answer with once
  // messages can arrive. The client likewise gets its interface first.
  server->setExportedObject(std::make_shared<Answerer>());
  server->resume();
  auto client = qel::QELXPCConnection::initClient("com.velmora.qelrecordstest", true);
  client->setRemoteInterface(platform::XpcInterface::of<StoredEventExchange>());
  client->resume();
  auto proxy = client->synchronousRemoteObjectProxy();
  ASSERT_TRUE(proxy);

  const auto sent = fullEvent();
  // Shared because the callback may outlive this scope if the wait times out, and because a
  // promise cannot be copied. The reply must come once only, as a second set_value throws.
  auto answered = std::make_shared<std::promise<QELStoredEvent>>();
  proxy->call(&StoredEventExchange::answer, sent,
              [answered](QELStoredEvent event) { answered->set_value(std::move(event)); });
  // Taking the future after the call loses nothing: the promise keeps a value that was set
  // earlier.
  auto future = answered->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto reply = future.get();
  EXPECT_EQ(reply.idx, sent.idx);
  EXPECT_TRUE(reply.isDenied());
  EXPECT_EQ(reply.userJustification, "typed by the user");
  // Unlike copy(), the trip over the connection keeps both certificates.
  EXPECT_EQ(reply.signingChain->size(), 2u);
  EXPECT_EQ(reply.authenticatorConfiguration->clientId, "client");

  // The holder takes the answer over and keeps its own identity.
  QELStoredEvent pending = sent;
  pending.setStoredEvent(reply);
  EXPECT_TRUE(pending.isDenied());
  EXPECT_EQ(pending.idx, sent.idx);
  client->invalidate();
  server->invalidate();
}
