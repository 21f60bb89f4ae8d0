/*
 * Runs the block before replying, so an answered caller finds its work done.
 */
#include "enforcement/policy/xpc/QELXPCConnectionProtocol.h"

namespace qel {

void QELXPCConnectionInterface::connect(platform::XpcReply<> reply) {
  if (block_) block_();
  reply();
}

}  // namespace qel
