// The emulator's guest memory object mapped read-only into the host, for
// process_linux.cc: reads inside its windows are copies, with no system call
// but the one poll that checks the process and the object are still there.
#ifndef QUELLOR_PLATFORM_OBJECT_MAPPING_LINUX_H_
#define QUELLOR_PLATFORM_OBJECT_MAPPING_LINUX_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace platform {
namespace mapping {

// Whether a file's stat numbers name the object of a maps line, whose device
// is major << 32 | minor (maps::parseDevice).
inline bool sameObject(std::uint64_t mapsDevice, std::uint64_t mapsInode,
                       std::uint64_t statMajor, std::uint64_t statMinor,
                       std::uint64_t statInode) {
  return mapsInode != 0 && statInode == mapsInode &&
         statMajor == mapsDevice >> 32 && statMinor == (mapsDevice & 0xffffffffu);
}

// A /proc/PID/fd entry's name as its descriptor number, or -1 for "." and
// anything else that is not one.
inline int descriptorNumber(std::string_view name) {
  if (name.empty() || name.size() > 9) return -1;
  int number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

// One view of the object, mapped here: remote addresses [remoteBase,
// remoteBase + lengthBytes) are local + (address - remoteBase).
struct Window {
  std::uint64_t remoteBase;
  std::size_t lengthBytes;
  const unsigned char* local;
  int slot;  // its entry in the fault handler's table
};

constexpr std::size_t kMostWindows = 2;

// An inotify instance with one watch. Closing an instance waits out the
// kernel's teardown of it (a grace period: milliseconds), so one let go is
// kept instead, its watch removed and its queue drained, as the process's
// spare for the next to take.
class ReleaseWatch {
 public:
  ReleaseWatch() = default;
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;
  ~ReleaseWatch();

  // Watches path for the events of mask; false, with errno set, if it can't.
  // Once only.
  bool watch(const char* path, std::uint32_t mask);
  // Readable while events are queued; -1 until watch.
  int descriptor() const { return instance_; }
  // Takes every queued event and gives this watch's as one mask, with
  // IN_Q_OVERFLOW where some may have been lost. Those of an earlier
  // watch of the instance, queued late, are dropped.
  std::uint32_t takeEvents();

 private:
  int instance_ = -1;
  int watch_ = -1;
  // A forked child shares the instance, its watch and queue with its
  // parent: there it lets its descriptor go and touches neither.
  pid_t owner_ = 0;
};

class ObjectMapping {
 public:
  // Maps the views (all of one object, as the maps gave them) of process
  // pid, through the descriptor it holds for that object; pidfd is the
  // process's, and stays the caller's. nullptr with *reason set when it
  // can't: then reads go through system calls.
  static ObjectMapping* create(pid_t pid, int pidfd, const Region* views, std::size_t count,
                               std::string* reason);
  ObjectMapping(const ObjectMapping&) = delete;
  ObjectMapping& operator=(const ObjectMapping&) = delete;
  ~ObjectMapping();

  // The window that holds all of byteCount bytes at address, or nullptr.
  const Window* windowHolding(std::uint64_t address, std::size_t byteCount) const;

  // Copies from the window; false if the object shrank under the copy, and
  // from then on the window holds no bytes (windowHolding skips it).
  bool copy(const Window& window, std::uint64_t address, void* destination,
            std::size_t byteCount) const;

  // Whether the window's bytes have stood since it was mapped: false once
  // the object shrank under any copy or look.
  bool stood(const Window& window) const;

  // What one check finds: the process exited, its object let go (its last
  // view unmapped and its descriptor closed), sticky. One epoll_wait that
  // does not wait, as cheap as a system call can be (and a read of the
  // watch's queue once it holds something).
  struct State {
    bool exited;
    bool released;
  };
  State check();
  bool released() const { return released_.load(std::memory_order_relaxed); }

 private:
  ObjectMapping() = default;
  int object_ = -1;
  ReleaseWatch release_;
  int readiness_ = -1;  // an epoll set of the pidfd and the watch
  int pidfd_ = -1;      // the process's, not ours to close
  Window windows_[kMostWindows] = {};
  std::size_t windowCount_ = 0;
  std::atomic<bool> released_{false};
  mutable std::mutex releaseMutex_;
  bool releaseSeen_ = false;  // under releaseMutex_
};

}  // namespace mapping
}  // namespace platform

#endif  // QUELLOR_PLATFORM_OBJECT_MAPPING_LINUX_H_
