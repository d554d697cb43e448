// The emulator process that an attachment holds, counted so that an attach
// on one thread never closes the handle under a read on another. Shared by
// the add-on's two entries (quellor.cc, tracker.cc), each with its own
// attachment.
#ifndef QUELLOR_TARGET_PROCESS_H_
#define QUELLOR_TARGET_PROCESS_H_

#include <atomic>

#include "platform/process.h"

// The process that the attachment holds, with a count of its users: the
// attachment holds one reference and each read in flight another, and the
// last to let go closes the handle, so an attach on another thread never
// closes a handle under a read. Counted by hand: std::shared_ptr's control
// block needs symbols of libstdc++'s library, which the clang-built Windows
// add-on does not link.
class TargetProcess {
 public:
  // Takes an open handle; the caller holds the first reference.
  explicit TargetProcess(platform::ProcessHandle handle) : handle_(handle) {}
  TargetProcess(const TargetProcess&) = delete;
  TargetProcess& operator=(const TargetProcess&) = delete;
  platform::ProcessHandle handle() const { return handle_; }
  // Only while the caller holds a reference, or holds its attachment's
  // mutex with the attachment's reference in place.
  void addReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    platform::closeProcess(handle_);
    delete this;
  }

 private:
  ~TargetProcess() = default;
  const platform::ProcessHandle handle_;
  std::atomic<int> references_{1};
};

// A read's reference to the attachment's process, let go when the read ends.
class TargetReference {
 public:
  TargetReference() = default;
  TargetReference(const TargetReference&) = delete;
  TargetReference& operator=(const TargetReference&) = delete;
  ~TargetReference() {
    if (target_ != nullptr) target_->release();
  }
  void take(TargetProcess* target) {
    target_ = target;
    if (target_ != nullptr) target_->addReference();
  }
  platform::ProcessHandle handle() const {
    return target_ != nullptr ? target_->handle() : platform::kNullProcess;
  }

 private:
  TargetProcess* target_ = nullptr;
};

#endif  // QUELLOR_TARGET_PROCESS_H_
