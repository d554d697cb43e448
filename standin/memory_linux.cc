/*
 * Places memory mappings at addresses the caller picks, and lets the process end with its parent
 * and wait for standard input. Mappings all go through mapAt, which reports failure as null.
 * Shared views are backed by a memfd, the others by anonymous memory. Nothing here unmaps them.
 */
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "standin/memory.h"

namespace standin {

namespace {

void* placed(void* memory) { return memory == MAP_FAILED ? nullptr : memory; }

void* mapAt(std::uint64_t address, std::size_t size, int protection,
            int flags, int fd, std::uint64_t offsetBytes = 0) {
  // MAP_FIXED_NOREPLACE fails if the range overlaps an existing mapping, which plain MAP_FIXED
  // would silently replace.
  return placed(mmap(reinterpret_cast<void*>(address), size, protection,
                     flags | MAP_FIXED_NOREPLACE, fd,
                     static_cast<off_t>(offsetBytes)));
}

}  // namespace

void* mapSharedView(std::uint64_t address, std::size_t size) {
  // A memfd, as the emulator's own guest memory on Linux.
  const int fd = memfd_create("guest-memory", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* view = nullptr;
  // A new memfd is empty; without this resize, touching the view would raise SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    view = mapAt(address, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  }
  // The mapping keeps the object alive without the descriptor.
  close(fd);
  return view;
}

bool mapObjectViews(std::uint64_t objectBytes, ObjectView* views,
                    std::size_t count) {
  const int fd = memfd_create("guest-memory", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool mapped = ftruncate(fd, static_cast<off_t>(objectBytes)) == 0;
  // The views share one object, so writes through one show in others covering the same offsets.
  // The first failure stops the loop, leaving later entries untouched.
  for (std::size_t i = 0; mapped && i < count; ++i) {
    views[i].mapped = mapAt(views[i].address, views[i].sizeBytes,
                            PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                            views[i].offsetBytes);
    mapped = views[i].mapped != nullptr;
  }
  close(fd);
  return mapped;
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
  if (poll(&stdinReady, 1, milliseconds) <= 0) return true;
  // An interrupted poll counts as a timeout; a signal (a debugger's, a
  // profiler's) can interrupt the read as well. Only closed input ends it.
  char chunk[256];
  ssize_t n;
  do {
    // Takes at most 256 bytes a call: 600 waiting bytes need at least three calls.
    n = read(STDIN_FILENO, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  // At end of input poll reports ready and read returns 0.
  if (n <= 0) return false;
  input->append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace standin
