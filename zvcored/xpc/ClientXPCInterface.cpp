/*
 * Produces the agent's codes and token on the shared executor and reads the administrator policy
 * through the client item manager's queue, so a method returns before its reply is answered. The
 * verify code is a chain: the secret stored under the agent's own id is decrypted with the agent's
 * certificate and key, then hashed together with the id and the user's code. Tasks posted to the
 * executor capture this, so the object has to outlive them.
 */
#include "zvcored/xpc/ClientXPCInterface.h"

#include <asio/post.hpp>

#include "base/config/names/Constants.h"
#include "base/security/SecureHash.h"
#include "base/security/SecurityUtilities.h"

namespace zv {
namespace {

constexpr std::string_view kNoSecret = "Shared Secret has not been set, please re-register.";

}  // namespace

ClientXPCInterface::ClientXPCInterface(CoreXPCServices services)
    : services_(std::move(services)),
      logger_(std::string(Constants::ZVCore::bundleID), "xpcinterface") {}

// The task is stored in a std::function, which accepts only copyable callables, so whatever a task
// captures, the reply included, must be copyable.
void ClientXPCInterface::runTask(std::function<void()> task) const {
  asio::post(services_.executor, std::move(task));
}

void ClientXPCInterface::retrieveOfflineAuthCode(
    platform::XpcReply<std::optional<std::string>> reply) {
  logger_.debug("Getting offline auth code...");
  runTask([this, reply = std::move(reply)] {
    const auto agentId = services_.agentConfiguration->agentId().uuidValue();
    const auto code = SecureHash::authCode(agentId, kAuthCodeLength);
    if (!code) {
      logger_.error("Failed to generate offline auth code: {}", code.error().description());
      return reply(std::nullopt);
    }
    logger_.debug("Auth code = '{}'.", *code);
    reply(*code);
  });
}

void ClientXPCInterface::retrieveBearerToken(platform::XpcReply<std::optional<std::string>> reply) {
  logger_.debug("Getting bearer token...");
  runTask([this, reply = std::move(reply)] {
    auto token = services_.agentConfiguration->makeBearerToken();
    if (!token) {
      logger_.error("Unable to get bearer token.");
      return reply(std::nullopt);
    }
    logger_.debug("Got bearer token.");
    reply(std::move(token));
  });
}

void ClientXPCInterface::retrieveVerifyCode(std::string authCode,
                                            platform::XpcReply<std::optional<std::string>> reply) {
  logger_.debug("Verifying auth code '{}'...", authCode);
  runTask([this, authCode = std::move(authCode), reply = std::move(reply)] {
    reply(verifyCode(authCode));
  });
}

// Each step that fails logs its own cause and returns nothing, so the caller sees one and the same
// empty answer and only the log tells the cases apart.
std::optional<std::string> ClientXPCInterface::verifyCode(const std::string& authCode) const {
  const auto agentId = services_.agentConfiguration->agentId().uuidValue();
  const auto database = services_.clientItemManager->clientItemDatabase();
  if (!database) {
    logger_.error("{}", kNoSecret);
    return std::nullopt;
  }
  const auto encrypted = database->encryptedClientPassword(agentId);
  if (!encrypted) {
    logger_.debug("Error from ClientItemManager.encryptedClientPassword: {}",
                  encrypted.error().description());
    return std::nullopt;
  }
  // Two layers are unwrapped here: the outer one, tested above, says whether the read worked, and
  // the inner one whether a secret is stored at all. The double dereference in the decryption
  // below relies on both tests.
  if (!*encrypted) {
    logger_.error("{}", kNoSecret);
    return std::nullopt;
  }
  const auto certificate = services_.agentConfiguration->agentCertificate();
  const auto privateKey = services_.agentConfiguration->agentPrivateKey();
  if (!certificate || !privateKey) {
    logger_.error("Agent configuration missing certificate or private key");
    return std::nullopt;
  }
  const auto secret =
      SecurityUtilities::decrypt(**encrypted, *certificate, *privateKey, TextEncoding::Utf8);
  if (!secret) {
    logger_.debug("Error from SecurityUtilities: {}", secret.error().description());
    return std::nullopt;
  }
  // The secret is what the server's verify codes rest on: only its presence is ever logged.
  logger_.debug("Secret is present.");
  // The requested length is 12, against 6 for the offline code that retrieveOfflineAuthCode makes
  // from the same agent id.
  const auto code = SecureHash::verifyCode(*secret, agentId, authCode, kVerifyCodeLength);
  if (!code) {
    logger_.error("Error from SecureHash: {}", code.error().description());
    return std::nullopt;
  }
  logger_.debug("Got verify code.");
  return *code;
}

void ClientXPCInterface::loadJITAdminPolicyInfo(
    platform::XpcReply<std::optional<Uuid>, std::optional<bool>, std::optional<std::string>>
        reply) {
  logger_.debug("Loading JIT Admin Policy info...");
  // Read on the store's strand, so that no service thread waits while an update holds it.
  services_.clientItemManager->enqueue(
      [manager = services_.clientItemManager, logger = logger_, reply = std::move(reply)] {
        // The task holds the manager and a logger of its own instead of this, so unlike the
        // executor tasks it does not depend on this object.
        const auto info = manager->jitAdminPolicyInfo();
        if (!info) {
          logger.error("Unable to obtain JIT Admin Policy info: {}", info.error().description());
          return reply(std::nullopt, std::nullopt, std::nullopt);
        }
        // No policy and a failed read both answer with three empty values; only the failure leaves
        // a log line.
        if (!*info) return reply(std::nullopt, std::nullopt, std::nullopt);
        reply((*info)->policyId, (*info)->sendEvent, (*info)->actionXml);
      });
}

}  // namespace zv
