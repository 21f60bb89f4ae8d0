#pragma once

#include <functional>
#include <memory>

#include "base/security/InputStream.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// Reads a sequence of streams as one: a read fills the buffer across the members' boundaries,
// so the bytes carry no trace of where one member ended. A member's read error ends the whole
// stream, after one line on the hashing log, and the bytes gathered by that read are dropped:
// the digests are those of what earlier reads delivered, as every directory hash defines them.
class ConcatenatedInputStream final : public InputStream {
 public:
  // The next member, or nothing once there is none.
  using NextMember = std::function<std::unique_ptr<InputStream>()>;

  explicit ConcatenatedInputStream(NextMember nextMember);

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;

 private:
  void advance();

  NextMember nextMember_;
  std::unique_ptr<InputStream> current_;
  bool started_ = false;
  platform::Logger logger_;
};

}  // namespace zv::fileinventory
