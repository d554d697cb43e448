// Mapping the emulator's guest memory object read-only, through the
// descriptor the emulator keeps for it (/proc/PID/fd/N). Opening that needs
// only the kernel's ptrace read check, which Yama leaves alone, where
// process_vm_readv needs the attach check.
//
// The object is another process's: it may shrink under a copy (a memfd
// truncated), and touching a page past its end raises SIGBUS. A handler,
// installed once and passing every other SIGBUS on to the handler it
// replaced, recognises a fault inside one of our windows, maps zero pages
// over the rest of that window so that the copy runs on, and marks the
// window faulted: the copy is reported failed and the window is used no
// more.
#include "platform/object_mapping_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {
namespace mapping {

namespace {

// The windows the fault handler knows, each [start, end) in our address
// space. A free slot has end 0. Set under slotMutex; read by the handler.
struct FaultSlot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};
constexpr int kSlots = 64;

// Tags of the readiness set's two entries.
constexpr std::uint32_t kProcessExited = 0;
constexpr std::uint32_t kObjectReleased = 1;

// How long the first check that sees the object let go waits for an exit.
constexpr int kExitGraceMs = 20;

// Copies from this size on prepare their destination first.
constexpr std::size_t kPopulateFromBytes = 4 << 20;
constexpr std::uintptr_t kHugePageBytes = 2 << 20;
FaultSlot slots[kSlots];
std::mutex slotMutex;

struct sigaction previousBusAction;
std::uintptr_t pageBytes = 4096;

void passOn(int signal, siginfo_t* info, void* context) {
  if ((previousBusAction.sa_flags & SA_SIGINFO) != 0) {
    previousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(signal);
    return;
  }
  // The default: the fault, retried on return, ends the process as it
  // would have; a SIGBUS sent, not raised by a fault, is raised again.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) raise(SIGBUS);
}

void onBus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (FaultSlot& slot : slots) {
      const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
      const std::uintptr_t start = slot.start.load(std::memory_order_relaxed);
      if (end == 0 || address < start || address >= end) continue;
      const std::uintptr_t page = address & ~(pageBytes - 1);
      // Marked first: a copy on another thread that reads the zeros sees
      // the mark after its copy.
      slot.faulted.store(true, std::memory_order_seq_cst);
      const int saved = errno;
      void* zeros = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      errno = saved;
      if (zeros == MAP_FAILED) break;
      return;
    }
  }
  passOn(signal, info, context);
}

void installFaultHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    pageBytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    sigaction(SIGBUS, nullptr, &previousBusAction);
    struct sigaction ours = {};
    ours.sa_sigaction = onBus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGBUS, &ours, nullptr);
  });
}

int takeSlot(const void* local, std::size_t lengthBytes) {
  const std::lock_guard<std::mutex> lock(slotMutex);
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].end.load(std::memory_order_relaxed) != 0) continue;
    slots[i].faulted.store(false, std::memory_order_relaxed);
    slots[i].start.store(reinterpret_cast<std::uintptr_t>(local), std::memory_order_relaxed);
    slots[i].end.store(reinterpret_cast<std::uintptr_t>(local) + lengthBytes,
                       std::memory_order_release);
    return i;
  }
  return -1;
}

void freeSlot(int slot) {
  const std::lock_guard<std::mutex> lock(slotMutex);
  slots[slot].end.store(0, std::memory_order_release);
}

struct UniqueDescriptor {
  explicit UniqueDescriptor(int opened) : fd(opened) {}
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~UniqueDescriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

std::string withError(const char* what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

// The spare inotify instance, as its owner's PID << 32 | its descriptor, or
// kNoSpare. Taken and given back by exchange, so that no two threads share
// one. The PID: a child forked with it holds its parent's instance.
constexpr std::uint64_t kNoSpare = ~std::uint64_t{0};
std::atomic<std::uint64_t> spareInstance{kNoSpare};

int ownedSpare(std::uint64_t spare) {
  if (spare == kNoSpare || static_cast<pid_t>(spare >> 32) != getpid()) return -1;
  return static_cast<int>(spare & 0xffffffffu);
}

int takeInstance() {
  const int spare = ownedSpare(spareInstance.exchange(kNoSpare, std::memory_order_acq_rel));
  // A parent's, inherited, is left as it is, like its other descriptors.
  if (spare >= 0) return spare;
  return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void giveBackInstance(int instance) {
  const std::uint64_t mine = static_cast<std::uint64_t>(getpid()) << 32 |
                             static_cast<std::uint32_t>(instance);
  const int previous = ownedSpare(spareInstance.exchange(mine, std::memory_order_acq_rel));
  if (previous >= 0) close(previous);
}

// Reads the instance's queue empty, ORing into *mask the events of watch
// (and overflows, which carry no watch); false if a read fails.
bool readQueue(int instance, int watch, std::uint32_t* mask) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = read(instance, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return errno == EAGAIN;
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<std::size_t>(length)) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.wd == watch || event.wd == -1) *mask |= event.mask;
      at += sizeof event + event.len;
    }
  }
}

// Whether this kernel reports the last close of a memfd's writable
// descriptor to inotify (newer kernels mark memfds as files that notify
// nothing): tried once on one of our own, kept alive by a read-only
// descriptor of its own, as our mapping keeps the emulator's.
bool memfdReleaseReported() {
  static const bool reported = [] {
    UniqueDescriptor object(memfd_create("quellor-probe", MFD_CLOEXEC));
    if (object.fd < 0) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(object.fd);
    const UniqueDescriptor reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ReleaseWatch watch;
    if (reader.fd < 0 || !watch.watch(path.c_str(), IN_CLOSE_WRITE)) return false;
    object = UniqueDescriptor(-1);
    return (watch.takeEvents() & IN_CLOSE_WRITE) != 0;
  }();
  return reported;
}

bool isMemfd(const std::string& path) {
  char target[16] = {};
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length >= 7 && std::strncmp(target, "/memfd:", 7) == 0;
}

bool statMatches(const struct stat& status, const Region& view) {
  return sameObject(view.objectDevice, view.objectInode, major(status.st_dev),
                    minor(status.st_dev), status.st_ino);
}

// The /proc/PID/fd/N path of the descriptor that holds the view's object,
// or "" with *reason set.
std::string findDescriptor(pid_t pid, const Region& view, std::string* reason) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = opendir(directory.c_str());
  if (descriptors == nullptr) {
    *reason = withError("the emulator's descriptors can't be listed", errno);
    return "";
  }
  std::string found;
  while (const dirent* entry = readdir(descriptors)) {
    if (descriptorNumber(entry->d_name) < 0) continue;
    const std::string path = directory + "/" + entry->d_name;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && statMatches(status, view)) {
      found = path;
      break;
    }
  }
  closedir(descriptors);
  if (found.empty()) {
    *reason = "no descriptor of the emulator holds its guest memory's object "
              "(another process holds it, as under Wine)";
  }
  return found;
}

// Advises [from, to) with its ends rounded inward to whole units of
// unitBytes (a power of two): only pages that lie wholly inside it.
void adviseInside(std::uintptr_t from, std::uintptr_t to, std::uintptr_t unitBytes, int advice) {
  const std::uintptr_t start = (from + unitBytes - 1) & ~(unitBytes - 1);
  const std::uintptr_t end = to & ~(unitBytes - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, advice);
}

}  // namespace

ReleaseWatch::~ReleaseWatch() {
  if (instance_ < 0) return;
  if (getpid() != owner_) {
    close(instance_);
    return;
  }
  // Removing the watch queues its IN_IGNORED; drained with the rest.
  if (watch_ >= 0) inotify_rm_watch(instance_, watch_);
  std::uint32_t ignored = 0;
  if (readQueue(instance_, watch_, &ignored)) {
    giveBackInstance(instance_);
  } else {
    close(instance_);
  }
}

bool ReleaseWatch::watch(const char* path, std::uint32_t mask) {
  instance_ = takeInstance();
  if (instance_ < 0) return false;
  owner_ = getpid();
  watch_ = inotify_add_watch(instance_, path, mask);
  return watch_ >= 0;
}

std::uint32_t ReleaseWatch::takeEvents() {
  std::uint32_t mask = 0;
  // A queue that can't be read may hide this watch's events.
  if (!readQueue(instance_, watch_, &mask)) mask |= IN_Q_OVERFLOW;
  return mask;
}

ObjectMapping* ObjectMapping::create(pid_t pid, int pidfd, const Region* views,
                                     std::size_t count, std::string* reason) {
  if (count == 0 || count > kMostWindows) {
    *reason = "no guest memory view to map";
    return nullptr;
  }
  const std::string path = findDescriptor(pid, views[0], reason);
  if (path.empty()) return nullptr;
  if (isMemfd(path) && !memfdReleaseReported()) {
    // Mapped, its frozen bytes would outlive the emulator's views of it.
    *reason = "the emulator's guest memory is a memfd, and this kernel does not report "
              "when one is let go";
    return nullptr;
  }

  ObjectMapping* mapping = new ObjectMapping();
  struct stat status = {};
  mapping->object_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mapping->object_ < 0) {
    *reason = withError("the emulator's guest memory object can't be opened", errno);
  } else if (fstat(mapping->object_, &status) != 0 || !statMatches(status, views[0])) {
    *reason = "the emulator closed its guest memory object";
  } else {
    // The emulator's own descriptor is the object's only writable one: its
    // last close (the descriptor closed and the last view unmapped) is the
    // object let go. Our read-only descriptor's close is not seen.
    if (!mapping->release_.watch(path.c_str(), IN_CLOSE_WRITE)) {
      *reason = withError("the emulator's guest memory object can't be watched", errno);
    }
  }
  mapping->pidfd_ = pidfd;
  if (reason->empty()) {
    mapping->readiness_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event process{EPOLLIN, {}};
    process.data.u32 = kProcessExited;
    epoll_event watch{EPOLLIN, {}};
    watch.data.u32 = kObjectReleased;
    if (mapping->readiness_ < 0 ||
        epoll_ctl(mapping->readiness_, EPOLL_CTL_ADD, pidfd, &process) != 0 ||
        epoll_ctl(mapping->readiness_, EPOLL_CTL_ADD, mapping->release_.descriptor(), &watch) != 0) {
      *reason = withError("the emulator's guest memory object can't be watched", errno);
    }
  }
  // Still held after the watch was set, so its release lies ahead of it.
  struct stat again;
  if (reason->empty() && (stat(path.c_str(), &again) != 0 || !statMatches(again, views[0]))) {
    *reason = "the emulator closed its guest memory object";
  }
  installFaultHandler();
  for (std::size_t i = 0; reason->empty() && i < count; ++i) {
    const Region& view = views[i];
    const auto objectBytes = static_cast<std::uint64_t>(status.st_size);
    // The part of the view the object holds; the rest is read as the
    // emulator's memory is, by system call.
    if (view.objectOffsetBytes >= objectBytes) continue;
    const std::size_t lengthBytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(view.size, objectBytes - view.objectOffsetBytes));
    void* local = mmap(nullptr, lengthBytes, PROT_READ, MAP_SHARED, mapping->object_,
                       static_cast<off_t>(view.objectOffsetBytes));
    if (local == MAP_FAILED) {
      *reason = withError("the emulator's guest memory object can't be mapped", errno);
      break;
    }
    const int slot = takeSlot(local, lengthBytes);
    if (slot < 0) {
      munmap(local, lengthBytes);
      *reason = "too many guest memory objects are mapped in this process";
      break;
    }
    mapping->windows_[mapping->windowCount_++] = {
        view.base, lengthBytes, static_cast<const unsigned char*>(local), slot};
  }
  if (reason->empty() && mapping->windowCount_ == 0) {
    *reason = "the emulator's guest memory object holds none of its views";
  }
  if (!reason->empty()) {
    delete mapping;
    return nullptr;
  }
  return mapping;
}

ObjectMapping::~ObjectMapping() {
  for (std::size_t i = 0; i < windowCount_; ++i) {
    freeSlot(windows_[i].slot);
    munmap(const_cast<unsigned char*>(windows_[i].local), windows_[i].lengthBytes);
  }
  // Out of the readiness set before release_ gives its instance back.
  if (readiness_ >= 0) close(readiness_);
  if (object_ >= 0) close(object_);
}

ObjectMapping::State ObjectMapping::check() {
  epoll_event ready[2];
  int count;
  do {
    count = epoll_wait(readiness_, ready, 2, 0);
  } while (count < 0 && errno == EINTR);
  State state{false, false};
  bool watchReady = false;
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.u32 == kProcessExited) state.exited = true;
    if (ready[i].data.u32 == kObjectReleased) watchReady = true;
  }
  bool releaseSeen;
  {
    // The queue is emptied by one check: another that found it empty learns
    // here what that one took from it.
    const std::lock_guard<std::mutex> lock(releaseMutex_);
    // Any event of the watch is the object let go (or its watch lost).
    if (watchReady && release_.takeEvents() != 0) releaseSeen_ = true;
    releaseSeen = releaseSeen_;
  }
  // A check that fails says nothing is known: the process counts as gone.
  if (count < 0) state.exited = true;
  if (releaseSeen && !state.exited && !released()) {
    // An exiting process lets its object go just before its pidfd turns
    // readable: waits a moment, once, so that an exit reads as one.
    pollfd process{pidfd_, POLLIN, 0};
    int exited;
    do {
      exited = poll(&process, 1, kExitGraceMs);
    } while (exited < 0 && errno == EINTR);
    state.exited = exited > 0;
  }
  if (releaseSeen) released_.store(true, std::memory_order_relaxed);
  state.released = released();
  return state;
}

const Window* ObjectMapping::windowHolding(std::uint64_t address,
                                           std::size_t byteCount) const {
  for (std::size_t i = 0; i < windowCount_; ++i) {
    const Window& window = windows_[i];
    if (address < window.remoteBase) continue;
    const std::uint64_t into = address - window.remoteBase;
    if (into > window.lengthBytes || byteCount > window.lengthBytes - into) continue;
    if (slots[window.slot].faulted.load(std::memory_order_relaxed)) return nullptr;
    return &window;
  }
  return nullptr;
}

bool ObjectMapping::copy(const Window& window, std::uint64_t address, void* destination,
                         std::size_t byteCount) const {
  const unsigned char* source = window.local + (address - window.remoteBase);
  if (byteCount < kPopulateFromBytes) {
    if (byteCount != 0) std::memcpy(destination, source, byteCount);
    return stood(window);
  }
  // A large destination is mostly fresh memory (a new buffer), whose first
  // write faults once a page: advised into huge pages, and each huge page
  // populated in one call just before it is copied, while the kernel's
  // zeroing of it is still in cache, the copy costs a quarter of that. Hints
  // only: where the kernel takes neither, the copy runs as it would have.
  auto* const to = static_cast<unsigned char*>(destination);
  const auto toAddress = reinterpret_cast<std::uintptr_t>(to);
  adviseInside(toAddress, toAddress + byteCount, kHugePageBytes, MADV_HUGEPAGE);
  for (std::size_t done = 0; done < byteCount;) {
    const std::uintptr_t at = toAddress + done;
    const std::size_t part =
        std::min(byteCount - done, static_cast<std::size_t>(
                                       (at & ~(kHugePageBytes - 1)) + kHugePageBytes - at));
    adviseInside(at, at + part, pageBytes, MADV_POPULATE_WRITE);
    std::memcpy(to + done, source + done, part);
    done += part;
  }
  return stood(window);
}

bool ObjectMapping::stood(const Window& window) const {
  return !slots[window.slot].faulted.load(std::memory_order_seq_cst);
}

}  // namespace mapping
}  // namespace platform
