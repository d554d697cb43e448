// Finding the emulator among the running processes, and its guest memory
// inside it.
#ifndef QUELLOR_EMULATOR_DISCOVERY_H_
#define QUELLOR_EMULATOR_DISCOVERY_H_

#include <cstdint>
#include <string_view>

#include "platform/process.h"

// How a search for the emulator process ended.
enum class SearchOutcome {
  kFound,
  kNoProcessList,       // the process list can't be had
  kNoEmulator,          // no process matched
  kNotOpened,           // the process can't be opened
  kNoGuestMemoryInAny,  // emulators run, but none holds guest memory
};

// What a search for the emulator process found: a handle only when found.
struct EmulatorSearch {
  SearchOutcome outcome;
  // Open and owned by the caller when found, else kNullProcess.
  platform::ProcessHandle process;
  // The process found; for kNoGuestMemoryInAny the first emulator met;
  // else 0.
  platform::ProcessId id;
};

// A guest memory base where no guest memory was found: no address in a
// process is negative.
constexpr std::int64_t kNoGuestMemory = -1;

// The guest memory: one mapped view of exactly this size.
constexpr std::uint64_t kGuestMemorySize = 0x2000000;
// The guest addresses give each memory this many bytes at most.
constexpr std::uint64_t kLargestMemorySize = 0x10000000;
// The guest machine's own MEM1, the least of the emulator's memory sizes.
constexpr std::uint64_t kRealGuestMemorySize = 0x1800000;
// A Wii program's second memory (MEM2): a view of this size.
constexpr std::uint64_t kSecondMemorySize = 0x4000000;

// Whether an executable path names the emulator: it contains "Dolphin.exe"
// anywhere, or its last component (after the last '/') starts with
// "dolphin-emu", as the native Linux builds do. Windows paths separate their
// components with backslashes and begin with a drive or a backslash, so no
// Windows path has a last component of that kind: there only "Dolphin.exe"
// matches, the name of every Windows build.
bool isEmulatorPath(std::string_view path);

// The first listed emulator process; or kNoProcessList, or kNoEmulator.
EmulatorSearch findEmulatorProcess();

// The base address of the lowest guest memory view in the process (a
// committed view of exactly kGuestMemorySize bytes from the start of its
// object), or kNoGuestMemory. Maps the view's object for the handle's reads
// where it can (platform::mapViews); kNoGuestMemory too where the view can
// be read neither way.
std::int64_t findGuestMemory(platform::ProcessHandle process);

// Both memories as the tracker reads them: each one's base address, or
// kNoGuestMemory, and its size in bytes. Where the process holds the
// emulator's own memory object (isEmulatorObjectName), the memories are that
// object's views, whatever size its memory size override gives them: MEM1
// its views from offset 0, MEM2 its views of kSecondMemorySize bytes or more
// from beyond MEM1's. The emulator maps each memory several times over:
// once at its exact size and, for the guest CPU, at that size rounded up to
// a power of two, and a memory is read through a view of the larger: its
// size is the smallest view's (the rounded one where the emulator maps no
// exact one, as without fastmem), MEM1's never less than the
// kGuestMemorySize that the emulator's guest CPU sees by default (its 24
// MiB MEM1 behind 32 MiB of views). Elsewhere (Windows, which can't tell objects apart, and an
// object by another name) mem1 is what findGuestMemory finds and mem2 the lowest committed, mapped
// view of exactly kSecondMemorySize bytes of the same object (on Windows, of any), looked for only
// where mem1 was found. Maps both as findGuestMemory maps mem1.
struct GuestMemories {
  std::int64_t mem1;
  std::int64_t mem2;
  std::uint64_t mem1Bytes;
  std::uint64_t mem2Bytes;  // 0 where there is no MEM2
};
constexpr GuestMemories kNoGuestMemories{kNoGuestMemory, kNoGuestMemory, 0, 0};
GuestMemories findGuestMemories(platform::ProcessHandle process);

// Whether a mapped object's name is the emulator's guest memory object's:
// "dolphin-emu.PID", a file of /dev/shm that the emulator removes at once.
bool isEmulatorObjectName(std::string_view name);

// The first listed emulator process that holds guest memory, with its
// memories in *memories; or kNoProcessList, kNoEmulator, or
// kNoGuestMemoryInAny when emulators run but none holds any. An emulator
// with no game started listed first does not hide one that runs a game.
// Where no emulator by its path holds guest memory, the first process
// that holds the emulator's memory object is taken (a renamed emulator).
EmulatorSearch findEmulatorWithGuestMemory(GuestMemories* memories);

// The process, if it is an emulator by its path or holds the emulator's
// memory object; or kNotOpened, or kNoEmulator when it is neither.
EmulatorSearch openTrackedProcess(platform::ProcessId id);

#endif  // QUELLOR_EMULATOR_DISCOVERY_H_
