#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include "standin/memory.h"

namespace standin {

namespace {

void* placed(void* memory) { return memory == MAP_FAILED ? nullptr : memory; }

void* mapAt(std::uint64_t address, std::size_t size, int protection,
            int flags, int fd) {
  return placed(mmap(reinterpret_cast<void*>(address), size, protection,
                     flags | MAP_FIXED_NOREPLACE, fd, 0));
}

}  // namespace

void* mapSharedView(std::uint64_t address, std::size_t size) {
  // A memfd, as the emulator's own guest memory on Linux.
  const int fd = memfd_create("guest-memory", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* view = nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    view = mapAt(address, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  }
  close(fd);
  return view;
}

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
  char chunk[256];
  const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n <= 0) return false;
  input->append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace standin
