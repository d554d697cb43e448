// The operating system's process services that quellor needs, in std-only
// types. One implementation per OS: process_win.cc, process_linux.cc.
#ifndef QUELLOR_PLATFORM_PROCESS_H_
#define QUELLOR_PLATFORM_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using ProcessId = std::uint32_t;

// An open process, or kNullProcess. Every call given a handle that is not
// open fails as an invalid handle.
// Calls may run on several threads at once, through one handle too; a
// handle must not be closed while a call through it runs.
using ProcessHandle = std::int64_t;
constexpr ProcessHandle kNullProcess = 0;

// A system error number: GetLastError() on Windows, errno on Linux.
using ErrorCode = std::uint32_t;
extern const ErrorCode kInvalidArgument;
extern const ErrorCode kOutOfMemory;

// Region types, with the values Windows uses.
constexpr std::uint32_t kRegionImage = 0x1000000;
constexpr std::uint32_t kRegionMapped = 0x40000;
constexpr std::uint32_t kRegionPrivate = 0x20000;

struct Region {
  std::uint64_t base;  // its first address
  std::uint64_t size;  // in bytes
  std::uint32_t type;  // a kRegion* value
  bool committed;      // backed by memory, not reserved only
  // How far into the object it maps (a file, shared memory) base lies;
  // 0 for memory that maps none, and on Windows, which can't tell.
  std::uint64_t objectOffsetBytes;
  // The object it maps: two views of one object share both. 0 and 0 for
  // memory that maps none, and on Windows, which can't tell.
  std::uint64_t objectDevice;
  std::uint64_t objectInode;
  // The object's name: the last component of its path, without the
  // kernel's " (deleted)" ("dolphin-emu.4242" for /dev/shm/dolphin-emu.4242);
  // empty for memory that maps none, and on Windows, which can't tell.
  std::string objectName;
};

// Whether listRegions names the objects that views map.
extern const bool kRegionsNameObjects;

// Keeps the add-on's library loaded until the host process ends. A host
// unloads an add-on when the last thread that loaded it ends (a worker);
// the attachment, one per host process, must outlive that thread.
void keepAddonLoaded();

// Fills ids, an array with room for capacityIds process identifiers, in the
// system's order, and sets *listedIds. A list that fills the array may have
// been cut.
bool listProcesses(ProcessId* ids, std::size_t capacityIds, std::size_t* listedIds);

// Opens a process for query and read; kNullProcess if it can't be opened.
ProcessHandle openProcess(ProcessId id);

void closeProcess(ProcessHandle process);

// Writes the process's executable path, terminated, into buffer (room for
// capacityBytes) and returns its length in bytes, or 0 on failure. A length
// of capacityBytes - 1 or more means the path may have been cut to fit.
std::size_t executablePath(ProcessHandle process, char* buffer, std::size_t capacityBytes);

// Replaces *regions with the process's regions of reserved or committed
// memory, in ascending order of address; free address space is not listed.
// Where the regions can't be had, or the listing fails partway, the list
// ends there: it holds at most the regions below the failure, or none.
void listRegions(ProcessHandle process, std::vector<Region>* regions);

// Whether the process maps a shared, writable view of an object whose name
// (as Region's objectName) starts with namePrefix: an object it made
// itself, not one it only reads. Cheaper than listRegions; false where the
// platform names no objects.
bool mapsWritableObjectNamed(ProcessHandle process, std::string_view namePrefix);

// Copies byteCount bytes at address into destination, all or nothing.
// Returns 0, or the error code of the failure. Memory the process can't
// read itself (no-access pages) fails, as unmapped memory does.
// Inside a view that mapViews mapped, a copy from the mapping; once the
// process has let that view's object go, EFAULT there, without reading.
ErrorCode readMemory(ProcessHandle process, std::uint64_t address, void* destination,
                     std::size_t byteCount);

// One range of a many-range read: byteCount bytes at address, copied to
// destination.
struct ReadRange {
  std::uint64_t address;
  void* destination;
  std::size_t byteCount;
};

// Reads every range, each all or nothing, and sets errors[i] to 0 or range
// i's error code: a range that fails (partly or wholly unreadable) does not
// keep the others from being read. Once the process has gone every range
// fails. Returns how many ranges failed.
std::size_t readRanges(ProcessHandle process, const ReadRange* ranges, std::size_t count,
                       ErrorCode* errors);

// Gives look, in place, the byteCount bytes at address, where a view that
// mapViews mapped holds them all, and sets *looked; look may only read
// them, and what it finds stands only when this returns 0. The process and
// its object are checked as for a read, before and after: ESRCH once the
// process has gone; EFAULT once it has let the object go, or where the
// object shrank under the look. Where no mapping holds them, *looked is
// false and nothing is looked at: read them instead.
using MappedLook = void (*)(const unsigned char* bytes, std::size_t byteCount, void* context);
ErrorCode lookAtMapped(ProcessHandle process, std::uint64_t address, std::size_t byteCount,
                       MappedLook look, void* context, bool* looked);

// How reads through a handle go: mapped (copies from the process's guest
// memory object, mapped read-only here), or by system call, and why not
// mapped. readable is false where neither way can read the process.
struct ReadWay {
  bool mapped;
  bool readable;
  std::string reason;  // why not mapped; empty when mapped
};

// Maps, read-only, the object that the views (of one object, as
// listRegions gives them; at most two) are of, through the process's own
// descriptor for it, where the platform and the process allow; once per
// handle, before any read through it (later calls leave the first's
// mapping). Gives how reads now go.
ReadWay mapViews(ProcessHandle process, const Region* views, std::size_t count);

// How reads through the handle go, as mapViews said.
ReadWay readWay(ProcessHandle process);

// The system's message for an error code, as UTF-8 without a trailing line
// break.
std::string errorText(ErrorCode code);

// The error code's symbolic name ("EFAULT", "ERROR_PARTIAL_COPY"), or
// nullptr where the platform has none.
const char* errorName(ErrorCode code);

}  // namespace platform

#endif  // QUELLOR_PLATFORM_PROCESS_H_
