#pragma once

#include <atomic>
#include <string_view>

#include "platform/xpc/XpcInterface.h"

// The smallest service: every call counts and answers with the count so far.
class Counter {
 public:
  static constexpr std::string_view kXpcProtocolName = "Counter";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("countWithReply:", &Counter::count);
  }
  virtual ~Counter() = default;
  virtual void count(platform::XpcReply<int> reply) = 0;
};

class CountingService : public Counter {
 public:
  void count(platform::XpcReply<int> reply) override { reply(++calls); }
  std::atomic<int> calls = 0;
};
