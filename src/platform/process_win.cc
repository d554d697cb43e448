// Windows process services: the Process Status API and the kernel's
// process, memory and error calls.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

static_assert(sizeof(ProcessId) == sizeof(DWORD), "process ids are DWORDs");

const ErrorCode kInvalidArgument = ERROR_INVALID_PARAMETER;
const bool kRegionsNameObjects = false;
const ErrorCode kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;

namespace {

constexpr DWORD kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// Real handles are positive; null and the pseudo handles (the current
// process is -1) must never reach the system, which would read the host.
bool isOpen(ProcessHandle process) { return process > 0; }

HANDLE toHandle(ProcessHandle process) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(process));
}

const void* toPointer(std::uint64_t address) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
}

DWORD clampToDword(std::size_t value) {
  return value > MAXDWORD ? MAXDWORD : static_cast<DWORD>(value);
}

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const { LocalFree(text); }
};

std::string toUtf8(const wchar_t* text, int lengthChars) {
  const int lengthBytes =
      WideCharToMultiByte(CP_UTF8, 0, text, lengthChars, nullptr, 0, nullptr, nullptr);
  if (lengthBytes <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(lengthBytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, lengthChars, &utf8[0], lengthBytes, nullptr, nullptr);
  return utf8;
}

}  // namespace

void keepAddonLoaded() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&keepAddonLoaded), &self);
}

bool listProcesses(ProcessId* ids, std::size_t capacityIds, std::size_t* listedIds) {
  // EnumProcesses measures the array, and what it wrote, in bytes.
  constexpr std::size_t kMaxIds = MAXDWORD / sizeof(DWORD);
  const DWORD capacityBytes =
      static_cast<DWORD>((capacityIds < kMaxIds ? capacityIds : kMaxIds) * sizeof(DWORD));
  DWORD listedBytes = 0;
  if (!EnumProcesses(reinterpret_cast<DWORD*>(ids), capacityBytes, &listedBytes)) {
    return false;
  }
  *listedIds = listedBytes / sizeof(DWORD);
  return true;
}

ProcessHandle openProcess(ProcessId id) {
  const HANDLE process = OpenProcess(kQueryAndRead, FALSE, id);
  if (process == nullptr) return kNullProcess;
  return static_cast<ProcessHandle>(reinterpret_cast<std::intptr_t>(process));
}

void closeProcess(ProcessHandle process) {
  if (isOpen(process)) CloseHandle(toHandle(process));
}

std::size_t executablePath(ProcessHandle process, char* buffer, std::size_t capacityBytes) {
  if (!isOpen(process) || capacityBytes < 2) return 0;
  // The ANSI call counts in chars, which are bytes.
  return GetModuleFileNameExA(toHandle(process), nullptr, buffer, clampToDword(capacityBytes));
}

void listRegions(ProcessHandle process, std::vector<Region>* regions) {
  regions->clear();
  if (!isOpen(process)) return;
  // Region by region upward from address 0. VirtualQueryEx fails once the
  // address passes the top of the address space, or on any other failure:
  // either ends the list, as would a region of no size, which would not move
  // the address on.
  MEMORY_BASIC_INFORMATION info;
  std::uint64_t address = 0;
  while (VirtualQueryEx(toHandle(process), toPointer(address), &info, sizeof info) != 0 &&
         info.RegionSize != 0) {
    // Free address space has no type, and holds nothing to read.
    if (info.State != MEM_FREE) {
      // Nothing tells where in its section a view begins.
      regions->push_back({reinterpret_cast<std::uintptr_t>(info.BaseAddress), info.RegionSize,
                          info.Type, info.State == MEM_COMMIT, 0, 0, 0, std::string()});
    }
    address += info.RegionSize;
  }
}

// Views name no objects here.
bool mapsWritableObjectNamed(ProcessHandle, std::string_view) { return false; }

ErrorCode readMemory(ProcessHandle process, std::uint64_t address, void* destination,
                     std::size_t byteCount) {
  if (!isOpen(process)) return ERROR_INVALID_HANDLE;
  SIZE_T bytesRead = 0;
  if (ReadProcessMemory(toHandle(process), toPointer(address), destination, byteCount,
                        &bytesRead)) {
    return 0;
  }
  const DWORD error = GetLastError();
  // A failure must never read as success.
  return error != 0 ? error : ERROR_PARTIAL_COPY;
}

// Reads go through ReadProcessMemory, which a same-user process may make
// without privilege: the section is not mapped here.
ReadWay mapViews(ProcessHandle process, const Region*, std::size_t) { return readWay(process); }

// Nothing is mapped: a look is always a read instead.
ErrorCode lookAtMapped(ProcessHandle process, std::uint64_t, std::size_t, MappedLook, void*,
                       bool* looked) {
  *looked = false;
  return isOpen(process) ? 0 : ERROR_INVALID_HANDLE;
}

ReadWay readWay(ProcessHandle process) {
  if (!isOpen(process)) return {false, false, errorText(ERROR_INVALID_HANDLE)};
  return {false, true, "reads go through ReadProcessMemory on Windows"};
}

std::size_t readRanges(ProcessHandle process, const ReadRange* ranges, std::size_t count,
                       ErrorCode* errors) {
  // ReadProcessMemory takes one range; the loop stays inside the one call
  // that the script makes.
  std::size_t failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    errors[i] = readMemory(process, ranges[i].address, ranges[i].destination, ranges[i].byteCount);
    if (errors[i] != 0) ++failed;
  }
  return failed;
}

std::string errorText(ErrorCode code) {
  wchar_t* raw = nullptr;
  // The length is in UTF-16 units, without the terminator.
  const DWORD lengthChars = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreeDeleter> text(raw);
  if (lengthChars == 0) return "Unknown error " + std::to_string(code);
  std::string utf8 = toUtf8(text.get(), static_cast<int>(lengthChars));
  while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) {
    utf8.pop_back();
  }
  return utf8;
}

// Windows has no table of its own; these are the codes reads meet.
const char* errorName(ErrorCode code) {
  switch (code) {
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
    case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case ERROR_PARTIAL_COPY: return "ERROR_PARTIAL_COPY";
    case ERROR_NOACCESS: return "ERROR_NOACCESS";
    default: return nullptr;
  }
}

}  // namespace platform
