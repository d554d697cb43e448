// The floor: the cheapest platform calls for what quellor does, timed in
// C++. Started with the emulator's PID; each line on standard input is
//   OP ADDRESS SIZE COUNT
// with OP one of vm (process_vm_readv), pread (/proc/PID/mem), poll (one
// poll of a pidfd), maps (one whole read of /proc/PID/maps) or scatter (one
// process_vm_readv of SIZE ranges of 4 bytes, ADDRESS + i * 0x10000 for
// i < SIZE, into one buffer kept for every call, as a prepared batch keeps
// its own), memcpy (a copy of SIZE bytes between two buffers kept for every
// call, ADDRESS unused), fresh (a copy of SIZE bytes from a kept buffer into
// one malloc'd for it, as a result's memory is, whose pages fault and are
// zeroed by the kernel as the copy first writes them) or freshhuge (the
// same, the fresh buffer advised into huge pages and each one populated just
// before it is copied), and is answered with the nanoseconds that COUNT
// operations took. Each other read goes into a buffer allocated for it.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile char sink;

bool readWithVm(pid_t pid, std::uint64_t address, std::size_t size) {
  char* buffer = static_cast<char*>(std::malloc(size));
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const bool ok = process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  sink = buffer[size - 1];
  std::free(buffer);
  return ok;
}

bool readWithPread(int mem, std::uint64_t address, std::size_t size) {
  char* buffer = static_cast<char*>(std::malloc(size));
  const bool ok =
      pread(mem, buffer, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
  sink = buffer[size - 1];
  std::free(buffer);
  return ok;
}

constexpr std::size_t kScatterStrideBytes = 0x10000;
constexpr std::size_t kScatterRangeBytes = 4;
constexpr std::size_t kMaxScatterRanges = 1024;

bool readScattered(pid_t pid, std::uint64_t address, std::size_t ranges) {
  static char buffer[kMaxScatterRanges * kScatterRangeBytes];
  static iovec local[kMaxScatterRanges];
  static iovec remote[kMaxScatterRanges];
  if (ranges > kMaxScatterRanges) return false;
  for (std::size_t i = 0; i < ranges; ++i) {
    local[i] = {buffer + i * kScatterRangeBytes, kScatterRangeBytes};
    remote[i] = {reinterpret_cast<void*>(address + i * kScatterStrideBytes), kScatterRangeBytes};
  }
  const bool ok = process_vm_readv(pid, local, ranges, remote, ranges, 0) ==
                  static_cast<ssize_t>(ranges * kScatterRangeBytes);
  sink = buffer[0];
  return ok;
}

// The source of the copies: size bytes, written once.
const char* keptSource(std::size_t size) {
  static std::string from;
  if (from.size() != size) from.assign(size, 'q');
  return from.data();
}

bool copyOnce(std::size_t size) {
  static std::string to;
  const char* from = keptSource(size);
  if (to.size() != size) to.assign(size, '\0');
  std::memcpy(&to[0], from, size);
  sink = to[size - 1];
  return true;
}

constexpr std::uintptr_t kHugePageBytes = 2 << 20;
constexpr std::uintptr_t kPageBytes = 4096;

// [from, to) with its ends rounded inward to multiples of unitBytes, advised.
void adviseInside(std::uintptr_t from, std::uintptr_t to, std::uintptr_t unitBytes, int advice) {
  const std::uintptr_t start = (from + unitBytes - 1) & ~(unitBytes - 1);
  const std::uintptr_t end = to & ~(unitBytes - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, advice);
}

bool copyFresh(std::size_t size, bool huge) {
  if (size == 0) return false;
  const char* from = keptSource(size);
  char* to = static_cast<char*>(std::malloc(size));
  if (to == nullptr) return false;
  if (!huge) {
    std::memcpy(to, from, size);
  } else {
    const auto at = reinterpret_cast<std::uintptr_t>(to);
    adviseInside(at, at + size, kHugePageBytes, MADV_HUGEPAGE);
    for (std::size_t done = 0; done < size;) {
      const std::uintptr_t next = ((at + done) & ~(kHugePageBytes - 1)) + kHugePageBytes;
      const std::size_t part = std::min<std::size_t>(size - done, next - (at + done));
      adviseInside(at + done, at + done + part, kPageBytes, MADV_POPULATE_WRITE);
      std::memcpy(to + done, from + done, part);
      done += part;
    }
  }
  sink = to[size - 1];
  std::free(to);
  return true;
}

bool pollOnce(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return poll(&entry, 1, 0) == 0;
}

bool readMaps(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) {
  }
  close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor PID\n");
    return 2;
  }
  const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (mem < 0 || pidfd < 0) {
    std::perror("floor: open");
    return 1;
  }
  char op[16];
  unsigned long long address, size, count;
  while (std::scanf("%15s %llx %llu %llu", op, &address, &size, &count) == 4) {
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long long i = 0; ok && i < count; ++i) {
      if (std::strcmp(op, "vm") == 0) {
        ok = readWithVm(pid, address, size);
      } else if (std::strcmp(op, "pread") == 0) {
        ok = readWithPread(mem, address, size);
      } else if (std::strcmp(op, "scatter") == 0) {
        ok = readScattered(pid, address, size);
      } else if (std::strcmp(op, "memcpy") == 0) {
        ok = copyOnce(size);
      } else if (std::strcmp(op, "fresh") == 0) {
        ok = copyFresh(size, false);
      } else if (std::strcmp(op, "freshhuge") == 0) {
        ok = copyFresh(size, true);
      } else if (std::strcmp(op, "poll") == 0) {
        ok = pollOnce(pidfd);
      } else {
        ok = readMaps(proc + "/maps");
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n",
                ok ? static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
                   : -1LL);
    std::fflush(stdout);
  }
  return 0;
}
