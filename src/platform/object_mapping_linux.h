// The emulator's guest memory object mapped read-only into the host, for
// process_linux.cc: reads inside its windows are copies, with no system call
// but the one poll that checks the process and the object are still there.
#ifndef QUELLOR_PLATFORM_OBJECT_MAPPING_LINUX_H_
#define QUELLOR_PLATFORM_OBJECT_MAPPING_LINUX_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/maps_linux.h"
#include "platform/process.h"

namespace platform {
namespace mapping {

// Whether a file's stat numbers name the object of a maps line, whose device
// is major << 32 | minor (maps::parseDevice).
inline bool sameObject(std::uint64_t mapsDevice, std::uint64_t mapsInode, std::uint64_t statMajor,
                       std::uint64_t statMinor, std::uint64_t statInode) {
  return mapsInode != 0 && statInode == mapsInode && statMajor == mapsDevice >> 32 &&
         statMinor == (mapsDevice & 0xffffffffu);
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

// The number after key (as "ino:" or "mnt_id:") at the start of one of
// text's lines (a /proc/PID/fdinfo/N file), or false.
inline bool fdinfoNumber(std::string_view text, std::string_view key, std::uint64_t* value) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    const std::size_t digits = line.find_first_not_of(" \t");
    return digits != std::string_view::npos && maps::parseDecimal(line.substr(digits), value);
  }
  return false;
}

// Of the mount numbered mountId in a /proc/PID/mountinfo text, its device
// (as maps::parseDevice gives it) and its file system's type; false where
// none has that number. Each line reads
//   ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
// with the major and minor numbers in decimal.
inline bool mountOf(std::string_view text, std::uint64_t mountId, std::uint64_t* device,
                    std::string_view* fsType) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    std::string_view id, parent, numbers;
    std::uint64_t number;
    if (!maps::takeField(&line, &id) || !maps::parseDecimal(id, &number) || number != mountId ||
        !maps::takeField(&line, &parent) || !maps::takeField(&line, &numbers)) {
      continue;
    }
    const std::size_t colon = numbers.find(':');
    std::uint64_t major, minor;
    const std::size_t separator = line.find(" - ");
    if (colon == std::string_view::npos || separator == std::string_view::npos ||
        !maps::parseDecimal(numbers.substr(0, colon), &major) ||
        !maps::parseDecimal(numbers.substr(colon + 1), &minor) || major > UINT32_MAX ||
        minor > UINT32_MAX) {
      return false;
    }
    line.remove_prefix(separator + 3);
    if (!maps::takeField(&line, fsType)) return false;
    *device = major << 32 | minor;
    return true;
  }
  return false;
}

// One view of the object, mapped here: remote addresses [remoteBase,
// remoteBase + lengthBytes) are local + (address - remoteBase).
struct Window {
  std::uint64_t remoteBase;
  std::size_t lengthBytes;
  std::uint64_t objectOffsetBytes;  // where remoteBase lies in the object
  const unsigned char* local;
  int slot;                    // its entry in the fault handler's table
  std::atomic<bool>* faulted;  // that entry's mark: the object shrank under it
};

// Whether the process's maps text still shows each window's remote range
// as readable shared views of the object (device and inode as
// maps::parseDevice and the maps line give them) at the window's offsets.
// A range may span several lines, as a view split by mprotect does.
inline bool viewsStand(std::string_view mapsText, const Window* windows, std::size_t count,
                       std::uint64_t device, std::uint64_t inode) {
  for (std::size_t i = 0; i < count; ++i) {
    const Window& window = windows[i];
    std::uint64_t next = window.remoteBase;
    const std::uint64_t end = window.remoteBase + window.lengthBytes;
    std::string_view rest = mapsText;
    while (next < end && !rest.empty()) {
      const std::size_t newline = rest.find('\n');
      const std::string_view text = rest.substr(0, newline);
      rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
      // Lines below the window are passed over on their range alone.
      std::uint64_t start, lineEnd;
      if (!maps::parseRange(text.substr(0, text.find(' ')), &start, &lineEnd)) return false;
      if (lineEnd <= next) continue;
      maps::Line line;
      std::uint64_t lineDevice;
      if (!maps::parseLine(text, &line) || !maps::parseDevice(line.device, &lineDevice)) {
        return false;
      }
      // The line that holds next must begin at or below it, and map the
      // object there at the window's own offset, readable and shared.
      if (line.start > next || line.perms[0] != 'r' || line.perms[3] != 's' ||
          lineDevice != device || line.inode != inode ||
          line.offset + (next - line.start) !=
              window.objectOffsetBytes + (next - window.remoteBase)) {
        return false;
      }
      next = line.end;
    }
    if (next < end) return false;
  }
  return true;
}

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
  // can't: then reads go through system calls. Touches none of the
  // process's other descriptors' files, and never waits on one.
  static ObjectMapping* create(pid_t pid, int pidfd, const Region* views, std::size_t count,
                               std::string* reason);
  ObjectMapping(const ObjectMapping&) = delete;
  ObjectMapping& operator=(const ObjectMapping&) = delete;
  ~ObjectMapping();

  // False in a forked child: the mapping and its watch are the parent's,
  // and the child reads by system call.
  bool ownedHere() const;

  // The window that holds all of byteCount bytes at address, or nullptr.
  // Inline, as copy's small path and stood are: a batch asks for each range.
  const Window* windowHolding(std::uint64_t address, std::size_t byteCount) const {
    for (std::size_t i = 0; i < windowCount_; ++i) {
      const Window& window = windows_[i];
      if (address < window.remoteBase) continue;
      const std::uint64_t into = address - window.remoteBase;
      if (into > window.lengthBytes || byteCount > window.lengthBytes - into) continue;
      if (window.faulted->load(std::memory_order_relaxed)) return nullptr;
      return &window;
    }
    return nullptr;
  }

  // Copies from the window; false if the object shrank under the copy, and
  // from then on the window holds no bytes (windowHolding skips it).
  bool copy(const Window& window, std::uint64_t address, void* destination,
            std::size_t byteCount) const {
    if (byteCount >= kPopulateFromBytes) return copyLarge(window, address, destination, byteCount);
    if (byteCount != 0)
      std::memcpy(destination, window.local + (address - window.remoteBase), byteCount);
    return stood(window);
  }

  // Whether the window's bytes have stood since it was mapped: false once
  // the object shrank under any copy or look.
  bool stood(const Window& window) const {
    return !window.faulted->load(std::memory_order_seq_cst);
  }

  // What one check finds, made before a copy: the process exited, or its
  // views of the object are gone (let go, unmapped, made unreadable,
  // replaced, or the process became another program), sticky. One
  // epoll_wait that does not wait, as cheap as a system call can be, over
  // the pidfd, the watch and a timer; when the watch has news, or the timer
  // says the last confirmation is older than kViewsQueriedEveryMs (or
  // kViewsReadEveryMs), a look at the process's maps that confirms its
  // views. A shrunk object's windows are left before they are touched.
  struct State {
    bool exited;
    bool released;
  };
  State check();
  bool released() const { return released_.load(std::memory_order_relaxed); }

  // Puts the fault handler back where the host replaced it (a signal
  // listener added since), before a long copy or look.
  static void guardFaults();

 private:
  ObjectMapping() = default;
  bool viewsStandNow();
  int queryViews();
  // Copies of this size on prepare their destination first.
  static constexpr std::size_t kPopulateFromBytes = 4 << 20;
  bool copyLarge(const Window& window, std::uint64_t address, void* destination,
                 std::size_t byteCount) const;
  bool timerExpired() const;
  void leaveShrunkWindows();

  int object_ = -1;
  int maps_ = -1;  // the process's maps, bound to its address space
  std::uint64_t objectDevice_ = 0;
  std::uint64_t objectInode_ = 0;
  pid_t owner_ = 0;  // the process that made it; a forked child is another
  ReleaseWatch release_;
  int readiness_ = -1;   // an epoll set of the pidfd, the watch and the timer
  int viewsTimer_ = -1;  // readable once the views' confirmation is too old
  int pidfd_ = -1;       // the process's, not ours to close
  Window windows_[kMostWindows] = {};
  std::size_t windowCount_ = 0;
  std::atomic<bool> released_{false};
  mutable std::mutex checkMutex_;
  // Under checkMutex_:
  bool releaseSeen_ = false;
  std::string mapsText_;
};

// How long a check trusts the last confirmation of the views: the longest
// a read may succeed after the process's views changed under a descriptor
// it keeps. Where the kernel answers for one mapping at a time (Linux 6.11
// on), a confirmation costs about a microsecond; elsewhere it reads the
// whole maps text, some 300 µs for the real emulator's 1,300 mappings.
constexpr std::int64_t kViewsQueriedEveryMs = 10;
constexpr std::int64_t kViewsReadEveryMs = 50;

}  // namespace mapping
}  // namespace platform

#endif  // QUELLOR_PLATFORM_OBJECT_MAPPING_LINUX_H_
