// The Windows process search and read, run for real: the unchanged search
// and Windows platform layer against the Windows build of the stand-in.
//
// Usage: windows_checks.exe STANDIN_EXE LONG_PATH_STANDIN_EXE
// Prints one line per failed check and a closing count; exits non-zero when
// any check fails, and on any crash.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_discovery.h"
#include "platform/process.h"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// An unhandled crash under Wine can end with status 0: never let one pass.
LONG WINAPI exitOnCrash(EXCEPTION_POINTERS* exception) {
  std::printf("CRASHED: exception 0x%08lx\n",
              exception->ExceptionRecord->ExceptionCode);
  std::fflush(stdout);
  ExitProcess(70);
}

std::wstring widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

class Standin {
 public:
  Standin(const std::string& executable, const std::string& options) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &input_, &inherit, 0) ||
        !CreatePipe(&output_, &outputWrite, &inherit, 0)) {
      return;
    }
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring commandLine = widen("\"" + executable + "\" " + options);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &startup, &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    if (process_ != nullptr) readReadyLine();
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  ~Standin() {
    stop();
    if (output_ != nullptr) CloseHandle(output_);
    if (process_ != nullptr) CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }

  // Closing its input ends it.
  void stop() {
    if (input_ == nullptr) return;
    CloseHandle(input_);
    input_ = nullptr;
    if (process_ != nullptr) WaitForSingleObject(process_, 10000);
  }

 private:
  void readReadyLine() {
    std::string line;
    char c;
    DWORD read = 0;
    while (ReadFile(output_, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
      line += c;
    }
    unsigned long pid = 0;
    if (std::sscanf(line.c_str(), "ready pid=%lu", &pid) == 1) pid_ = pid;
  }

  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A search result's handle, closed when it goes out of scope.
struct Found {
  explicit Found(std::int64_t result) : result(result) {}
  ~Found() {
    if (result > 0) platform::closeProcess(result);
  }
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;
  DWORD pid() const {
    if (result <= 0) return 0;
    return GetProcessId(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(result)));
  }
  const std::int64_t result;
};

// Reads as the add-on does: at the guest memory base plus the offset.
std::string readGuest(std::int64_t process, std::int64_t base,
                      std::uint32_t offset, std::size_t count,
                      platform::ErrorCode* error) {
  std::string bytes(count, '\0');
  *error = platform::readMemory(process, static_cast<std::uint64_t>(base) + offset,
                                &bytes[0], count);
  return *error == 0 ? bytes : std::string();
}

std::string patternWord(std::uint32_t offset) {
  const char bytes[4] = {static_cast<char>(offset >> 24), static_cast<char>(offset >> 16),
                         static_cast<char>(offset >> 8), static_cast<char>(offset)};
  return std::string(bytes, 4);
}

DWORD handleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

void checkLayouts(const std::string& standin) {
  struct Case {
    const char* options;
    std::int64_t base;  // kNoGuestMemory where no view must be found
  };
  const Case cases[] = {
      {"", 0x40000000},
      {"--layout=multi", 0x40000000},
      {"--layout=high", 0x100000000000},
      {"--extra-mappings=2000", 0x40000000},
      {"--layout=none", kNoGuestMemory},
      {"--layout=oversize", kNoGuestMemory},
      {"--layout=private", kNoGuestMemory},
  };
  for (const Case& c : cases) {
    Standin running(standin, c.options);
    const std::string name = std::string("layout '") + c.options + "'";
    Found found(findEmulatorProcess());
    check(found.pid() == running.pid() && running.pid() != 0,
          name + ": the process search finds the stand-in");
    if (found.result <= 0) continue;
    const std::int64_t base = findGuestMemory(found.result);
    check(base == c.base, name + ": the guest memory base");
    if (base < 0) continue;
    platform::ErrorCode error = 0;
    check(readGuest(found.result, base, 0, 6, &error) == "GQLE01",
          name + ": the game code at offset 0");
    check(readGuest(found.result, base, 0x123454, 4, &error) == patternWord(0x123454),
          name + ": the word at 0x123454");
  }
}

void checkFailedReads(const std::string& standin) {
  Standin running(standin, "--layout=high");
  Found found(findEmulatorProcess());
  const std::int64_t base = findGuestMemory(found.result);
  check(base == 0x100000000000, "high view found for the failing reads");
  if (base < 0) return;

  // Wine reads just past a low view, where it keeps the neighbouring area
  // reserved; far above 4 GiB the next page is really free.
  platform::ErrorCode error = 0;
  const std::string partial = readGuest(found.result, base, kGuestMemorySize - 4, 8, &error);
  check(error == ERROR_NOACCESS && partial.empty(),
        "a read past the end fails whole with 998, got " + std::to_string(error));
  const std::string text = platform::errorText(error);
  check(!text.empty() && text.back() != '\n' && text.back() != '\r',
        "the error text is there without a trailing line break: '" + text + "'");

  running.stop();
  readGuest(found.result, base, 0, 6, &error);
  check(error != 0, "a read through the handle of an exited process fails");
}

// The handle carries query and read rights only: it can't write.
void checkReadOnly(const std::string& standin) {
  Standin running(standin, "");
  Found found(findEmulatorProcess());
  const std::int64_t base = findGuestMemory(found.result);
  if (base < 0) {
    check(false, "guest memory found for the write check");
    return;
  }
  const char byte = 'X';
  SIZE_T written = 0;
  const BOOL wrote = WriteProcessMemory(
      reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(found.result)),
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(base)), &byte, 1, &written);
  const DWORD error = GetLastError();
  check(!wrote && error == ERROR_ACCESS_DENIED,
        "a write through the handle is refused, got " + std::to_string(error));
  platform::ErrorCode readError = 0;
  check(readGuest(found.result, base, 0, 6, &readError) == "GQLE01",
        "the guest memory is unchanged after the refused write");
}

void checkHandlesStayFlat(const std::string& standin) {
  Standin running(standin, "");
  const DWORD before = handleCount();
  for (int i = 0; i < 100; ++i) {
    Found found(findEmulatorProcess());
    findGuestMemory(found.result);
  }
  const DWORD after = handleCount();
  check(after == before, "100 searches leave the handle count flat: " +
                             std::to_string(before) + " then " + std::to_string(after));
}

// Where each process stands in the system's list.
int listedAt(DWORD pid) {
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes);
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    if (ids[i] == pid) return static_cast<int>(i);
  }
  return -1;
}

void checkUnreadablePathDoesNotHide(const std::string& standin) {
  // A process still starting opens, but its path can't be read yet.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION starting{};
  std::wstring commandLine = widen("\"" + standin + "\" --layout=none");
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &starting)) {
    check(false, "a suspended process can be created");
    return;
  }
  {
    Standin running(standin, "");
    const HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                      FALSE, starting.dwProcessId);
    char path[256];
    check(opened != nullptr && GetModuleFileNameExA(opened, nullptr, path, sizeof path) == 0,
          "the suspended process opens, and its path can't be read");
    if (opened != nullptr) CloseHandle(opened);
    check(listedAt(starting.dwProcessId) < listedAt(running.pid()),
          "the suspended process is listed before the stand-in");
    Found found(findEmulatorProcess());
    check(found.pid() == running.pid(),
          "a process whose path can't be read does not stop the search");
  }
  TerminateProcess(starting.hProcess, 0);
  CloseHandle(starting.hThread);
  CloseHandle(starting.hProcess);
}

void checkLongPath(const std::string& longPathStandin) {
  check(longPathStandin.size() > 255, "the long path is longer than 255 bytes");
  Standin running(longPathStandin, "");
  check(running.pid() != 0, "the stand-in under the long path starts");
  Found found(findEmulatorProcess());
  check(found.pid() == running.pid() && running.pid() != 0,
        "an emulator under a path longer than 255 bytes is found");
}

}  // namespace

int main(int argc, char** argv) {
  SetUnhandledExceptionFilter(exitOnCrash);
  if (argc != 3) {
    std::printf("usage: windows_checks STANDIN_EXE LONG_PATH_STANDIN_EXE\n");
    return 2;
  }
  {
    Found none(findEmulatorProcess());
    check(none.result == kNoEmulator, "with no stand-in running, no emulator is found");
  }
  checkLayouts(argv[1]);
  checkFailedReads(argv[1]);
  checkReadOnly(argv[1]);
  checkHandlesStayFlat(argv[1]);
  checkUnreadablePathDoesNotHide(argv[1]);
  checkLongPath(argv[2]);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
