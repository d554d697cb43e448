/*
 * Places memory at addresses the caller picks, through mmap, and passes on what arrives on
 * standard input. Shared views start with makeObject, which creates and sizes an object and
 * records its descriptor in a list. Closing and truncating work from that list, so they reach only
 * objects whose descriptors are still open. New mappings refuse an occupied address, while the two
 * replace functions overwrite what is there.
 */
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <string>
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

// A shared memory object of objectBytes: a file in /dev/shm, unlinked at
// once, as the emulator makes its own; or a memfd.
int makeObject(std::uint64_t objectBytes) {
  int fd;
  if (asMemfd) {
    fd = memfd_create("guest-memory", MFD_CLOEXEC);
  } else {
    // Counts up so that each name in this process is new: process 4242 makes
    // "/quellor-standin.4242.0", then "/quellor-standin.4242.1". O_EXCL makes a name already in
    // use an error instead of opening another object.
    static unsigned made = 0;
    const std::string name = "/quellor-standin." + std::to_string(getpid()) + "." +
                             std::to_string(made++);
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) shm_unlink(name.c_str());
  }
  // A new object has length zero, and pages beyond its end can't be touched, so it gets its size
  // before it is mapped or recorded.
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(objectBytes)) != 0) {
    close(fd);
    return -1;
  }
  if (fd >= 0) objects.push_back(fd);
  return fd;
}

void* mapAt(std::uint64_t address, std::size_t size, int protection,
            int flags, int fd, std::uint64_t offsetBytes = 0) {
  // MAP_FIXED_NOREPLACE makes mmap fail where a mapping already lies, where MAP_FIXED would
  // silently discard it.
  return placed(mmap(reinterpret_cast<void*>(address), size, protection,
                     flags | MAP_FIXED_NOREPLACE, fd,
                     static_cast<off_t>(offsetBytes)));
}

}  // namespace

void makeObjectsAsMemfds() { asMemfd = true; }

void* mapSharedView(std::uint64_t address, std::size_t size) {
  const int fd = makeObject(size);
  if (fd < 0) return nullptr;
  return mapAt(address, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
}

bool mapObjectViews(std::uint64_t objectBytes, ObjectView* views,
                    std::size_t count) {
  const int fd = makeObject(objectBytes);
  if (fd < 0) return false;
  bool mapped = true;
  // Stops at the first failure, leaving the later views' mapped as it was. A view may reach past
  // the object's end: with an object of 0x4040000 bytes, a view of 0x4000000 from offset 0x2040000
  // maps, but its upper half faults when touched.
  for (std::size_t i = 0; mapped && i < count; ++i) {
    views[i].mapped = mapAt(views[i].address, views[i].sizeBytes,
                            PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                            views[i].offsetBytes);
    mapped = views[i].mapped != nullptr;
  }
  return mapped;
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

bool truncateLastObject() {
  return !objects.empty() && ftruncate(objects.back(), 0) == 0;
}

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

void* mapReservedView(std::uint64_t address, std::size_t size) {
  return mapNoAccess(address, size);
}

bool placesLaterMappingsLower() { return true; }

void* mapPrivate(std::uint64_t address, std::size_t size) {
  return mapAt(address, size, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

void* mapNoAccess(std::uint64_t address, std::size_t size) {
  return mapAt(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

std::size_t allocationUnit() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::uint32_t currentProcessId() {
  return static_cast<std::uint32_t>(getpid());
}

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
