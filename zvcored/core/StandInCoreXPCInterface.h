/*
 * Gives callers of the core service fixed replies without doing any work. Each method calls its
 * reply exactly once, before it returns, and ignores its other arguments. No state is kept, so
 * calls may come in any order and none changes a later answer.
 */
#pragma once

#include "base/config/xpc/CoreXPCProtocol.h"

namespace zv {

// STAND-IN for the object that the core service exports, until that service is built: every
// operation answers its neutral value at once (false, 0, the all-zero GUID, nothing).
class StandInCoreXPCInterface : public CoreXPCProtocol {
 public:
  void registerAgent(platform::XpcReply<bool> reply) override { reply(false); }
  void isRegistered(platform::XpcReply<bool> reply) override { reply(false); }
  // This reply has no empty case, so a caller must compare with Uuid::zero() to notice that there
  // is no id.
  void agentId(platform::XpcReply<Uuid> reply) override { reply(Uuid::zero()); }
  void applicablePolicyCount(platform::XpcReply<std::int64_t> reply) override { reply(0); }
  void runSchedule(Uuid, bool, platform::XpcReply<bool> reply) override { reply(false); }
  void setUrl(std::optional<std::string>, std::optional<std::string>,
              platform::XpcReply<bool> reply) override {
    reply(false);
  }
  void sendEvents(platform::XpcReply<bool> reply) override { reply(false); }
  void exportLogs(std::string, platform::XpcReply<bool> reply) override { reply(false); }
  void setDiagnosticLogging(bool, platform::XpcReply<bool> reply) override { reply(false); }
  // Stays false even after setDiagnosticLogging(true), whose own false reply says the switch was
  // not made.
  void isDiagnosticLoggingEnabled(platform::XpcReply<bool> reply) override { reply(false); }
  void retrieveXML(Uuid, platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void encryptedClientPassword(Uuid,
                               platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void clientPasswordHash(Uuid, platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  // Both strings are dropped: encryptedClientPassword for the same Uuid still replies nullopt
  // afterwards.
  void addEncryptedClientPassword(Uuid, std::string, std::string,
                                  platform::XpcReply<bool> reply) override {
    reply(false);
  }
};

}  // namespace zv
