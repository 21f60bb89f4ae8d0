#pragma once

#include <memory>

#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

// The process a filter tests: the one it was asked about or, with toParentProcess, that
// process's parent (kept alive while the filter reads it). Empty without parent information.
class FilterSubject {
 public:
  FilterSubject(QELProcInfo& procInfo, bool toParentProcess) {
    if (!toParentProcess) {
      process_ = &procInfo;
      return;
    }
    parent_ = procInfo.getParentProcInfo();  // one lookup: it answers nullptr without a parent
    process_ = parent_.get();
  }

  explicit operator bool() const { return process_ != nullptr; }
  QELProcInfo& operator*() const { return *process_; }
  QELProcInfo* operator->() const { return process_; }
  // The subject's executable, or nullptr.
  QELFileInfo* file() const { return process_ ? process_->fileInfo.get() : nullptr; }

 private:
  std::shared_ptr<QELProcInfo> parent_;
  QELProcInfo* process_ = nullptr;
};

}  // namespace qel
