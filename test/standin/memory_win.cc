#include <windows.h>

#include <string>

#include "standin/memory.h"

namespace standin {

namespace {

void* toPointer(std::uint64_t address) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

// VirtualAlloc rounds a reservation's address down to the allocation granularity, so it can
// succeed elsewhere than asked: with a granularity of 0x10000, 0x10001000 gives 0x10000000. The
// comparison turns that into nullptr.
void* allocateAt(std::uint64_t address, std::size_t size, DWORD allocation, DWORD protection) {
  void* memory = VirtualAlloc(toPointer(address), size, allocation, protection);
  return memory == toPointer(address) ? memory : nullptr;
}

// The Win32 calls take a 64-bit size or offset as two halves: 0x102040000 splits into high 1 and
// low 0x2040000.
DWORD high(std::uint64_t value) { return static_cast<DWORD>(value >> 32); }
DWORD low(std::uint64_t value) { return static_cast<DWORD>(value); }

// A pagefile-backed section, as the emulator's own memory.
HANDLE createSection(std::uint64_t sizeBytes, DWORD attributes) {
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | attributes,
                            high(sizeBytes), low(sizeBytes), nullptr);
}

// The offset must be a multiple of the allocation granularity, as 0x2040000 is of 0x10000.
void* mapView(HANDLE section, std::uint64_t address, std::uint64_t offsetBytes, std::size_t size) {
  return MapViewOfFileEx(section, FILE_MAP_ALL_ACCESS, high(offsetBytes), low(offsetBytes), size,
                         toPointer(address));
}

// One view of a section of its size; the view keeps the section alive.
void* mapWholeSection(std::uint64_t address, std::size_t size, DWORD attributes) {
  const HANDLE section = createSection(size, attributes);
  if (section == nullptr) return nullptr;
  void* view = mapView(section, address, 0, size);
  CloseHandle(section);
  return view;
}

}  // namespace

void* mapSharedView(std::uint64_t address, std::size_t size) {
  return mapWholeSection(address, size, 0);
}

bool mapObjectViews(std::uint64_t objectBytes, ObjectView* views, std::size_t count) {
  const HANDLE section = createSection(objectBytes, 0);
  if (section == nullptr) return false;
  bool mapped = true;
  // Stops at the first view that fails: the earlier views stay mapped, and the later entries'
  // mapped is left as it was.
  for (std::size_t i = 0; mapped && i < count; ++i) {
    views[i].mapped = mapView(section, views[i].address, views[i].offsetBytes, views[i].sizeBytes);
    mapped = views[i].mapped != nullptr;
  }
  CloseHandle(section);
  return mapped;
}

void makeObjectsAsMemfds() {}
void nameObjectsAsEmulator() {}
void closeObjects() {}
void closeOldestObject() {}
bool truncateLastObject() { return false; }
bool replaceWithNoAccess(std::uint64_t, std::size_t) { return false; }
void* replaceWithPrivate(std::uint64_t, std::size_t) { return nullptr; }
bool leaseLastObject() { return false; }
bool flipLastObjectWithFifo() { return false; }
bool protectView(std::uint64_t, std::size_t) { return false; }
bool unmapView(std::uint64_t, std::size_t) { return false; }
bool replaceObjectViews(std::uint64_t, ObjectView*, std::size_t) { return false; }
void execSleepKeepingObjects() {}

// SEC_RESERVE leaves the view's pages reserved until VirtualAlloc commits
// them.
void* mapReservedView(std::uint64_t address, std::size_t size) {
  return mapWholeSection(address, size, SEC_RESERVE);
}

bool placesLaterMappingsLower() { return false; }

void* mapPrivate(std::uint64_t address, std::size_t size) {
  return allocateAt(address, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* mapNoAccess(std::uint64_t address, std::size_t size) {
  return allocateAt(address, size, MEM_RESERVE, PAGE_NOACCESS);
}

// The granularity, not the page size: reservations start on its multiples, so regions laid out a
// page apart would be rounded down onto their neighbours.
std::size_t allocationUnit() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

// Windows has no parent-death signal; the closed input pipe ends it.
void endWithParent() {}

// Standard input, read to its end on a thread of its own: PeekNamedPipe does
// not work on every kind of pipe (Wine's over a Unix pipe, for one).
struct Input {
  SRWLOCK lock = SRWLOCK_INIT;
  std::string arrived;
  bool closed = false;
};

// Holds the lock for its scope. A copy would release the same lock twice, so copying is deleted.
class Hold {
 public:
  explicit Hold(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
  ~Hold() { ReleaseSRWLockExclusive(lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  SRWLOCK* lock_;
};

DWORD WINAPI readInput(void* shared) {
  Input& input = *static_cast<Input*>(shared);
  const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  char chunk[256];
  DWORD read = 0;
  // The blocking read happens outside the lock, so waitForInput can take what has arrived while
  // this thread waits for more. A failed or empty read ends the loop.
  while (ReadFile(handle, chunk, sizeof chunk, &read, nullptr) && read > 0) {
    const Hold hold(&input.lock);
    input.arrived.append(chunk, read);
  }
  const Hold hold(&input.lock);
  input.closed = true;
  return 0;
}

bool waitForInput(int milliseconds, std::string* arrived) {
  static Input input;
  // Started once, by the first call; input is static because the thread uses it beyond that call.
  static const HANDLE reader = CreateThread(nullptr, 0, readInput, &input, 0, nullptr);
  if (reader == nullptr) return false;
  // Sleeps the full time even when input is already there, and before taking the lock, so the
  // reader can append meanwhile.
  Sleep(static_cast<DWORD>(milliseconds));
  const Hold hold(&input.lock);
  arrived->append(input.arrived);
  input.arrived.clear();
  return !input.closed;
}

}  // namespace standin
