#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"

namespace testing_support {

// Runs programs in user and mount namespaces of their own (testing/programs/zv_private_mounts),
// with a tmpfs over /run and a stand-in journal socket at the journal's path there: a program
// sees a journal, cannot mark the machine's file systems, and whatever it sends to the journal
// arrives here instead of in the machine's.
class PrivateMounts {
 public:
  // Why programs cannot run so here (the kernel refuses user namespaces), or the stand-in.
  static std::expected<PrivateMounts, std::string> withStandInJournal();
  PrivateMounts(PrivateMounts&& other) noexcept;
  ~PrivateMounts();

  // What goes in front of a program's command line.
  std::vector<std::string> commandPrefix() const;
  // The datagrams the stand-in journal received so far.
  std::vector<std::string> journalEntries() const;

 private:
  PrivateMounts();
  std::unique_ptr<TempDir> folder_;
  int socket_ = -1;
};

}  // namespace testing_support
