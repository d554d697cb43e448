// What the read-shaped calls copy into their results: bytes of a 32 MiB
// block in this process (the glue's work without the system call), or of
// another process through process_vm_readv, as the add-on reads the
// emulator on Linux.
#ifndef BENCH_NAPI_SOURCE_H_
#define BENCH_NAPI_SOURCE_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

enum class Source { kMemory, kProcess };

inline constexpr std::size_t kMemorySourceBytes = std::size_t{32} << 20;

// The process that kProcess reads, and the address its offsets start from.
inline pid_t sourcePid = 0;
inline std::uint64_t sourceBaseAddress = 0;

// Filled, so that its pages are in memory before any copy is timed.
inline const char* memorySource() {
  static const std::vector<char> block(kMemorySourceBytes, '\x5a');
  return block.data();
}

template <Source source>
bool copyInto(void* destination, std::uint32_t offset, std::size_t byteCount) {
  if constexpr (source == Source::kMemory) {
    if (offset > kMemorySourceBytes || byteCount > kMemorySourceBytes - offset) return false;
    std::memcpy(destination, memorySource() + offset, byteCount);
    return true;
  } else {
    iovec local{destination, byteCount};
    iovec remote{reinterpret_cast<void*>(sourceBaseAddress + offset), byteCount};
    return process_vm_readv(sourcePid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(byteCount);
  }
}

}  // namespace bench

#endif  // BENCH_NAPI_SOURCE_H_
