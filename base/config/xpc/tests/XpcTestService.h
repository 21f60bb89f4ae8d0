/*
 * Implements the test protocol: the version and echo calls answer at once within the call, while
 * held replies are stored in the object.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/config/xpc/tests/XpcTestProtocol.h"

// The test protocol's server, shared by the test daemon, the in-process tests and the benchmark.
class XpcTestService : public XpcTestProtocol {
 public:
  explicit XpcTestService(std::string version) : version_(std::move(version)) {}

  void reportVersion(platform::XpcReply<std::string> reply) override { reply(version_); }
  void echo(std::string text, platform::XpcReply<std::string> reply) override { reply(text); }
  void echoData(platform::XpcData data, platform::XpcReply<platform::XpcData> reply) override {
    reply(std::move(data));
  }
  void holdReply(platform::XpcReply<std::string> reply) override;
  void callEndpoint(platform::XpcEndpoint endpoint, platform::XpcReply<std::string> reply) override;

 private:
  std::string version_;
  // Guards held_, since calls may arrive on several threads.
  std::mutex mutex_;
  // Only ever grows: an entry stays unanswered until the service object is destroyed.
  std::vector<platform::XpcReply<std::string>> held_;
};
