#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "standin/memory.h"

namespace standin {

namespace {

// mmap reports failure as MAP_FAILED, which is not a null pointer, so without this the callers'
// nullptr tests would take a failure for memory.
void* placed(void* memory) { return memory == MAP_FAILED ? nullptr : memory; }

// The descriptors of the objects made, oldest first.
std::vector<int> objects;
bool asMemfd = false;
bool asEmulator = false;

// A shared memory object of objectBytes: a file in /dev/shm, unlinked at
// once, as the emulator makes its own; or a memfd.
int makeObject(std::uint64_t objectBytes) {
  int fd;
  if (asMemfd) {
    fd = memfd_create("guest-memory", MFD_CLOEXEC);
  } else {
    // Each object after the first gets a number of its own, as
    // "/dolphin-emu.PID" (the emulator's first) or "/quellor-standin.PID.N".
    static unsigned made = 0;
    std::string name = asEmulator ? "/dolphin-emu." : "/quellor-standin.";
    name.append(std::to_string(getpid()));
    if (!asEmulator || made > 0) name.append(".").append(std::to_string(made));
    ++made;
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) shm_unlink(name.c_str());
  }
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(objectBytes)) != 0) {
    close(fd);
    return -1;
  }
  if (fd >= 0) objects.push_back(fd);
  return fd;
}

// Placed where nothing is, unless fixed says to replace what is there.
void* mapAt(std::uint64_t address, std::size_t size, int protection, int flags, int fd,
            std::uint64_t offsetBytes = 0, int fixed = MAP_FIXED_NOREPLACE) {
  return placed(mmap(reinterpret_cast<void*>(address), size, protection, flags | fixed, fd,
                     static_cast<off_t>(offsetBytes)));
}

bool mapViewsOfNewObject(std::uint64_t objectBytes, ObjectView* views, std::size_t count,
                         int fixed) {
  const int fd = makeObject(objectBytes);
  if (fd < 0) return false;
  bool mapped = true;
  for (std::size_t i = 0; mapped && i < count; ++i) {
    views[i].mapped = mapAt(views[i].address, views[i].sizeBytes, PROT_READ | PROT_WRITE,
                            MAP_SHARED, fd, views[i].offsetBytes, fixed);
    mapped = views[i].mapped != nullptr;
  }
  return mapped;
}

}  // namespace

void makeObjectsAsMemfds() { asMemfd = true; }

void nameObjectsAsEmulator() { asEmulator = true; }

void* mapSharedView(std::uint64_t address, std::size_t size) {
  const int fd = makeObject(size);
  if (fd < 0) return nullptr;
  return mapAt(address, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
}

bool mapObjectViews(std::uint64_t objectBytes, ObjectView* views, std::size_t count) {
  return mapViewsOfNewObject(objectBytes, views, count, MAP_FIXED_NOREPLACE);
}

bool replaceObjectViews(std::uint64_t objectBytes, ObjectView* views, std::size_t count) {
  return mapViewsOfNewObject(objectBytes, views, count, MAP_FIXED);
}

void closeObjects() {
  for (const int fd : objects) close(fd);
  objects.clear();
}

void closeOldestObject() {
  if (objects.empty()) return;
  close(objects.front());
  // Moves the next oldest to the front; after a swap, that leaves the new object as the one
  // truncateLastObject shrinks.
  objects.erase(objects.begin());
}

bool truncateLastObject() { return !objects.empty() && ftruncate(objects.back(), 0) == 0; }

bool replaceWithNoAccess(std::uint64_t address, std::size_t size) {
  // MAP_FIXED drops the old pages and puts the new ones there in one step, so no other mapping can
  // land between.
  return placed(mmap(reinterpret_cast<void*>(address), size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)) != nullptr;
}

void* replaceWithPrivate(std::uint64_t address, std::size_t size) {
  return placed(mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
}

bool leaseLastObject() {
  // The lease's holder is told of each open that breaks it by SIGIO, whose
  // default action would end this process.
  signal(SIGIO, SIG_IGN);
  return !objects.empty() && fcntl(objects.back(), F_SETLEASE, F_WRLCK) == 0;
}

bool flipLastObjectWithFifo() {
  if (objects.empty()) return false;
  const int object = objects.back();
  const int kept = fcntl(object, F_DUPFD_CLOEXEC, 100);
  // Opened for reading only, without blocking: no one writes to it, so
  // another open of it for reading waits for a writer that never comes.
  const std::string path = "/dev/shm/quellor-standin-fifo." + std::to_string(getpid());
  const int fifo =
      mkfifo(path.c_str(), 0600) == 0 ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  unlink(path.c_str());
  if (kept < 0 || fifo < 0) return false;
  std::thread([object, kept, fifo] {
    for (;;) {
      dup3(fifo, object, O_CLOEXEC);
      dup3(kept, object, O_CLOEXEC);
    }
  }).detach();
  return true;
}

bool protectView(std::uint64_t address, std::size_t size) {
  return mprotect(reinterpret_cast<void*>(address), size, PROT_NONE) == 0;
}

bool unmapView(std::uint64_t address, std::size_t size) {
  return munmap(reinterpret_cast<void*>(address), size) == 0;
}

void execSleepKeepingObjects() {
  for (const int fd : objects) fcntl(fd, F_SETFD, 0);
  execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
}

void* mapReservedView(std::uint64_t address, std::size_t size) {
  return mapNoAccess(address, size);
}

bool placesLaterMappingsLower() { return true; }

void* mapPrivate(std::uint64_t address, std::size_t size) {
  return mapAt(address, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

void* mapNoAccess(std::uint64_t address, std::size_t size) {
  return mapAt(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

std::size_t allocationUnit() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(getpid()); }

void endWithParent() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

bool waitForInput(int milliseconds, std::string* input) {
  pollfd stdinReady{STDIN_FILENO, POLLIN, 0};
  // Closed input also wakes poll, as a hang-up that needs no asking for; read then returns 0 and
  // the result is false.
  if (poll(&stdinReady, 1, milliseconds) <= 0) return true;
  // An interrupted poll counts as a timeout; a signal (a debugger's, a
  // profiler's) can interrupt the read as well. Only closed input ends it.
  char chunk[256];
  ssize_t n;
  do {
    n = read(STDIN_FILENO, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  input->append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace standin
