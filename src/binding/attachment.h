// An attachment to the emulator: the process opened and where its guest
// memories begin, with the mutex that guards them. Each of the add-on's two
// entries (quellor.cc, tracker.cc) keeps one of its own, shared by every
// thread that loads that entry.
#ifndef QUELLOR_ATTACHMENT_H_
#define QUELLOR_ATTACHMENT_H_

#include <cstdint>
#include <mutex>

#include "platform/process.h"
#include "search/emulator_discovery.h"
#include "target_process.h"

// The guest memories' places in an attachment's bases.
constexpr std::uint32_t kMem1 = 0;
constexpr std::uint32_t kMem2 = 1;

// What a read needs of an attachment, taken under its lock.
struct ReadTarget {
  TargetReference process;  // let go when the read ends
  // Each memory's address, or kNoGuestMemory, and its size.
  std::int64_t base[2] = {kNoGuestMemory, kNoGuestMemory};
  std::uint64_t bytes[2] = {0, 0};
  bool attached = false;  // whether a process is held
};

// The mutex is held only to use the attachment: an attach searches under
// it; a read takes what it needs and reads outside it, so that reads on
// several threads run at once and none waits behind another. No V8 call is
// made under it: a debugger paused on a throw runs script there, which may
// call in again on this thread. What an entry keeps beside its attachment
// may be guarded by the same mutex.
class Attachment {
 public:
  // The caller's lock of mutex(), which every operation asks for.
  using Lock = std::lock_guard<std::mutex>;

  Attachment() = default;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  std::mutex& mutex() { return mutex_; }

  void take(const Lock&, ReadTarget* read) const {
    read->process.take(process_);
    read->attached = process_ != nullptr;
    read->base[kMem1] = memories_.mem1;
    read->base[kMem2] = memories_.mem2;
    read->bytes[kMem1] = memories_.mem1Bytes;
    read->bytes[kMem2] = memories_.mem2Bytes;
  }

  // Holds process, an open handle that it now owns, with its memories, in
  // place of what it held.
  void replace(const Lock& lock, platform::ProcessHandle process, GuestMemories memories) {
    clear(lock);
    process_ = new TargetProcess(process);
    memories_ = memories;
  }

  // Lets the process go: the handle is closed now, or by the last read
  // still using it.
  void clear(const Lock&) {
    if (process_ != nullptr) process_->release();
    process_ = nullptr;
    memories_ = kNoGuestMemories;
  }

 private:
  std::mutex mutex_;
  TargetProcess* process_ = nullptr;  // null while none is held
  GuestMemories memories_ = kNoGuestMemories;
};

#endif  // QUELLOR_ATTACHMENT_H_
