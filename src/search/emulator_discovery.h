// Finding the emulator among the running processes, and its guest memory
// inside it.
#ifndef QUELLOR_EMULATOR_DISCOVERY_H_
#define QUELLOR_EMULATOR_DISCOVERY_H_

#include <cstdint>
#include <string_view>

#include "platform/process.h"

// Search failures; every other result is a find. The two searches share the
// code -1 for their own failures.
constexpr std::int64_t kNoProcessList = -1;   // the process list can't be had
constexpr std::int64_t kNoEmulator = -2;      // no process matched
constexpr std::int64_t kNoGuestMemory = -1;   // no region matched
constexpr std::int64_t kNotOpened = -3;       // the process can't be opened
constexpr std::int64_t kNoGuestMemoryInAny = -4;  // no emulator holds any

// The guest memory: one mapped view of exactly this size.
constexpr std::uint64_t kGuestMemorySize = 0x2000000;
// A Wii program's second memory (MEM2): a view of this size.
constexpr std::uint64_t kSecondMemorySize = 0x4000000;

// Whether an executable path names the emulator: it contains "Dolphin.exe"
// anywhere, or its last component (after the last '/') starts with
// "dolphin-emu", as the native Linux builds do. Windows paths separate their
// components with backslashes and begin with a drive or a backslash, so no
// Windows path has a last component of that kind: there only "Dolphin.exe"
// matches, the name of every Windows build.
bool isEmulatorPath(std::string_view path);

// An open handle to the first listed emulator process, owned by the caller,
// or a failure code; sets *foundId, if given, to its ID.
std::int64_t findEmulatorProcess(platform::ProcessId* foundId = nullptr);

// An open handle to the process, owned by the caller, if it is an emulator
// by isEmulatorPath; kNotOpened, or kNoEmulator when it is not one (or its
// path can't be read).
std::int64_t openEmulatorProcess(platform::ProcessId id);

// The base address of the lowest guest memory view in the process (a
// committed view of exactly kGuestMemorySize bytes from the start of its
// object), or kNoGuestMemory. Maps the view's object for the handle's reads
// where it can (platform::mapViews); kNoGuestMemory too where the view can
// be read neither way.
std::int64_t findGuestMemory(platform::ProcessHandle process);

// Both memories' base addresses, each or kNoGuestMemory. mem1 is what
// findGuestMemory finds. mem2 is the lowest committed, mapped view of exactly
// kSecondMemorySize bytes of the same object (on Windows, which can't tell
// objects apart, of any), looked for only where mem1 was found. Maps both
// as findGuestMemory maps mem1.
struct GuestMemories {
  std::int64_t mem1;
  std::int64_t mem2;
};
GuestMemories findGuestMemories(platform::ProcessHandle process);

// An open handle to the first listed emulator process that holds guest
// memory, owned by the caller, with its memories in *memories, or a failure
// code: kNoProcessList, kNoEmulator, or kNoGuestMemoryInAny when emulators
// run but none holds any. Sets *foundId, if given, to the ID of the one
// found, or of the first emulator met when none holds guest memory. An
// emulator with no game started listed first does not hide one that runs a
// game.
std::int64_t findEmulatorWithGuestMemory(GuestMemories* memories,
                                         platform::ProcessId* foundId = nullptr);

#endif  // QUELLOR_EMULATOR_DISCOVERY_H_
