// Finding the emulator among the running processes, and its guest memory
// inside it.
#ifndef QUELLOR_EMULATOR_DISCOVERY_H_
#define QUELLOR_EMULATOR_DISCOVERY_H_

#include <cstdint>

#include "platform/process.h"

// Search failures; every other result is a find. The two searches share the
// code -1 for their own failures.
constexpr std::int64_t kNoProcessList = -1;   // the process list can't be had
constexpr std::int64_t kNoEmulator = -2;      // no process matched
constexpr std::int64_t kNoGuestMemory = -1;   // no region matched

// The guest memory: one mapped view of exactly this size.
constexpr std::uint64_t kGuestMemorySize = 0x2000000;

// An open handle to the first listed emulator process, owned by the caller,
// or a failure code.
std::int64_t findEmulatorProcess();

// The base address of the lowest guest memory view in the process (a
// committed view of exactly kGuestMemorySize bytes from the start of its
// object), or kNoGuestMemory.
std::int64_t findGuestMemory(platform::ProcessHandle process);

#endif  // QUELLOR_EMULATOR_DISCOVERY_H_
