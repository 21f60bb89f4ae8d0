#pragma once

#include <string_view>

#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcInterface.h"

namespace zv {

// The file inventory daemon's service. The event processing daemon hands it the files it met,
// so that each has its hashes and rights in the file hash database; nothing comes back.
class FileInventoryXPCProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "FileInventoryXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("ensureFileHashExistsInDatabaseWithEncodedFileEvents:",
                   &FileInventoryXPCProtocol::ensureFileHashExistsInDatabase);
  }

  virtual ~FileInventoryXPCProtocol() = default;
  // The UTF-8 JSON text of an array of file events (FileEvent::payload).
  virtual void ensureFileHashExistsInDatabase(platform::XpcData encodedFileEvents) = 0;
};

}  // namespace zv
