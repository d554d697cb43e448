#include <windows.h>

#include <atomic>

#include "standin/memory.h"

namespace standin {

namespace {

void* toPointer(std::uint64_t address) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

void* allocateAt(std::uint64_t address, std::size_t size, DWORD allocation,
                 DWORD protection) {
  void* memory = VirtualAlloc(toPointer(address), size, allocation, protection);
  return memory == toPointer(address) ? memory : nullptr;
}

}  // namespace

void* mapSharedView(std::uint64_t address, std::size_t size) {
  // A pagefile-backed section, as the emulator's own guest memory.
  const ULARGE_INTEGER bytes{{static_cast<DWORD>(size),
                              static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32)}};
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, bytes.HighPart,
                                      bytes.LowPart, nullptr);
  if (section == nullptr) return nullptr;
  void* view = MapViewOfFileEx(section, FILE_MAP_ALL_ACCESS, 0, 0, size,
                               toPointer(address));
  // The view keeps the section alive.
  CloseHandle(section);
  return view;
}

void* mapPrivate(std::uint64_t address, std::size_t size) {
  return allocateAt(address, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* mapNoAccess(std::uint64_t address, std::size_t size) {
  return allocateAt(address, size, MEM_RESERVE, PAGE_NOACCESS);
}

std::size_t allocationUnit() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

// Windows has no parent-death signal; the closed input pipe ends it.
void endWithParent() {}

// Reads standard input to its end on a thread of its own: PeekNamedPipe does
// not work on every kind of pipe (Wine's over a Unix pipe, for one).
DWORD WINAPI drainInput(void* closed) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char discard[256];
  DWORD read = 0;
  while (ReadFile(input, discard, sizeof discard, &read, nullptr) && read > 0) {
  }
  static_cast<std::atomic<bool>*>(closed)->store(true);
  return 0;
}

bool waitWhileInputOpen(int milliseconds) {
  static std::atomic<bool> inputClosed{false};
  static const HANDLE drainer =
      CreateThread(nullptr, 0, drainInput, &inputClosed, 0, nullptr);
  if (drainer == nullptr) return false;
  Sleep(static_cast<DWORD>(milliseconds));
  return !inputClosed.load();
}

}  // namespace standin
