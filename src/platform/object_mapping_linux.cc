// Mapping the emulator's guest memory object read-only, through the
// descriptor the emulator keeps for it (/proc/PID/fd/N). Opening that needs
// only the kernel's ptrace read check, which Yama leaves alone, where
// process_vm_readv needs the attach check.
//
// The object is another process's: it may shrink under a copy (a memfd
// truncated), and touching a page past its end raises SIGBUS. A shrink
// seen before a copy (the watch tells of it) leaves the windows past the
// new end unused. For one that lands during a copy, a handler recognises a
// fault inside one of our windows, maps zero pages over the rest of that
// window so that the copy runs on, and marks the window faulted: the copy
// is reported failed and the window is used no more. Every other SIGBUS
// goes on to the handler ours replaced. The host may put a handler of its
// own in place of ours at any time (a signal listener); ours is put back
// before every long copy or look and at every confirmation of the views.
// A process that loads both add-ons, or two copies of the package, has one
// handler and one table of windows: the first loaded copy's (FaultTable).
//
// Its descriptor may stay open while its views go (unmapped, made
// unreadable, replaced, or the process turned into another program by
// exec), and other processes may open and close the object: the process's
// own maps decide whether its views stand, read whenever the watch has news
// and at least every kViewsQueriedEveryMs (kViewsReadEveryMs where the
// kernel can't be asked for one mapping) while reads go on.
#include "platform/object_mapping_linux.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/compat_linux.h"

namespace platform {
namespace mapping {

// The fault handler with its table of windows, as one copy of this layer
// offers it to the others loaded in the process. Its layout and meaning are
// fixed for its exported name (kFaultTableName): a change of either takes a
// new name.
struct FaultTable {
  int (*takeSlot)(const void* local, std::size_t lengthBytes);  // -1 when full
  void (*freeSlot)(int slot);
  // The slot's mark, set once the object shrank under the window: a
  // check a copy, so one load, not a call.
  std::atomic<bool>* (*faultedMark)(int slot);
  void (*guard)();  // puts the handler in front
};
constexpr const char* kFaultTableName = "quellor_fault_table_1";

}  // namespace mapping
}  // namespace platform

// This copy's, under that name, for the others to find.
extern "C" __attribute__((visibility("default")))
const platform::mapping::FaultTable quellor_fault_table_1;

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
constexpr std::uint32_t kViewsDue = 2;

// How long the first check that sees the object let go waits for an exit.
constexpr int kExitGraceMs = 20;

constexpr std::uintptr_t kHugePageBytes = 2 << 20;
FaultSlot slots[kSlots];
std::mutex slotMutex;

// The handler ours last replaced, which every SIGBUS not of our windows
// goes on to: a few slots, so that a handler running on another thread
// reads one that no guardFaults is rewriting.
constexpr int kChainedSlots = 4;
struct sigaction chainedActions[kChainedSlots];
std::atomic<int> chainedSlot{0};
std::mutex guardMutex;
std::uintptr_t pageBytes = 4096;

// The signal being passed on, so that a handler that chains back to ours
// (one installed after ours, then put behind it by guardFaults) ends the
// circle instead of going round it until the stack runs out.
std::atomic<const siginfo_t*> passingOn{nullptr};

void passOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = chainedActions[chainedSlot.load(std::memory_order_acquire)];
  const bool again = passingOn.load(std::memory_order_acquire) == info;
  if (!again && (previous.sa_flags & SA_SIGINFO) != 0) {
    passingOn.store(info, std::memory_order_release);
    previous.sa_sigaction(signal, info, context);
    passingOn.store(nullptr, std::memory_order_release);
    return;
  }
  if (!again && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    passingOn.store(info, std::memory_order_release);
    previous.sa_handler(signal);
    passingOn.store(nullptr, std::memory_order_release);
    return;
  }
  // Ignored, a SIGBUS sent (not raised by a fault) is left so.
  if (!again && previous.sa_handler == SIG_IGN && info->si_code <= 0) return;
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

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onBus;
}

// This process's ID, kept up to date in forked children: getpid() is a
// system call, and windowHolding asks on every read.
std::atomic<pid_t> currentPid{0};

pid_t ownPid() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    currentPid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, [] { currentPid.store(getpid(), std::memory_order_relaxed); });
  });
  return currentPid.load(std::memory_order_relaxed);
}

// The kernel's query of the one mapping that holds an address, asked of a
// maps descriptor (Linux 6.11 on): the fields of its maps line, without the
// text of all the others.
struct MappingQuery {
  std::uint64_t sizeBytes;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t flags;
  std::uint64_t pageBytes;
  std::uint64_t offsetBytes;
  std::uint64_t inode;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint32_t nameBytes;
  std::uint32_t buildIdBytes;
  std::uint64_t nameAddress;
  std::uint64_t buildIdAddress;
};
constexpr unsigned long kQueryMapping = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t kQueriedReadable = 0x1;
constexpr std::uint64_t kQueriedShared = 0x8;
// Set once a kernel has refused the query as unknown.
std::atomic<bool> mappingQueryMissing{false};

std::int64_t viewsTrustedForMs() {
  return mappingQueryMissing.load(std::memory_order_relaxed) ? kViewsReadEveryMs
                                                             : kViewsQueriedEveryMs;
}

// Arms the one-shot timer that tells, through the readiness set, that the
// views' last confirmation is too old to trust; re-arming it also empties
// it. Once expired it stays readable, with no further wake-ups, until the
// next confirmation.
bool armViewsTimer(int timer) {
  itimerspec due = {};
  const std::int64_t ms = viewsTrustedForMs();
  due.it_value.tv_sec = ms / 1000;
  due.it_value.tv_nsec = (ms % 1000) * 1000000;
  return timerfd_settime(timer, 0, &due, nullptr) == 0;
}

int takeSlotHere(const void* local, std::size_t lengthBytes) {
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

void freeSlotHere(int slot) {
  const std::lock_guard<std::mutex> lock(slotMutex);
  slots[slot].end.store(0, std::memory_order_release);
}

std::atomic<bool>* faultedMarkHere(int slot) { return &slots[slot].faulted; }

// Sets pageBytes, this copy's, once.
void learnPageSize() {
  static std::once_flag pageSize;
  std::call_once(pageSize, [] { pageBytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)); });
}

// Puts this copy's handler in front of the one in place, unless it is there.
void guardHere() {
  learnPageSize();
  const std::lock_guard<std::mutex> lock(guardMutex);
  struct sigaction current;
  if (sigaction(SIGBUS, nullptr, &current) != 0 || isOurs(current)) return;
  // The one in place is chained before ours takes its place, so that no
  // SIGBUS of another's finds a stale one.
  const int next = (chainedSlot.load(std::memory_order_relaxed) + 1) % kChainedSlots;
  chainedActions[next] = current;
  chainedSlot.store(next, std::memory_order_release);
  struct sigaction ours = {};
  ours.sa_sigaction = onBus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGBUS, &ours, nullptr);
}

}  // namespace
}  // namespace mapping
}  // namespace platform

const platform::mapping::FaultTable quellor_fault_table_1 = {
    platform::mapping::takeSlotHere, platform::mapping::freeSlotHere,
    platform::mapping::faultedMarkHere, platform::mapping::guardHere};

namespace platform {
namespace mapping {
namespace {

// The table of the first loaded object that exports one (dl_iterate_phdr
// lists them in load order, and an add-on is never unloaded), this copy's
// own when it is the first. Were each copy to keep its own, each would put
// its handler in front of the other's, and the handler they replaced first
// (the host's) would drop out of the chain.
const FaultTable* findFaultTable() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(found)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  // Opened outside the walk, which holds the loader's lock.
  for (const std::string& name : names) {
    void* library = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) continue;
    const void* table = dlsym(library, kFaultTableName);
    // Kept open where found: it stays loaded as long as this copy uses it.
    if (table != nullptr) return static_cast<const FaultTable*>(table);
    dlclose(library);
  }
  return &quellor_fault_table_1;
}

const FaultTable& faultTable() {
  static const FaultTable* const table = findFaultTable();
  return *table;
}

int takeSlot(const void* local, std::size_t lengthBytes) {
  return faultTable().takeSlot(local, lengthBytes);
}
void freeSlot(int slot) { faultTable().freeSlot(slot); }
std::atomic<bool>* faultedMark(int slot) { return faultTable().faultedMark(slot); }

struct UniqueDescriptor {
  explicit UniqueDescriptor(int opened) : fd(opened) {}
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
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
  const std::uint64_t mine =
      static_cast<std::uint64_t>(getpid()) << 32 | static_cast<std::uint32_t>(instance);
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
// nothing): tried on one of our own, kept alive by a read-only descriptor
// of its own, as our mapping keeps the emulator's. The answer is kept once
// the probe has one; a probe that fails (no inotify instance to be had)
// leaves the error in *error and is made again next time.
enum class MemfdRelease { kReported, kNotReported, kUnknown };
std::atomic<MemfdRelease> memfdRelease{MemfdRelease::kUnknown};

MemfdRelease probeMemfdRelease(int* error) {
  const MemfdRelease known = memfdRelease.load(std::memory_order_relaxed);
  if (known != MemfdRelease::kUnknown) return known;
  UniqueDescriptor object(memfd_create("quellor-probe", MFD_CLOEXEC));
  if (object.fd < 0) {
    *error = errno;
    return MemfdRelease::kUnknown;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(object.fd);
  const UniqueDescriptor reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ReleaseWatch watch;
  if (reader.fd < 0 || !watch.watch(path.c_str(), IN_CLOSE_WRITE)) {
    *error = errno;
    return MemfdRelease::kUnknown;
  }
  object = UniqueDescriptor(-1);
  const MemfdRelease found = (watch.takeEvents() & IN_CLOSE_WRITE) != 0
                                 ? MemfdRelease::kReported
                                 : MemfdRelease::kNotReported;
  memfdRelease.store(found, std::memory_order_relaxed);
  return found;
}

bool statMatches(const struct stat& status, const Region& view) {
  return sameObject(view.objectDevice, view.objectInode, major(status.st_dev), minor(status.st_dev),
                    status.st_ino);
}

// Reads a small /proc file whole; false if it can't be had.
bool readProcFile(const std::string& path, std::string* content) {
  const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file.fd >= 0 && maps::readWhole(file.fd, content);
}

// The fdinfo numbers of a descriptor: its mount's, and its inode's where
// the kernel gives it (5.14 on), else 0.
bool describe(const std::string& fdinfoPath, std::uint64_t* mountId, std::uint64_t* inode) {
  std::string fdinfo;
  if (!readProcFile(fdinfoPath, &fdinfo) || !fdinfoNumber(fdinfo, "mnt_id:", mountId)) {
    return false;
  }
  if (!fdinfoNumber(fdinfo, "ino:", inode)) *inode = 0;
  return true;
}

// Whether mountId is that of the kernel's own mount that every memfd lies
// on (no mountinfo lists it; some kernels number it 0), told by one of our
// own memfds.
bool isMemfdMount(std::uint64_t mountId) {
  constexpr std::int64_t kUnknown = -1;
  static std::atomic<std::int64_t> known{kUnknown};
  if (known.load(std::memory_order_relaxed) == kUnknown) {
    const UniqueDescriptor own(memfd_create("quellor-mount", MFD_CLOEXEC));
    std::uint64_t ownMount, inode;
    if (own.fd < 0 || !describe("/proc/self/fdinfo/" + std::to_string(own.fd), &ownMount, &inode)) {
      return false;
    }
    known.store(static_cast<std::int64_t>(ownMount), std::memory_order_relaxed);
  }
  return static_cast<std::uint64_t>(known.load(std::memory_order_relaxed)) == mountId;
}

// One of the emulator's descriptors for the view's object, as a descriptor
// of our own that only names its file (O_PATH): what is checked of it can't
// change under the checks, and a reopen through it reaches that file.
struct Candidate {
  UniqueDescriptor file;
  bool memfd;
};

// Whether our O_PATH descriptor names the view's object, told from what
// /proc says of it without touching the file until that is known to lie
// in memory: on a tmpfs mount of the view's device, or a memfd. A file of
// a mount that stops answering (FUSE, a network share) would hold a stat
// for ever. *mountinfo is the emulator's.
bool holdsObject(int file, const Region& view, const std::string& mountinfo, bool* memfd) {
  std::uint64_t mountId, inode;
  if (!describe("/proc/self/fdinfo/" + std::to_string(file), &mountId, &inode) ||
      (inode != 0 && inode != view.objectInode)) {
    return false;
  }
  std::uint64_t device;
  std::string_view fsType;
  *memfd = false;
  if (mountOf(mountinfo, mountId, &device, &fsType)) {
    if (fsType != "tmpfs" || device != view.objectDevice) return false;
  } else if (isMemfdMount(mountId)) {
    *memfd = true;
  } else {
    return false;
  }
  struct stat status;
  return fstat(file, &status) == 0 && S_ISREG(status.st_mode) && statMatches(status, view);
}

// The emulator's descriptors that hold the view's object, or none with
// *reason set. Its fdinfo passes over the others first, unopened.
std::vector<Candidate> findDescriptors(pid_t pid, const Region& view, std::string* reason) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::vector<Candidate> found;
  std::string mountinfo;
  // Learnt before the search holds descriptors of its own.
  isMemfdMount(0);
  DIR* descriptors = opendir((folder + "/fd").c_str());
  if (descriptors == nullptr || !readProcFile(folder + "/mountinfo", &mountinfo)) {
    *reason = withError("the emulator's descriptors can't be listed", errno);
    if (descriptors != nullptr) closedir(descriptors);
    return found;
  }
  while (const dirent* entry = readdir(descriptors)) {
    if (descriptorNumber(entry->d_name) < 0) continue;
    std::uint64_t mountId, inode;
    if (!describe(folder + "/fdinfo/" + entry->d_name, &mountId, &inode) ||
        (inode != 0 && inode != view.objectInode)) {
      continue;
    }
    Candidate candidate{
        UniqueDescriptor(open((folder + "/fd/" + entry->d_name).c_str(), O_PATH | O_CLOEXEC)),
        false};
    if (candidate.file.fd >= 0 &&
        holdsObject(candidate.file.fd, view, mountinfo, &candidate.memfd)) {
      found.push_back(std::move(candidate));
    }
  }
  closedir(descriptors);
  if (found.empty()) {
    *reason =
        "no descriptor of the emulator holds its guest memory's object "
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

namespace {

// Opens the object read-only through one of the candidates, reopened by
// our own descriptor's /proc/self/fd entry, without waiting: a lease on it
// would otherwise hold the open. The descriptor, and *status, or -1 with
// *reason set.
int openObject(const std::vector<Candidate>& candidates, const Region& view, struct stat* status,
               std::string* reason) {
  for (const Candidate& candidate : candidates) {
    const std::string path = "/proc/self/fd/" + std::to_string(candidate.file.fd);
    const int object = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (object < 0) {
      *reason = withError("the emulator's guest memory object can't be opened", errno);
      continue;
    }
    if (fstat(object, status) == 0 && S_ISREG(status->st_mode) && statMatches(*status, view)) {
      reason->clear();
      return object;
    }
    close(object);
    *reason = "the emulator closed its guest memory object";
  }
  return -1;
}

}  // namespace

ObjectMapping* ObjectMapping::create(pid_t pid, int pidfd, const Region* views, std::size_t count,
                                     std::string* reason) {
  if (count == 0 || count > kMostWindows) {
    *reason = "no guest memory view to map";
    return nullptr;
  }
  const std::vector<Candidate> candidates = findDescriptors(pid, views[0], reason);
  if (candidates.empty()) return nullptr;
  if (candidates[0].memfd) {
    int error = 0;
    const MemfdRelease release = probeMemfdRelease(&error);
    if (release == MemfdRelease::kUnknown) {
      *reason = withError("the emulator's guest memory object can't be watched", error);
      return nullptr;
    }
    if (release == MemfdRelease::kNotReported) {
      // Mapped, its frozen bytes would outlive the emulator's views of it.
      *reason =
          "the emulator's guest memory is a memfd, and this kernel does not report "
          "when one is let go";
      return nullptr;
    }
  }

  ObjectMapping* mapping = new ObjectMapping();
  mapping->owner_ = ownPid();
  mapping->pidfd_ = pidfd;
  mapping->objectDevice_ = views[0].objectDevice;
  mapping->objectInode_ = views[0].objectInode;
  struct stat status = {};
  mapping->object_ = openObject(candidates, views[0], &status, reason);
  if (mapping->object_ >= 0) {
    // Watched through our own descriptor: the emulator's may name another
    // file by now. The emulator's own descriptor is the object's usual
    // writable one, and its last close (the descriptor closed and the last
    // view unmapped) the object let go; a close of any other writer's
    // comes too, and so does a change of size, so each is checked against
    // the process's maps. Our read-only descriptor's close is not seen.
    const std::string ours = "/proc/self/fd/" + std::to_string(mapping->object_);
    if (!mapping->release_.watch(ours.c_str(), IN_CLOSE_WRITE | IN_MODIFY)) {
      *reason = withError("the emulator's guest memory object can't be watched", errno);
    }
  }
  if (reason->empty()) {
    mapping->maps_ = open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (mapping->maps_ < 0) *reason = withError("the emulator's maps can't be read", errno);
  }
  if (reason->empty()) {
    mapping->readiness_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event process{EPOLLIN, {}};
    process.data.u32 = kProcessExited;
    epoll_event watch{EPOLLIN, {}};
    watch.data.u32 = kObjectReleased;
    epoll_event due{EPOLLIN, {}};
    due.data.u32 = kViewsDue;
    mapping->viewsTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (mapping->readiness_ < 0 || mapping->viewsTimer_ < 0 ||
        epoll_ctl(mapping->readiness_, EPOLL_CTL_ADD, pidfd, &process) != 0 ||
        epoll_ctl(mapping->readiness_, EPOLL_CTL_ADD, mapping->release_.descriptor(), &watch) !=
            0 ||
        epoll_ctl(mapping->readiness_, EPOLL_CTL_ADD, mapping->viewsTimer_, &due) != 0) {
      *reason = withError("the emulator's guest memory object can't be watched", errno);
    }
  }
  guardFaults();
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
    mapping->windows_[mapping->windowCount_++] = {view.base,
                                                  lengthBytes,
                                                  view.objectOffsetBytes,
                                                  static_cast<const unsigned char*>(local),
                                                  slot,
                                                  faultedMark(slot)};
  }
  if (reason->empty() && mapping->windowCount_ == 0) {
    *reason = "the emulator's guest memory object holds none of its views";
  }
  // Still in place after the watch was set, so their end lies ahead of it.
  if (reason->empty()) {
    const std::lock_guard<std::mutex> lock(mapping->checkMutex_);
    if (!armViewsTimer(mapping->viewsTimer_)) {
      *reason = withError("the emulator's guest memory object can't be watched", errno);
    } else if (!mapping->viewsStandNow()) {
      *reason = "the emulator closed its guest memory object";
    }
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
  if (viewsTimer_ >= 0) close(viewsTimer_);
  if (maps_ >= 0) close(maps_);
  if (object_ >= 0) close(object_);
}

void ObjectMapping::guardFaults() {
  // This copy's too, for its advice on copies, where the handler is another's.
  learnPageSize();
  faultTable().guard();
}

// Under checkMutex_: 1 where each window's range is held by readable,
// shared mappings of the object at its offsets, 0 where not (or the process
// has exited or become another program), -1 where the kernel can't be asked.
int ObjectMapping::queryViews() {
  if (mappingQueryMissing.load(std::memory_order_relaxed)) return -1;
  for (std::size_t i = 0; i < windowCount_; ++i) {
    const Window& window = windows_[i];
    const std::uint64_t end = window.remoteBase + window.lengthBytes;
    for (std::uint64_t next = window.remoteBase; next < end;) {
      MappingQuery query = {};
      query.sizeBytes = sizeof query;
      query.queryAddress = next;
      int asked;
      do {
        asked = ioctl(maps_, kQueryMapping, &query);
      } while (asked != 0 && errno == EINTR);
      if (asked != 0 && (errno == ENOTTY || errno == EINVAL)) {
        mappingQueryMissing.store(true, std::memory_order_relaxed);
        return -1;
      }
      if (asked != 0 || query.start > next || (query.flags & kQueriedReadable) == 0 ||
          (query.flags & kQueriedShared) == 0 || query.inode != objectInode_ ||
          query.deviceMajor != objectDevice_ >> 32 ||
          query.deviceMinor != (objectDevice_ & 0xffffffffu) ||
          query.offsetBytes + (next - query.start) !=
              window.objectOffsetBytes + (next - window.remoteBase)) {
        return 0;
      }
      next = query.end;
    }
  }
  return 1;
}

// Under checkMutex_: whether the timer has expired and not been re-armed.
bool ObjectMapping::timerExpired() const {
  itimerspec left;
  return timerfd_gettime(viewsTimer_, &left) == 0 && left.it_value.tv_sec == 0 &&
         left.it_value.tv_nsec == 0;
}

// Under checkMutex_.
bool ObjectMapping::viewsStandNow() {
  const int queried = queryViews();
  if (queried >= 0) return queried == 1;
  // Empty once the process has exited or become another program.
  return maps::readWhole(maps_, &mapsText_) &&
         viewsStand(mapsText_, windows_, windowCount_, objectDevice_, objectInode_);
}

// Under checkMutex_: the windows the object no longer reaches to the end
// of are left before a copy touches their missing pages.
void ObjectMapping::leaveShrunkWindows() {
  struct stat status;
  const bool known = fstat(object_, &status) == 0;
  for (std::size_t i = 0; i < windowCount_; ++i) {
    const Window& window = windows_[i];
    if (!known || window.objectOffsetBytes + window.lengthBytes >
                      static_cast<std::uint64_t>(status.st_size)) {
      window.faulted->store(true, std::memory_order_seq_cst);
    }
  }
}

ObjectMapping::State ObjectMapping::check() {
  epoll_event ready[3];
  int count;
  do {
    count = epoll_wait(readiness_, ready, 3, 0);
  } while (count < 0 && errno == EINTR);
  State state{false, false};
  bool watchReady = false;
  bool viewsDue = false;
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.u32 == kProcessExited) state.exited = true;
    if (ready[i].data.u32 == kObjectReleased) watchReady = true;
    if (ready[i].data.u32 == kViewsDue) viewsDue = true;
  }
  // A check that fails says nothing is known: the process counts as gone.
  if (count < 0) state.exited = true;
  // A forked child shares the watch's queue with its parent: it leaves it,
  // and the views' record, alone (it reads by system call).
  if (!ownedHere()) {
    state.released = released();
    return state;
  }
  bool releaseSeen;
  {
    // One check at a time reads the queue and the maps: another that found
    // the queue empty learns here what that one found.
    const std::lock_guard<std::mutex> lock(checkMutex_);
    if (!releaseSeen_) {
      const std::uint32_t events = watchReady ? release_.takeEvents() : 0;
      if ((events & (IN_MODIFY | IN_Q_OVERFLOW)) != 0) leaveShrunkWindows();
      // The watch lost: no later release would be told.
      if ((events & (IN_IGNORED | IN_UNMOUNT)) != 0) releaseSeen_ = true;
      // Another thread's confirmation may have re-armed the timer since.
      if (!releaseSeen_ &&
          ((events & (IN_CLOSE_WRITE | IN_Q_OVERFLOW)) != 0 || (viewsDue && timerExpired()))) {
        guardFaults();
        // Armed before the look, so that it never trusts a look for longer.
        if (!armViewsTimer(viewsTimer_) || !viewsStandNow()) releaseSeen_ = true;
      }
    }
    releaseSeen = releaseSeen_;
  }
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

bool ObjectMapping::ownedHere() const {
  return owner_ == currentPid.load(std::memory_order_relaxed);
}

bool ObjectMapping::copyLarge(const Window& window, std::uint64_t address, void* destination,
                              std::size_t byteCount) const {
  const unsigned char* source = window.local + (address - window.remoteBase);
  // A large destination is mostly fresh memory (a new buffer), whose first
  // write faults once a page: advised into huge pages, and each huge page
  // populated in one call just before it is copied, while the kernel's
  // zeroing of it is still in cache, the copy costs a quarter of that. Hints
  // only: where the kernel takes neither, the copy runs as it would have.
  guardFaults();
  auto* const to = static_cast<unsigned char*>(destination);
  const auto toAddress = reinterpret_cast<std::uintptr_t>(to);
  adviseInside(toAddress, toAddress + byteCount, kHugePageBytes, MADV_HUGEPAGE);
  for (std::size_t done = 0; done < byteCount;) {
    const std::uintptr_t at = toAddress + done;
    const std::size_t part =
        std::min(byteCount - done,
                 static_cast<std::size_t>((at & ~(kHugePageBytes - 1)) + kHugePageBytes - at));
    adviseInside(at, at + part, pageBytes, MADV_POPULATE_WRITE);
    std::memcpy(to + done, source + done, part);
    done += part;
  }
  return stood(window);
}

}  // namespace mapping
}  // namespace platform
